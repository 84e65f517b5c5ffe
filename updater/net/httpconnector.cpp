/*
 * Builds one encrypted connection to a URL's host: directly, through an HTTP proxy's CONNECT
 * tunnel or through a SOCKS5 proxy. The first two start with an AddressRace, whose winner goes
 * from reached() to encrypt(), with a proxy by way of askForTunnel() and readTunnelReply(). While
 * proxyPhase is set, errors are blamed on the proxy, afterwards on the host. Success on each path
 * ends in handOver(), which gives the socket away; failure ends in fail(), which reports once.
 */
#include "updater/net/httpconnector.h"

#include <QNetworkProxyFactory>
#include <QSslSocket>

namespace {

constexpr quint16 httpsPort = 443;

// Reaching the proxy or opening its tunnel failed: the proxy's fault, not the host's.
QNetworkReply::NetworkError proxyError(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::HostNotFoundError:
        return QNetworkReply::ProxyNotFoundError;
    case QAbstractSocket::ConnectionRefusedError:
        return QNetworkReply::ProxyConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError:
        return QNetworkReply::ProxyConnectionClosedError;
    case QAbstractSocket::SocketTimeoutError:
        return QNetworkReply::ProxyTimeoutError;
    default:
        return QNetworkReply::UnknownProxyError;
    }
}

// host:port as CONNECT names it, an IPv6 address in brackets.
QByteArray authority(const QUrl &url)
{
    const QString host = url.host(QUrl::FullyEncoded);
    return (host.contains(':') ? '[' + host + ']' : host).toLatin1() + ':'
        + QByteArray::number(url.port(httpsPort));
}

} // namespace

std::optional<QNetworkProxy> HttpConnector::routeFor(const QUrl &url)
{
    const QList<QNetworkProxy> proxies
        = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    if (proxies.isEmpty())
        return QNetworkProxy(QNetworkProxy::NoProxy);
    // The first that can carry an encrypted connection is the one used.
    for (const QNetworkProxy &proxy : proxies) {
        switch (proxy.type()) {
        case QNetworkProxy::NoProxy:
        case QNetworkProxy::DefaultProxy:
            return QNetworkProxy(QNetworkProxy::NoProxy);
        case QNetworkProxy::HttpProxy:
        case QNetworkProxy::Socks5Proxy:
            return proxy;
        // These relay plain requests and offer no tunnel. The break leaves only the switch, so the
        // loop goes on to the next proxy.
        case QNetworkProxy::HttpCachingProxy:
        case QNetworkProxy::FtpCachingProxy:
            break;
        }
    }
    // Reached when the list holds nothing but caching proxies. The caller must treat it as a
    // failure, not as leave to connect directly.
    return std::nullopt;
}

QString HttpConnector::poolKey(const QUrl &url, const QNetworkProxy &route)
{
    QString key = url.host().toLower() + ':' + QString::number(url.port(httpsPort));
    if (route.type() != QNetworkProxy::NoProxy) {
        key += QString(" via %1 %2@%3:%4")
                   .arg(int(route.type()))
                   .arg(route.user(), route.hostName())
                   .arg(route.port());
    }
    return key;
}

