#pragma once

#include <QHostAddress>
#include <QObject>

class QTcpServer;
class QTcpSocket;

// An address and port that take no connection and refuse none, like a host
// that has gone or a network that drops IPv6: a listener whose accept queue
// is full, so the kernel drops every further connection attempt and the
// client waits for an answer that never comes.
class DeadListener : public QObject {
    Q_OBJECT

public:
    explicit DeadListener(QObject *parent = nullptr);

    // Listens on address and port and fills the queue; false if either fails.
    bool listen(const QHostAddress &address, quint16 port);

private:
    QTcpServer *m_server;
    QTcpSocket *m_filler;
};
