/*
 * Sends HTTPS GET requests through one network manager, either waiting for the whole body under a
 * byte cap or handing the running reply to the caller. Both paths build their request in one
 * place, and one function turns a finished reply into an error text. The added CA and the proxy
 * settings are set up once per process, by the first object constructed.
 */
#include "httpsfetcher.h"

#include "common/buildconfig.h"
#include "common/trustedca.h"
#include "updater/net/cappedbody.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {

// A host that stops sending is given up on rather than waited for.
constexpr int stallTimeoutMs = 60 * 1000;

} // namespace

HttpsFetcher::HttpsFetcher()
    : manager(new QNetworkAccessManager(this))
{
    static const bool trusted = [] {
        TrustedCa::install(QByteArray(buildconfig::trustedCaPem));
        QNetworkProxyFactory::setUseSystemConfiguration(true);
        return true;
    }();
    Q_UNUSED(trusted)
    manager->setTransferTimeout(stallTimeoutMs);
}

HttpsFetcher::Body HttpsFetcher::fetch(const QString &url, qint64 cap)
{
    QNetworkReply *reply = manager->get(request(url));
    auto *body = new CappedBody(reply, cap);
    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that has already finished does not emit finished again, so entering the loop then
    // would wait forever.
    if (!reply->isFinished())
        loop.exec();
    Body result { body->take(), {} };
    if (body->exceeded())
        result.error = QString("larger than %1 bytes").arg(cap);
    else
        result.error = failureOf(reply);
    reply->deleteLater();
    return result;
}

QNetworkReply *HttpsFetcher::get(const QString &url, const QByteArray &range)
{
    QNetworkRequest ranged = request(url);
    // Setting this header by hand also keeps Qt from asking for gzip and unpacking it, which would
    // upset byte ranges and sizes.
    ranged.setRawHeader("Accept-Encoding", "identity");
    if (!range.isEmpty())
        ranged.setRawHeader("Range", "bytes=" + range);
    return manager->get(ranged);
}

QNetworkRequest HttpsFetcher::request(const QString &url)
{
    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    // A studio tells its own checks from its players' requests in its logs.
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArray("talvix-publish"));
    return request;
}

QString HttpsFetcher::failureOf(QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Without an HTTP answer the status is 0 and the network error below decides. A redirect that
    // was not followed counts as a failure.
    if (status >= 300) {
        return QString("%1 %2").arg(status).arg(
            reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
    }
    return reply->error() == QNetworkReply::NoError ? QString() : reply->errorString();
}

bool HttpsFetcher::isHttpsUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}
