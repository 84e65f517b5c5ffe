/*
 * Each accepted socket moves through a chain of readyRead handlers, one for each stage of its
 * protocol, and the handler of a finished stage is disconnected before the next takes over. The
 * first byte decides between SOCKS5 and HTTP. Both ways record the target, look up its mapped port
 * and meet in openTunnel(), which joins the client to a second socket. Handlers peek until a
 * message is complete, so a message that arrives in pieces stays in the socket's buffer until the
 * rest is there.
 */
#include "connectproxy.h"

#include <QTcpServer>
#include <QTcpSocket>

namespace {

// Longer request heads are not a proxy client's.
constexpr qint64 maximumHeadSize = 16 * 1024;

constexpr char socksVersion = 5;
constexpr char socksConnect = 1;
constexpr char socksDomainName = 3;
constexpr char socksSucceeded = 0;
constexpr char socksHostUnreachable = 4;
constexpr char socksCommandNotSupported = 7;

QByteArray httpRefusal(const QByteArray &status)
{
    return "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// A SOCKS5 reply; the bound address (0.0.0.0:0) tells a client nothing it needs.
QByteArray socksReply(char status)
{
    // The fourth byte, 1, announces an IPv4 address; the six zeros after it are 4 bytes of address
    // and 2 of port.
    const char head[] = { socksVersion, status, 0, 1 };
    return QByteArray(head, sizeof head) + QByteArray(6, '\0');
}

} // namespace

ConnectProxy::ConnectProxy(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &ConnectProxy::acceptConnections);
}

bool ConnectProxy::listen()
{
    return m_server->listen(QHostAddress::LocalHost);
}

QString ConnectProxy::url() const
{
    // The port is known only once listen() has succeeded.
    return QStringLiteral("http://127.0.0.1:%1").arg(m_server->serverPort());
}

void ConnectProxy::mapTarget(const QString &target, quint16 localPort)
{
    m_targets.insert(target, localPort);
}

void ConnectProxy::setEndlessHead(bool endless)
{
    m_endlessHead = endless;
}

void ConnectProxy::requireCredentials(const QByteArray &user, const QByteArray &password)
{
    m_credentials = "Basic " + (user + ':' + password).toBase64();
}

QStringList ConnectProxy::connects() const
{
    return m_connects;
}

void ConnectProxy::acceptConnections()
{
    // One signal can stand for several waiting connections, so the queue is emptied each time.
    while (QTcpSocket *client = m_server->nextPendingConnection()) {
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QTcpSocket::readyRead, this, [this, client] { readRequest(client); });
    }
}

void ConnectProxy::readRequest(QTcpSocket *client)
{
    if (client->peek(1) == QByteArray(1, socksVersion)) {
        disconnect(client, &QTcpSocket::readyRead, this, nullptr);
        connect(
            client, &QTcpSocket::readyRead, this, [this, client] { readSocksGreeting(client); });
        // The bytes already buffered may bring no further readyRead, so the new handler is called
        // once by hand.
        readSocksGreeting(client);
        return;
    }
    const qsizetype headEnd = client->peek(maximumHeadSize).indexOf("\r\n\r\n");
    if (headEnd < 0) {
        // A head without an end is given up only when the whole limit has arrived; until then more
        // data may complete it.
        if (client->bytesAvailable() >= maximumHeadSize)
            refuse(client, "400 Bad Request");
        return;
    }
    // From here on the bytes belong to the tunnel.
    disconnect(client, &QTcpSocket::readyRead, this, nullptr);
    // Just the head and its blank line are taken. Whatever the client sent after them stays
    // buffered for openTunnel() to pass on.
    const QByteArray head = client->read(headEnd + 4);
    const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
    if (requestLine.size() != 3 || requestLine.at(0) != "CONNECT") {
        refuse(client, "405 Method Not Allowed");
        return;
    }
    const QString target = QString::fromLatin1(requestLine.at(1));
    // The target is noted before any check, so connects() lists refused requests as well.
    m_connects << target;
    if (m_endlessHead) {
        sendEndlessHead(client);
        return;
    }
    if (!m_credentials.isEmpty()
        && !head.contains("\r\nProxy-Authorization: " + m_credentials + "\r\n")) {
        refuse(client, "407 Proxy Authentication Required");
        return;
    }
    if (!m_targets.contains(target)) {
        refuse(client, "502 Bad Gateway");
        return;
    }
    openTunnel(client, m_targets.value(target), "HTTP/1.1 200 Connection established\r\n\r\n",
        httpRefusal("502 Bad Gateway"));
}

