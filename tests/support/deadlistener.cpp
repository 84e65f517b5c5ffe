/*
 * Fills a listening socket's queue with a connection of its own, so that later clients get no
 * answer.
 */
#include "deadlistener.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

DeadListener::DeadListener(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
    , m_filler(new QTcpSocket(this))
{
    // Never accepts: what connects stays in the kernel's queue, which holds one.
    m_server->setMaxPendingConnections(0);
    m_server->setListenBacklogSize(0);
}

bool DeadListener::listen(const QHostAddress &address, quint16 port)
{
    if (!m_server->listen(address, port))
        return false;
    m_filler->connectToHost(address, port);
    // Waiting runs the event loop, which the filler needs to connect.
    return QTest::qWaitFor(
        [this] { return m_filler->state() == QAbstractSocket::ConnectedState; }, 5000);
}