QNetworkReply::NetworkError HttpConnector::networkError(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError:
        return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError:
        return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError:
        return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError:
        return QNetworkReply::SslHandshakeFailedError;
    // The proxy cases serve SOCKS5, where the socket itself talks to the proxy and reports its
    // errors.
    case QAbstractSocket::ProxyAuthenticationRequiredError:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case QAbstractSocket::ProxyConnectionRefusedError:
        return QNetworkReply::ProxyConnectionRefusedError;
    case QAbstractSocket::ProxyConnectionClosedError:
        return QNetworkReply::ProxyConnectionClosedError;
    case QAbstractSocket::ProxyConnectionTimeoutError:
        return QNetworkReply::ProxyTimeoutError;
    case QAbstractSocket::ProxyNotFoundError:
        return QNetworkReply::ProxyNotFoundError;
    case QAbstractSocket::ProxyProtocolError:
        return QNetworkReply::UnknownProxyError;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

HttpConnector::HttpConnector(
    const QUrl &url, const QNetworkProxy &route, AddressRace::NameLookup lookup, QObject *parent)
    : QObject(parent)
    , url(url)
    , route(route)
    , lookup(std::move(lookup))
{
}

void HttpConnector::start()
{
    if (route.type() == QNetworkProxy::Socks5Proxy) {
        // Qt's SOCKS5 client reads the proxy's fixed-size answers itself.
        socket = new QSslSocket(this);
        socket->setProxy(route);
        connect(socket, &QAbstractSocket::errorOccurred, this, &HttpConnector::socketFailed);
        connect(socket, &QSslSocket::sslErrors, this, &HttpConnector::sslErrors);
        connect(socket, &QSslSocket::encrypted, this, &HttpConnector::handOver);
        socket->setPeerVerifyName(url.host());
        socket->connectToHostEncrypted(url.host(), quint16(url.port(httpsPort)));
        return;
    }
    // Set before the race starts, because the failure handler below reads it to choose between the
    // two error tables.
    proxyPhase = route.type() == QNetworkProxy::HttpProxy;
    auto *race = proxyPhase
        ? new AddressRace(route.hostName(), route.port(), lookup, this)
        : new AddressRace(url.host(), quint16(url.port(httpsPort)), lookup, this);
    connect(race, &AddressRace::connected, this, &HttpConnector::reached);
    connect(race, &AddressRace::failed, this,
        [this](QAbstractSocket::SocketError error, const QString &text) {
            fail(proxyPhase ? proxyError(error) : networkError(error), text);
        });
    race->start();
}

void HttpConnector::reached(QSslSocket *connection)
{
    socket = connection;
    // The race gives its winner away without a parent; from here it is deleted with the connector
    // unless handOver() lets it go.
    socket->setParent(this);
    connect(socket, &QAbstractSocket::errorOccurred, this, &HttpConnector::socketFailed);
    if (proxyPhase)
        askForTunnel();
    else
        encrypt();
}

void HttpConnector::askForTunnel()
{
    // The answer is read no further ahead than its cap.
    socket->setReadBufferSize(HttpResponseParser::maxHeadBytes + HttpResponseParser::readAhead);
    connect(socket, &QIODevice::readyRead, this, &HttpConnector::readTunnelReply);
    const QByteArray target = authority(url);
    QByteArray text
        = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nUser-Agent: Mozilla/5.0\r\n";
    // User "u" with password "p" is sent as the Base64 of "u:p", "dTpw". Without a user the header
    // is left out.
    if (!route.user().isEmpty()) {
        text += "Proxy-Authorization: Basic "
            + (route.user() + ':' + route.password()).toUtf8().toBase64() + "\r\n";
    }
    text += "\r\n";
    socket->write(text);
}

void HttpConnector::readTunnelReply()
{
    QByteArray body; // a refusal's, never read
    // The answer may arrive in pieces: the parser keeps its state between calls, and until the
    // head is complete this method just waits for the next readyRead.
    tunnelReply.parseFrom(socket, &body);
    if (tunnelReply.state() == HttpResponseParser::State::Failed) {
        fail(QNetworkReply::UnknownProxyError, "Proxy: " + tunnelReply.errorText());
        return;
    }
    if (!tunnelReply.headComplete())
        return;
    const int status = tunnelReply.status();
    // Any 2xx status opens the tunnel. A 407 gets an error of its own, so that missing or wrong
    // credentials can be told from a plain refusal.
    if (status / 100 != 2) {
        fail(status == 407 ? QNetworkReply::ProxyAuthenticationRequiredError
                           : QNetworkReply::ProxyConnectionRefusedError,
            QString("Proxy refused the tunnel: %1 %2")
                .arg(status)
                .arg(QString::fromLatin1(tunnelReply.reasonPhrase())));
        return;
    }
    // Nothing may come from the host before the handshake the client starts.
    if (socket->bytesAvailable() > 0) {
        fail(QNetworkReply::UnknownProxyError, "Proxy sent bytes ahead of the tunnel");
        return;
    }
    encrypt();
}

void HttpConnector::encrypt()
{
    // The tunnel, if there was one, stands: from here a failure is the host's.
    proxyPhase = false;
    // Otherwise readTunnelReply() would be called for data that belongs to the encrypted
    // connection.
    disconnect(socket, &QIODevice::readyRead, this, nullptr);
    // Zero lifts the limit set for the proxy's answer.
    socket->setReadBufferSize(0);
    // The errors are only passed on. Nothing here ignores them, so the handshake fails and
    // socketFailed() reports it.
    connect(socket, &QSslSocket::sslErrors, this, &HttpConnector::sslErrors);
    connect(socket, &QSslSocket::encrypted, this, &HttpConnector::handOver);
    // The socket was connected to a bare address or to the proxy, so it must be told which name
    // the certificate has to match.
    socket->setPeerVerifyName(url.host());
    socket->startClientEncryption();
}

void HttpConnector::handOver()
{
    // Later signals are the new owner's concern. With the member cleared and the parent removed,
    // deleting the connector leaves the socket alone.
    socket->disconnect(this);
    QSslSocket *ready = std::exchange(socket, nullptr);
    ready->setParent(nullptr);
    emit connected(ready);
}

void HttpConnector::socketFailed(QAbstractSocket::SocketError error)
{
    fail(proxyPhase ? proxyError(error) : networkError(error), socket->errorString());
}

void HttpConnector::fail(QNetworkReply::NetworkError error, const QString &text)
{
    // One breakdown can raise several signals, but the receiver releases its place on failed and
    // must hear it only once.
    if (failedOnce)
        return;
    failedOnce = true;
    // There is no socket yet when the race itself failed.
    if (socket)
        socket->disconnect(this);
    emit failed(error, text);
}
