#pragma once

#include <QByteArray>
#include <QObject>

class QNetworkReply;

// Collects a small reply's body as it arrives (schema, signature, chunk
// index) and aborts the reply the moment the body passes its cap, counted
// after any decompression, so a host cannot fill memory with an endless reply.
class CappedBody : public QObject {
    Q_OBJECT

public:
    CappedBody(QNetworkReply *reply, qint64 cap);

    bool exceeded() const;
    // Everything received so far, including what is still waiting in the reply.
    QByteArray take();

signals:
    // The body passed the cap; the reply has been aborted.
    void capExceeded();

private:
    void makeRoom();
    void receive();

    QNetworkReply *reply;
    qint64 cap;
    QByteArray body;
    bool overCap = false;
};
