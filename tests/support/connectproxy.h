#pragma once

#include <QHash>
#include <QObject>
#include <QStringList>

class QTcpServer;
class QTcpSocket;

// A forwarding HTTP proxy on 127.0.0.1 for tests, of the kind offices and
// schools run: it reads "CONNECT host:port", records it, connects to the port
// on 127.0.0.1 that the test mapped that host and port to, and pipes bytes
// both ways without looking at them. A target without a mapping gets
// "502 Bad Gateway", so nothing a test does reaches past the machine. On the
// same port it speaks SOCKS5 too (no authentication, targets by name, as
// Qt's client sends them), with the same mappings.
class ConnectProxy : public QObject {
    Q_OBJECT

public:
    explicit ConnectProxy(QObject *parent = nullptr);

    bool listen(); // any free port
    QString url() const; // "http://127.0.0.1:PORT", as https_proxy takes it

    // Tunnels to target ("host:port") end at this port on 127.0.0.1.
    void mapTarget(const QString &target, quint16 localPort);

    // Answers every CONNECT with a head that never ends: header lines for as
    // long as the client reads them.
    void setEndlessHead(bool endless);
    // Opens tunnels only for a request with these Basic credentials; others get 407.
    void requireCredentials(const QByteArray &user, const QByteArray &password);

    QStringList connects() const; // the CONNECT targets, in arrival order

private:
    void acceptConnections();
    void readRequest(QTcpSocket *client);
    void readSocksGreeting(QTcpSocket *client);
    void readSocksRequest(QTcpSocket *client);
    // Pipes client to localPort, once it answered with established; with
    // unreachable, and the end, if localPort takes no connection.
    void openTunnel(QTcpSocket *client, quint16 localPort, const QByteArray &established,
        const QByteArray &unreachable);
    static void sendEndlessHead(QTcpSocket *client);
    static void refuse(QTcpSocket *client, const QByteArray &status);

    QTcpServer *m_server;
    QHash<QString, quint16> m_targets;
    QStringList m_connects;
    bool m_endlessHead = false;
    QByteArray m_credentials; // "Basic ..." as Proxy-Authorization carries it; empty: none asked
};
