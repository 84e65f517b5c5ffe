#include "updater/transfer/transfer.h"

#include "common/diagnostics.h"
#include "common/fixedtexts.h"
#include "updater/net/httpclient.h"
#include "updater/release/sha256.h"
#include "updater/state/stagingarea.h"

#include <QDebug>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

namespace {
// The network layer stops reading when this much waits for us, which keeps
// memory flat whatever the size of the file.
constexpr qint64 readBufferSize = 1 << 20;
} // namespace

Transfer::Transfer(const fileLocation &file, std::shared_ptr<const StagingArea::Folders> folders,
    const QString &stagedName)
    : location(file)
    , stagedName(stagedName)
    , folders(std::move(folders))
{
}

const OwnFolder &Transfer::stagingFolder() const
{
    return folders->staging;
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

bool Transfer::commit(const OwnFolder &target)
{
    platform::InstallResult result = platform::InstallResult::Failed;
    if (target.isValid() && staged.isOpen() && platform::flushBeforeReplace(staged)) {
        result = platform::installFile(staged, stagingFolder().handle(), stagedName, verifiedStamp,
            target.handle(), location.fileName, folders->trash.handle(), &installedAs);
    }
    staged.close();
    if (result == platform::InstallResult::Changed) {
        qCDebug(diagnostics) << "The staged file changed after its check, not installed:"
                             << stagedPath();
        discard();
    }
    return result == platform::InstallResult::Installed;
}

void Transfer::discard()
{
    staged.close();
    stagingFolder().remove(stagedName);
}

platform::FileStamp Transfer::installedStamp() const
{
    return installedAs;
}

std::shared_ptr<QFile> Transfer::receivedCopy() const
{
    return result == Outcome::Received ? duplicate(staged, QIODevice::ReadOnly) : nullptr;
}

std::shared_ptr<QFile> Transfer::duplicate(const QFile &file, QIODevice::OpenMode mode)
{
    const int descriptor = platform::duplicateDescriptor(file);
    if (descriptor < 0)
        return nullptr;
    auto copy = std::make_shared<QFile>();
    if (!copy->open(descriptor, mode | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        platform::closeDescriptor(descriptor);
        return nullptr;
    }
    return copy;
}

const std::optional<ChunkIndex> &Transfer::chunkList() const
{
    return chunks;
}

bool Transfer::openEmptyStaged()
{
    // Truncated only when it holds bytes: ext4 writes out a file truncated to
    // nothing as soon as it is closed (its guard for programs that rewrite
    // files in place), a cost a release of many small files pays each time.
    return openStaged(platform::FileAccess::Create) && (staged.size() == 0 || staged.resize(0));
}

bool Transfer::openStaged(platform::FileAccess access)
{
    if (staged.isOpen())
        staged.close();
    if (!stagingFolder().openFile(staged, stagedName, access))
        return false;
    // Startable from its first byte: a mode set after the install would move
    // the stamp the install record keeps for it.
    if (location.fileName == QLatin1String(fixed::name::client))
        platform::makeExecutable(staged);
    return true;
}

QString Transfer::stagedPath() const
{
    return stagingFolder().path() + '/' + stagedName;
}

QString Transfer::installRoot() const
{
    return location.localPath.chopped(location.relativePath.size());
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
    if (outcome == Outcome::Received)
        verifiedStamp = platform::fileStamp(staged);
    // Queued: whoever listens may go on to delete this transfer.
    QMetaObject::invokeMethod(this, &Transfer::finished, Qt::QueuedConnection);
}

std::shared_ptr<Sha256> Transfer::hashOfCopy(const std::shared_ptr<QFile> &copy)
{
    auto hash = std::make_shared<Sha256>();
    const bool read = copy && copy->seek(0) && hash->addDevice(*copy);
    return read ? hash : nullptr;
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

std::optional<ChunkIndex> Transfer::releaseIndex(
    const QByteArray &bytes, const QString &indexDigest, qint64 fileSize)
{
    if (indexDigest.isEmpty() || QString::fromLatin1(Sha256::hash(bytes).toHex()) != indexDigest)
        return std::nullopt;
    return ChunkIndex::parse(bytes, fileSize);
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