// VER NMETHODS METHODS...; "no authentication" is the one method offered back.
void ConnectProxy::readSocksGreeting(QTcpSocket *client)
{
    const QByteArray greeting = client->peek(2);
    // The second byte counts the methods that follow: 5, 1, 0 is a whole greeting of 3 bytes.
    if (greeting.size() < 2 || client->bytesAvailable() < 2 + uchar(greeting.at(1)))
        return;
    client->read(2 + uchar(greeting.at(1)));
    disconnect(client, &QTcpSocket::readyRead, this, nullptr);
    connect(client, &QTcpSocket::readyRead, this, [this, client] { readSocksRequest(client); });
    const char noAuthentication[] = { socksVersion, 0 };
    client->write(noAuthentication, sizeof noAuthentication);
}

// VER CMD RSV ATYP, then a name (its length first) and the port.
void ConnectProxy::readSocksRequest(QTcpSocket *client)
{
    // Five bytes reach as far as the name's length, which must be known before the size of the
    // whole request is.
    const QByteArray request = client->peek(5);
    if (request.size() < 5)
        return;
    if (request.at(1) != socksConnect || request.at(3) != socksDomainName) {
        client->write(socksReply(socksCommandNotSupported));
        client->disconnectFromHost();
        return;
    }
    const int nameLength = uchar(request.at(4));
    // Five bytes of header, the name and two of port: "cdn.test" makes 5 + 8 + 2 = 15.
    if (client->bytesAvailable() < 5 + nameLength + 2)
        return;
    disconnect(client, &QTcpSocket::readyRead, this, nullptr);
    const QByteArray whole = client->read(5 + nameLength + 2);
    // The port comes high byte first: 1 and 187 give 256 + 187 = 443. Without uchar, a byte above
    // 127 could turn negative.
    const int port = uchar(whole.at(5 + nameLength)) << 8 | uchar(whole.at(6 + nameLength));
    const QString target
        = QString::fromLatin1(whole.mid(5, nameLength)) + ':' + QString::number(port);
    m_connects << target;
    if (!m_targets.contains(target)) {
        client->write(socksReply(socksHostUnreachable));
        client->disconnectFromHost();
        return;
    }
    openTunnel(client, m_targets.value(target), socksReply(socksSucceeded),
        socksReply(socksHostUnreachable));
}

void ConnectProxy::openTunnel(QTcpSocket *client, quint16 localPort, const QByteArray &established,
    const QByteArray &unreachable)
{
    auto *upstream = new QTcpSocket(this);
    connect(upstream, &QTcpSocket::disconnected, upstream, &QObject::deleteLater);
    // Until the tunnel is up, an error means the target could not be reached.
    connect(upstream, &QTcpSocket::errorOccurred, client, [client, upstream, unreachable] {
        client->write(unreachable);
        client->disconnectFromHost();
        // A socket that never connected emits no disconnected(), so the deleteLater() tied to that
        // signal would not run.
        upstream->deleteLater();
    });
    connect(upstream, &QTcpSocket::connected, client, [client, upstream, established] {
        // A normal close by the other end is also reported as an error; with this handler still in
        // place, the refusal would be written into the tunnel's own bytes.
        disconnect(upstream, &QTcpSocket::errorOccurred, client, nullptr);
        client->write(established);
        // The reply goes out before any tunnelled byte. Data that the client sent during the
        // connection attempt is forwarded here, as it may not be signalled again.
        upstream->write(client->readAll());
        connect(client, &QTcpSocket::readyRead, upstream,
            [client, upstream] { upstream->write(client->readAll()); });
        connect(upstream, &QTcpSocket::readyRead, client,
            [client, upstream] { client->write(upstream->readAll()); });
        // Either side's end closes the other; disconnectFromHost() first sends what is still
        // waiting to be written.
        connect(client, &QTcpSocket::disconnected, upstream, &QTcpSocket::disconnectFromHost);
        connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
    });
    upstream->connectToHost(QHostAddress::LocalHost, localPort);
}

void ConnectProxy::sendEndlessHead(QTcpSocket *client)
{
    // The blank line that would end the head is never sent.
    client->write("HTTP/1.1 200 Connection established\r\n");
    // More only as the last lines leave, so the proxy's own memory stays flat.
    const QByteArray lines
        = QByteArray("X-Padding: ").append(1000, 'x').append("\r\n").repeated(64);
    const auto more = [client, lines] {
        // One batch is 64 lines of 1013 bytes, 64832 in all. Another is added only when less than
        // that is waiting, so the buffer stays below two batches.
        if (client->bytesToWrite() < lines.size())
            client->write(lines);
    };
    connect(client, &QTcpSocket::bytesWritten, client, more);
    more();
}

// The socket closes only after the reply has been written out, and its disconnected() signal then
// deletes it.
void ConnectProxy::refuse(QTcpSocket *client, const QByteArray &status)
{
    client->write(httpRefusal(status));
    client->disconnectFromHost();
}
