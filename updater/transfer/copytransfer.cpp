/*
 * Fills a staging file with bytes another transfer has received, hashing them on the way. start
 * empties the staged file and runs copy on a worker thread; a watcher brings the digest back to
 * this object, where copied reports the outcome. Copies of one source share its file and take
 * turns through its mutex.
 */
#include "updater/transfer/copytransfer.h"

#include "common/diagnostics.h"
#include "updater/release/sha256.h"
#include "updater/state/stagingarea.h"

#include <QDebug>
#include <QFutureWatcher>
#include <QtConcurrent>

namespace {
constexpr qint64 blockSize = 1 << 20;
} // namespace

std::shared_ptr<CopyTransfer::Source> CopyTransfer::sourceOf(const Transfer &transfer)
{
    std::shared_ptr<QFile> file = transfer.receivedCopy();
    if (!file)
        return nullptr;
    auto source = std::make_shared<Source>();
    source->file = std::move(file);
    return source;
}

CopyTransfer::CopyTransfer(const fileLocation &file, qint64 listedSize,
    std::shared_ptr<Source> source, int number, std::shared_ptr<const StagingArea::Folders> folders)
    : Transfer(file, std::move(folders), StagingArea::copyName(file.hash, number))
    , listedSize(listedSize)
    , source(std::move(source))
{
}

void CopyTransfer::start(HttpClient *, const TransferWatchdog::Limits &)
{
    if (!openEmptyStaged()) {
        qCDebug(diagnostics) << "Cannot write the copy: " << stagedPath();
        finish(Outcome::CannotWrite);
        return;
    }
    // Connected before it is given the future, so that a copy that ends at once is not missed.
    auto *watcher = new QFutureWatcher<QByteArray>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        copied(watcher->result());
    });
    // Even a large file is copied without holding up the window.
    watcher->setFuture(QtConcurrent::run(copy, source, duplicate(staged, QIODevice::WriteOnly)));
}

// Static and handed shared pointers, so the worker touches no member of the transfer and keeps
// both files alive by itself.
QByteArray CopyTransfer::copy(std::shared_ptr<Source> source, std::shared_ptr<QFile> target)
{
    if (!target)
        return {};
    Sha256 hash;
    QByteArray block(blockSize, Qt::Uninitialized);
    for (qint64 offset = 0;;) {
        qint64 got = 0;
        {
            // Other copies move the shared position between two blocks, so the seek and the read
            // need one lock. Hashing and writing stay outside it, which lets copies overlap.
            const std::lock_guard<std::mutex> lock(source->reading);
            if (!source->file->seek(offset))
                return {};
            got = source->file->read(block.data(), block.size());
        }
        if (got < 0)
            return {};
        // Even an empty source has a digest of 64 hex characters, so an empty result can stand for
        // failure alone.
        if (got == 0)
            return hash.result().toHex();
        hash.addData(block.constData(), got);
        if (target->write(block.constData(), got) != got)
            return {};
        offset += got;
    }
}

void CopyTransfer::copied(const QByteArray &digest)
{
    if (digest.isEmpty()) {
        qCDebug(diagnostics) << "Cannot copy the received bytes to: " << stagedPath();
        discard();
        finish(Outcome::CannotWrite);
        return;
    }
    // Set only when the copy is complete: bytesDone stays 0 until then and reaches the full size
    // in one step.
    copiedBytes = staged.size();
    emit progressed();
    finish(Outcome::Received, QString::fromLatin1(digest));
}

qint64 CopyTransfer::bytesDone() const
{
    return copiedBytes;
}

qint64 CopyTransfer::bytesTotal() const
{
    return listedSize;
}
