#include "updater/transfer/filetransfer.h"

#include "common/diagnostics.h"
#include "platform/platform.h"
#include "updater/net/cappedbody.h"
#include "updater/release/schemareader.h"
#include "updater/state/stagingarea.h"
#include "updater/transfer/resumenote.h"

#include <QDebug>
#include <QFutureWatcher>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUuid>
#include <QtConcurrent>

#include <cstdio>

namespace {

// Reading in large blocks keeps the number of writes and wake-ups per
// megabyte low; a small file is read once, when it is complete.
constexpr qint64 drainThreshold = 256 << 10;
constexpr qint64 blockSize = 1 << 20;
constexpr qint64 resumableSize = 1 << 20;

// A strong validator only: a weak one may name other bytes.
QByteArray validatorOf(const QNetworkReply *reply)
{
    const QByteArray etag = reply->rawHeader("ETag");
    if (!etag.isEmpty())
        return etag.startsWith("W/") ? QByteArray() : etag;
    return reply->rawHeader("Last-Modified");
}

// Only a real digest names a part that may be kept between runs; any other
// text gets a name of its own that the next sweep removes.
QString stagingName(const fileLocation &file)
{
    return SchemaReader::isDigest(file.hash) ? file.hash
                                             : QUuid::createUuid().toString(QUuid::Id128);
}

} // namespace

FileTransfer::FileTransfer(const fileLocation &file, qint64 listedSize, const QString &indexDigest,
    qint64 sizeLimit, std::shared_ptr<const StagingArea::Folders> folders)
    : Transfer(file, std::move(folders), StagingArea::partName(stagingName(file)))
    , listedSize(listedSize)
    , sizeLimit(listedSize >= 0 ? listedSize : sizeLimit)
    , resumeName(StagingArea::resumeName(stagingName(file)))
    , hash(std::make_shared<Sha256>())
    , indexDigest(listedSize >= 0 ? indexDigest : QString())
{
}

FileTransfer::~FileTransfer()
{
    // Dropped unfinished (the program quits): the kept bytes stay.
    dropUnfinished(reply);
    dropUnfinished(indexReply);
}

void FileTransfer::start(HttpClient *httpClient, const TransferWatchdog::Limits &transferLimits)
{
    client = httpClient;
    limits = transferLimits;
    requestIndex();
    // A small file is never kept, so there is nothing to look for.
    noteKept = listedSize < 0 || listedSize >= resumableSize;
    if (!noteKept || resumeValidator().isEmpty() || !openStaged(platform::FileAccess::ReadWrite)
        || staged.size() <= 0) {
        startOver();
        send();
        return;
    }
    // Hashing gigabytes received earlier must not hold up the window; the
    // worker reads the very file that is held open here.
    auto *watcher = new QFutureWatcher<std::shared_ptr<Sha256>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [=] {
        watcher->deleteLater();
        const std::shared_ptr<Sha256> kept = watcher->result();
        if (kept && staged.seek(staged.size())) {
            keptBytes = staged.size();
            hash = kept;
        }
        resumeOrRestart();
    });
    watcher->setFuture(QtConcurrent::run(hashOfCopy, duplicate(staged, QIODevice::ReadOnly)));
}

void FileTransfer::resumeOrRestart()
{
    if (keptBytes > 0 && keptBytes == listedSize) {
        // Complete before the last run ended; it only needs its check.
        received(QString::fromLatin1(hash->result().toHex()));
        return;
    }
    if (keptBytes <= 0 || (sizeLimit >= 0 && keptBytes > sizeLimit))
        startOver();
    else
        qCDebug(diagnostics) << "Resuming download at byte" << keptBytes << "of" << location.url;
    // The bar starts from what is kept, not from nothing.
    emit progressed();
    send();
}

