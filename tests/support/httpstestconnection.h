#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QSslSocket;
class QTimer;

// How HttpsTestServer answers one request; the connection only carries it out.
struct ReplyPlan {
    enum class Ending { Complete, Close, Stall };

    int status = 200;
    std::unique_ptr<QIODevice> body; // opened for reading; its size is the Content-Length
    bool headersOnly = false;
    qint64 bodyBytesToSend = -1; // -1: the whole body
    Ending ending = Ending::Complete;
    bool flipBits = false;
    qint64 bytesPerSecond = 0; // 0: unlimited

    // A short text reply such as "404 Not Found"; the connection stays open.
    static ReplyPlan error(int status);
};

// One keep-alive HTTP/1.1 connection: parses requests one after the other and
// streams each reply body with back-pressure, so large files never sit in memory.
class HttpsTestConnection : public QObject {
    Q_OBJECT

public:
    using Responder = std::function<ReplyPlan(const QByteArray &method, const QString &path)>;

    HttpsTestConnection(QSslSocket *socket, Responder responder, QObject *parent = nullptr);

    void abort();

signals:
    void bodyStarted(const QString &path);

private:
    enum class State { Idle, Sending, Stalled, Closing };

    void readRequest();
    void startReply(ReplyPlan plan, const QString &path);
    void writeHeaders(int status, qint64 contentLength);
    void sendBody();
    void addAllowance();
    qint64 queuedBytes() const;
    void finishReply();
    void discard();

    QSslSocket *m_socket;
    Responder m_responder;
    QTimer *m_throttle;
    QByteArray m_input;
    State m_state = State::Idle;
    bool m_closeAfterReply = false;
    ReplyPlan m_plan;
    qint64 m_remaining = 0;
    qint64 m_allowance = 0;
};
