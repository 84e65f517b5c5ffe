#include "updater/net/httpclient.h"

#include "updater/net/httpreply.h"

#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QSslSocket>

HttpClient::HttpClient(QNetworkAccessManager *manager)
    : QObject(manager)
    , manager(manager)
{
}

HttpClient::~HttpClient()
{
    // The replies go first, while the pool they hand their connections to is
    // whole; none that waits is handed one on the way.
    waiting.clear();
    qDeleteAll(findChildren<HttpReply *>(Qt::FindDirectChildrenOnly));
}

QNetworkReply *HttpClient::get(const QNetworkRequest &request)
{
    if (!reachesDirectly(request.url()))
        return manager->get(request);
    auto *reply = new HttpReply(this, request);
    connectReply(reply);
    return reply;
}

bool HttpClient::reachesDirectly(const QUrl &url) const
{
    if (url.scheme() != QLatin1String("https") || url.host().isEmpty()
        || !QSslSocket::supportsSsl())
        return false;
    // The first proxy that can carry an encrypted connection is the one used.
    const QList<QNetworkProxy> proxies
        = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    for (const QNetworkProxy &proxy : proxies) {
        if (proxy.type() == QNetworkProxy::NoProxy || proxy.type() == QNetworkProxy::DefaultProxy)
            return true;
        if (proxy.type() == QNetworkProxy::HttpProxy || proxy.type() == QNetworkProxy::Socks5Proxy)
            return false;
    }
    return proxies.isEmpty();
}

void HttpClient::connectReply(HttpReply *reply)
{
    const QString key = reply->hostKey();
    QList<QSslSocket *> &free = idle[key];
    while (!free.isEmpty()) {
        QSslSocket *socket = free.takeLast();
        disconnect(socket, nullptr, this, nullptr);
        // Anything the server sent between replies would be read as the next reply.
        if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0) {
            ++inUse[key];
            reply->sendOn(socket, true);
            return;
        }
        socket->abort();
        socket->deleteLater();
    }
    if (inUse.value(key) >= connectionsPerHost) {
        waiting[key].append(reply);
        return;
    }
    ++inUse[key];
    auto *socket = new QSslSocket(this);
    socket->setProxy(QNetworkProxy::NoProxy);
    socket->setPeerVerifyName(reply->url().host());
    emit reply->socketStartedConnecting();
    reply->sendOn(socket, false);
    socket->connectToHostEncrypted(reply->url().host(), quint16(reply->url().port(443)));
}

void HttpClient::release(HttpReply *reply, QSslSocket *socket, bool reusable)
{
    const QString key = reply->hostKey();
    --inUse[key];
    if (reusable) {
        idle[key].append(socket);
        connect(socket, &QAbstractSocket::disconnected, this, [=] { forget(key, socket); });
        connect(socket, &QIODevice::readyRead, this, [=] { forget(key, socket); });
    } else {
        socket->abort();
        socket->deleteLater();
    }
    QList<HttpReply *> &queue = waiting[key];
    if (!queue.isEmpty())
        connectReply(queue.takeFirst());
}

void HttpClient::withdraw(HttpReply *reply)
{
    waiting[reply->hostKey()].removeAll(reply);
}

void HttpClient::forget(const QString &key, QSslSocket *idleSocket)
{
    idle[key].removeAll(idleSocket);
    disconnect(idleSocket, nullptr, this, nullptr);
    idleSocket->abort();
    idleSocket->deleteLater();
}