void FileTransfer::send()
{
    if (!staged.isOpen()) {
        refuse(QString("Cannot write the download: %1").arg(stagedPath()), Outcome::CannotWrite);
        return;
    }
    const bool resuming = keptBytes > 0;
    reply = sendRequest(client, location.url,
        resuming ? QByteArray::number(keptBytes) + '-' : QByteArray(),
        resuming ? resumeValidator() : QByteArray(), limits);
    connect(reply, &QNetworkReply::metaDataChanged, this, &FileTransfer::noteRangeRefused);
    connect(reply, &QNetworkReply::readyRead, this, &FileTransfer::receive);
    connect(reply, &QNetworkReply::finished, this, &FileTransfer::replyFinished);
    emit requestSent(reply);
}

void FileTransfer::noteRangeRefused()
{
    // The kept bytes reach past the server's file, or it serves no range of
    // it: asked again, it would answer the same for ever.
    rangeRefused = keptBytes > 0
        && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 416;
    // This transfer's own to handle, no failure of the network.
    if (rangeRefused)
        reply->setProperty("refused", true);
}

void FileTransfer::readHeaders()
{
    headersRead = true;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 206 && keptBytes > 0) {
        if (!acceptRange(reply))
            refuse(QString("Range reply does not continue the kept bytes: %1").arg(location.url));
        return;
    }
    if (keptBytes > 0) {
        // The server sends the whole file: the kept bytes may be of another.
        qCDebug(diagnostics) << "Server sent the whole file, download starts over:" << location.url;
        startOver();
    }
    if (!acceptLength(reply)) {
        if (listedSize >= 0)
            refuse(QString("Declared length differs from the listed size: %1").arg(location.url));
        else
            refuseOverRoom();
        return;
    }
    declaredBytes = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    // A small file is fetched again more cheaply than its bytes are kept.
    if ((listedSize >= 0 ? listedSize : declaredBytes) >= resumableSize)
        writeResumeNote(reply);
}

bool FileTransfer::acceptRange(QNetworkReply *reply)
{
    const ContentRange range = contentRange(reply);
    const qint64 total = range.total;
    return range.valid && range.first == keptBytes && range.last == total - 1
        && (listedSize < 0 || total == listedSize) && (sizeLimit < 0 || total <= sizeLimit);
}

bool FileTransfer::acceptLength(QNetworkReply *reply)
{
    const QVariant header = reply->header(QNetworkRequest::ContentLengthHeader);
    if (!header.isValid())
        return true;
    const qint64 declared = header.toLongLong();
    return listedSize >= 0 ? declared == listedSize : sizeLimit < 0 || declared <= sizeLimit;
}

void FileTransfer::receive()
{
    if (reply->bytesAvailable() >= drainThreshold)
        drain();
}

void FileTransfer::drain()
{
    // An error page is no part of the file; the network layer reports it.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (outcome() != Outcome::Pending || status < 200 || status > 299)
        return;
    if (!headersRead)
        readHeaders();
    QByteArray block(qMin(reply->bytesAvailable(), blockSize), Qt::Uninitialized);
    while (outcome() == Outcome::Pending && reply->bytesAvailable() > 0) {
        const qint64 got = reply->read(block.data(), block.size());
        if (got <= 0)
            break;
        if (sizeLimit >= 0 && keptBytes + fetched + got > sizeLimit) {
            if (listedSize >= 0)
                refuse(QString("Download larger than listed, stopped: %1").arg(location.url));
            else
                refuseOverRoom();
            return;
        }
        hash->addData(block.constData(), got);
        if (staged.write(block.constData(), got) != got) {
            refuse(
                QString("Cannot write the download: %1").arg(stagedPath()), Outcome::CannotWrite);
            return;
        }
        fetched += got;
    }
    emit progressed();
}

