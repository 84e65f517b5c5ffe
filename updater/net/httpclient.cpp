/*
 * Hands out kept-alive TLS connections to replies, from one pool for each host, port and route.
 * get() leads to connectReply(), which reuses an idle socket, opens a new one or queues the reply;
 * release() gives the place back and serves the next in the queue. A pool's inUse counts places,
 * not sockets, so a reply that was counted must be released exactly once. poolOf remembers which
 * pool that concerns.
 */
#include "updater/net/httpclient.h"

#include "updater/net/httpconnector.h"
#include "updater/net/httpreply.h"

#include <QSslSocket>

HttpClient::HttpClient(QObject *parent)
    : QObject(parent)
    , lookup(AddressRace::systemLookup())
{
}

HttpClient::~HttpClient()
{
    // The replies go first, while the pools they hand their places back to
    // are whole; none that waits is handed one on the way.
    for (Pool &pool : pools)
        pool.waiting.clear();
    qDeleteAll(findChildren<HttpReply *>(Qt::FindDirectChildrenOnly));
}

QNetworkReply *HttpClient::get(const QNetworkRequest &request)
{
    auto *reply = new HttpReply(this, request);
    connectReply(reply);
    return reply;
}

void HttpClient::setNameLookup(AddressRace::NameLookup nameLookup)
{
    lookup = std::move(nameLookup);
}

void HttpClient::connectReply(HttpReply *reply)
{
    const QUrl url = reply->url();
    // Both early failures come before the reply enters poolOf, so it has no place to give back.
    if (url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        reply->connectFailed(QNetworkReply::ProtocolUnknownError, "Only https URLs are fetched");
        return;
    }
    const std::optional<QNetworkProxy> route = HttpConnector::routeFor(url);
    if (!route) {
        reply->connectFailed(QNetworkReply::ProxyNotFoundError,
            "No proxy given for this host can carry an encrypted connection");
        return;
    }
    const QString key = HttpConnector::poolKey(url, *route);
    poolOf.insert(reply, key);
    Pool &pool = pools[key];
    // A reply that insists on a new connection skips the idle ones but still needs a place below
    // the limit.
    if (QSslSocket *socket = reply->needsNewConnection() ? nullptr : takeIdle(pool)) {
        ++pool.inUse;
        reply->sendOn(socket, true);
        return;
    }
    // With 64 places taken, the 65th reply queues without being counted; it is counted when
    // connectReply() runs for it again.
    if (pool.inUse >= connectionsPerHost) {
        pool.waiting.append(reply);
        return;
    }
    ++pool.inUse;
    open(reply, *route);
}

QSslSocket *HttpClient::takeIdle(Pool &pool)
{
    while (!pool.idle.isEmpty()) {
        // The most recently used connection is the least likely to have been timed out by the
        // server.
        QSslSocket *socket = pool.idle.takeLast();
        // Removes the forget() handlers set in release(); otherwise the first bytes of the next
        // reply would close the socket.
        disconnect(socket, nullptr, this, nullptr);
        // Anything the server sent between replies would be read as the next reply.
        if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0)
            return socket;
        socket->abort();
        socket->deleteLater();
    }
    return nullptr;
}

void HttpClient::open(HttpReply *reply, const QNetworkProxy &route)
{
    auto *connector = new HttpConnector(reply->url(), route, lookup, this);
    opening.insert(reply, connector);
    connect(
        connector, &HttpConnector::connected, this, [this, reply, connector](QSslSocket *socket) {
            opening.remove(reply);
            connector->deleteLater();
            // The connector hands the socket over without a parent, so the client takes it.
            socket->setParent(this);
            reply->sendOn(socket, false);
        });
    connect(connector, &HttpConnector::failed, this,
        [this, reply, connector](QNetworkReply::NetworkError error, const QString &text) {
            opening.remove(reply);
            connector->deleteLater();
            // The place is released before the reply hears of the failure; a withdraw() that
            // follows finds no entry in poolOf and does nothing.
            release(reply, nullptr, false);
            reply->connectFailed(error, text);
        });
    connect(
        connector, &HttpConnector::sslErrors, this, [this, reply](const QList<QSslError> &errors) {
            emit reply->sslErrors(errors);
            emit sslErrors(reply, errors);
        });
    // Queued: the caller connects to the reply after get() returns, and the
    // connection starts in the event loop anyway.
    QMetaObject::invokeMethod(reply, &QNetworkReply::socketStartedConnecting, Qt::QueuedConnection);
    connector->start();
}

void HttpClient::release(HttpReply *reply, QSslSocket *socket, bool reusable)
{
    const QString key = poolOf.take(reply);
    Pool &pool = pools[key];
    --pool.inUse;
    if (socket && reusable) {
        pool.idle.append(socket);
        // An idle connection has nothing to say: if it closes or sends bytes, it is dropped.
        connect(socket, &QAbstractSocket::disconnected, this, [=] { forget(key, socket); });
        connect(socket, &QIODevice::readyRead, this, [=] { forget(key, socket); });
    } else if (socket) {
        socket->abort();
        socket->deleteLater();
    }
    // The route is looked up again here, so the reply may move to another pool; its entry in
    // poolOf is then overwritten.
    if (!pool.waiting.isEmpty())
        connectReply(pool.waiting.takeFirst());
}

void HttpClient::withdraw(HttpReply *reply)
{
    const auto key = poolOf.constFind(reply);
    if (key == poolOf.cend())
        return;
    // A queued reply holds no place, so it is only forgotten. One whose connection is being opened
    // does hold one and must release it below. One already sending is in neither list and is left
    // alone.
    if (pools[*key].waiting.removeAll(reply) > 0) {
        poolOf.remove(reply);
        return;
    }
    if (HttpConnector *connector = opening.take(reply)) {
        // Later: this may run inside one of its sockets' signals.
        connector->disconnect(this);
        connector->deleteLater();
        release(reply, nullptr, false);
    }
}

void HttpClient::forget(const QString &key, QSslSocket *idleSocket)
{
    pools[key].idle.removeAll(idleSocket);
    // abort() emits disconnected, which would call this method again.
    disconnect(idleSocket, nullptr, this, nullptr);
    idleSocket->abort();
    idleSocket->deleteLater();
}
