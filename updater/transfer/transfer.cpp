#include "updater/transfer/transfer.h"

#include "platform/platform.h"
#include "updater/net/httpclient.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

namespace {
// The network layer stops reading when this much waits for us, which keeps
// memory flat whatever the size of the file.
constexpr qint64 readBufferSize = 1 << 20;
} // namespace

Transfer::Transfer(const fileLocation &file, const QString &stagedPath, const QString &asideFolder)
    : location(file)
    , staged(stagedPath)
    , asideFolder(asideFolder)
{
}

const fileLocation &Transfer::file() const
{
    return location;
}

Transfer::Outcome Transfer::outcome() const
{
    return result;
}

QString Transfer::receivedHash() const
{
    return digest;
}

bool Transfer::commit()
{
    const bool flushed = (staged.isOpen() || staged.open(QIODevice::ReadWrite))
        && platform::flushBeforeReplace(staged);
    staged.close();
    return flushed && platform::replaceFile(staged.fileName(), location.localPath, asideFolder);
}

void Transfer::discard()
{
    staged.close();
    QFile::remove(staged.fileName());
}

QNetworkReply::NetworkError Transfer::networkError() const
{
    return error;
}

void Transfer::finishFailed(QNetworkReply::NetworkError code)
{
    error = code;
    finish(Outcome::NetworkFailed);
}

void Transfer::finish(Outcome outcome, const QString &received)
{
    result = outcome;
    digest = received;
    // Queued: whoever listens may go on to delete this transfer.
    QMetaObject::invokeMethod(this, &Transfer::finished, Qt::QueuedConnection);
}

QNetworkReply *Transfer::sendRequest(HttpClient *client, const QString &url,
    const QByteArray &range, const QByteArray &ifRange, const TransferWatchdog::Limits &limits)
{
    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    // Qt 6.4's HTTP/2 ignores the read buffer cap and would hold whole files.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // The digest is over the stored bytes, and inflating a compressed body
    // trips the network layer's bomb check on legitimate, very regular files.
    request.setRawHeader("Accept-Encoding", "identity");
    if (!range.isEmpty())
        request.setRawHeader("Range", "bytes=" + range);
    if (!ifRange.isEmpty())
        request.setRawHeader("If-Range", ifRange);
    QNetworkReply *reply = client->get(request);
    reply->setReadBufferSize(readBufferSize);
    new TransferWatchdog(reply, limits);
    return reply;
}

void Transfer::dropUnfinished(QNetworkReply *reply)
{
    if (reply && !reply->isFinished()) {
        reply->disconnect();
        reply->abort();
        reply->deleteLater();
    }
}

Transfer::ContentRange Transfer::contentRange(const QNetworkReply *reply)
{
    static const QRegularExpression pattern(QStringLiteral("^bytes (\\d+)-(\\d+)/(\\d+)$"));
    const auto match = pattern.match(QString::fromLatin1(reply->rawHeader("Content-Range")));
    if (!match.hasMatch())
        return {};
    return { true, match.captured(1).toLongLong(), match.captured(2).toLongLong(),
        match.captured(3).toLongLong() };
}