void FileTransfer::replyFinished()
{
    if (outcome() != Outcome::Pending)
        return;
    drain();
    if (outcome() != Outcome::Pending)
        return;
    if (rangeRefused) {
        qCDebug(diagnostics) << "Server cannot continue the kept bytes, download starts over:"
                             << location.url;
        rangeRefused = false;
        startOver();
        send();
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        // What arrived is kept for a range request only if the server named its version.
        if (!noteKept)
            discard();
        staged.close();
        dropUnfinished(indexReply);
        finishFailed(reply->error());
        return;
    }
    if (listedSize >= 0 && keptBytes + fetched != listedSize) {
        refuse(QString("Download shorter than listed: %1").arg(location.url));
        return;
    }
    received(QString::fromLatin1(hash->result().toHex()));
}

void FileTransfer::knowChunks(std::optional<ChunkIndex> known)
{
    chunks = std::move(known);
}

void FileTransfer::requestIndex()
{
    if (indexDigest.isEmpty() || chunks)
        return;
    // Small beside the file, it saves the next update reading all of it.
    indexReply = sendRequest(client, location.baseUrl + ChunkIndex::relativePath(location.hash),
        QByteArray(), QByteArray(), limits);
    new CappedBody(indexReply, ChunkIndex::maximumSize(listedSize));
    connect(indexReply, &QNetworkReply::finished, this, &FileTransfer::indexReceived);
}

void FileTransfer::indexReceived()
{
    auto *body = indexReply->findChild<CappedBody *>();
    const QByteArray bytes = body->take();
    indexReply->deleteLater();
    if (indexReply->error() == QNetworkReply::NoError && !body->exceeded())
        chunks = releaseIndex(bytes, indexDigest, listedSize);
    if (!chunks)
        qCDebug(diagnostics) << "No chunk list kept, its index was not the one listed:"
                             << location.url;
    indexReply = nullptr;
    if (!receivedDigest.isEmpty())
        finish(Outcome::Received, receivedDigest);
}

void FileTransfer::received(const QString &digest)
{
    if (indexReply) {
        receivedDigest = digest;
        return;
    }
    finish(Outcome::Received, digest);
}

void FileTransfer::startOver()
{
    keptBytes = 0;
    fetched = 0;
    hash = std::make_shared<Sha256>();
    if (noteKept)
        stagingFolder().remove(resumeName);
    noteKept = false;
    if (!openEmptyStaged())
        qCDebug(diagnostics) << "Cannot open the download's staging file: " << stagedPath();
}

void FileTransfer::refuseOverRoom()
{
    // The player's disk is what falls short: the same failure as a write that
    // finds the disk full, whatever the host meant by it.
    refuse(QString("Download of no listed size larger than the room the disk has "
                   "for it (%2 bytes), stopped and not kept: %1")
               .arg(location.url)
               .arg(sizeLimit),
        Outcome::CannotWrite);
}

void FileTransfer::refuse(const QString &text, Outcome outcome)
{
    qCDebug(diagnostics) << text;
    dropUnfinished(indexReply);
    discard();
    finish(outcome);
    if (reply && !reply->isFinished()) {
        // Marked first: the failure that the abort reports is ours, not the network's.
        reply->setProperty("refused", true);
        reply->abort();
    }
}

void FileTransfer::writeResumeNote(QNetworkReply *reply)
{
    const QByteArray validator = validatorOf(reply);
    if (validator.isEmpty())
        return;
    noteKept = ResumeNote { location.url, validator }.save(stagingFolder(), resumeName);
}

QByteArray FileTransfer::resumeValidator() const
{
    const ResumeNote note = ResumeNote::load(stagingFolder(), resumeName);
    return note.url == location.url ? note.validator : QByteArray();
}

qint64 FileTransfer::bytesDone() const
{
    return keptBytes + fetched;
}

qint64 FileTransfer::bytesTotal() const
{
    return listedSize >= 0 ? listedSize : declaredBytes;
}

bool FileTransfer::commit(const OwnFolder &target)
{
    if (!Transfer::commit(target))
        return false;
    if (noteKept)
        stagingFolder().remove(resumeName);
    return true;
}

void FileTransfer::discard()
{
    Transfer::discard();
    stagingFolder().remove(resumeName);
}
