#include "updater/transfer/deltatransfer.h"

#include "common/diagnostics.h"
#include "updater/net/cappedbody.h"
#include "updater/state/stagingarea.h"

#include <QDebug>
#include <QFutureWatcher>
#include <QHash>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QtConcurrent>

namespace {

template<typename T, typename Function>
void whenDone(QObject *context, const QFuture<T> &future, Function handler)
{
    auto *watcher = new QFutureWatcher<T>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, context, [watcher, handler] {
        watcher->deleteLater();
        handler(watcher->result());
    });
    watcher->setFuture(future);
}

} // namespace

DeltaTransfer::DeltaTransfer(const fileLocation &file, qint64 listedSize,
    const QString &indexDigest, const QString &oldCopy, const StagingArea &staging)
    : Transfer(file, staging, StagingArea::assemblyName(file.hash))
    , listedSize(listedSize)
    , indexDigest(indexDigest)
    , oldCopy(oldCopy)
{
}

DeltaTransfer::~DeltaTransfer()
{
    dropUnfinished(reply);
}

void DeltaTransfer::start(HttpClient *httpClient, const TransferWatchdog::Limits &transferLimits)
{
    client = httpClient;
    limits = transferLimits;
    qCDebug(diagnostics) << "Fetching the changed parts of" << location.url << "from the chunks of"
                         << oldCopy;
    reply = get(QByteArray(), ChunkIndex::maximumSize(listedSize));
    connect(reply, &QNetworkReply::finished, this, &DeltaTransfer::indexReceived);
}

QNetworkReply *DeltaTransfer::get(const QByteArray &range, qint64 cap)
{
    const QString url = range.isEmpty() ? location.baseUrl + ChunkIndex::relativePath(location.hash)
                                        : location.url;
    QNetworkReply *sent = sendRequest(client, url, range, QByteArray(), limits);
    if (cap >= 0)
        new CappedBody(sent, cap);
    return sent;
}

void DeltaTransfer::indexReceived()
{
    auto *body = reply->findChild<CappedBody *>();
    const QByteArray bytes = body->take();
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError || body->exceeded()) {
        giveUp("Chunk index could not be fetched");
        return;
    }
    // Only the index the signed release names is used.
    const QString digest = Sha256::hash(bytes).toHex();
    const std::optional<ChunkIndex> index
        = digest == indexDigest ? ChunkIndex::parse(bytes, listedSize) : std::nullopt;
    if (!index) {
        giveUp("Chunk index is not the one the release lists");
        return;
    }
    if (!openStaged(platform::FileAccess::Create)) {
        giveUp("Cannot write the assembled file");
        return;
    }
    // Reading the old copy takes seconds for a large file: on a worker,
    // writing to the file held open here.
    whenDone(this,
        QtConcurrent::run(
            &DeltaTransfer::assemble, *index, oldCopy, platform::duplicateDescriptor(staged)),
        [this](const std::optional<QList<Range>> &plan) { planned(plan); });
}

std::optional<QList<DeltaTransfer::Range>> DeltaTransfer::assemble(
    const ChunkIndex &wanted, const QString &oldCopy, int assembly)
{
    bool ok = false;
    QFile target;
    if (assembly < 0
        || !target.open(assembly, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        return std::nullopt;
    }
    const ChunkIndex old = ChunkIndex::ofFile(oldCopy, &ok);
    QFile source(oldCopy);
    if (!ok || !source.open(QIODevice::ReadOnly) || !target.resize(0)
        || !target.resize(wanted.fileSize())) {
        return std::nullopt;
    }
    QHash<QByteArray, ChunkIndex::Chunk> reusable;
    for (const ChunkIndex::Chunk &chunk : old.chunks())
        reusable.insert(chunk.digest, chunk);
    QList<Range> missing;
    for (const ChunkIndex::Chunk &chunk : wanted.chunks()) {
        const auto found = reusable.constFind(chunk.digest);
        if (found != reusable.cend() && found->length == chunk.length) {
            if (!source.seek(found->offset) || !target.seek(chunk.offset)
                || target.write(source.read(chunk.length)) != chunk.length) {
                return std::nullopt;
            }
        } else if (!missing.isEmpty()
            && missing.last().offset + missing.last().length == chunk.offset) {
            missing.last().length += chunk.length;
        } else {
            missing.append({ chunk.offset, chunk.length });
        }
    }
    return missing;
}

void DeltaTransfer::planned(const std::optional<QList<Range>> &plan)
{
    if (!plan) {
        giveUp("Old copy could not be used");
        return;
    }
    ranges = *plan;
    toFetch = 0;
    for (const Range &range : std::as_const(ranges))
        toFetch += range.length;
    qCDebug(diagnostics) << "Reusing" << listedSize - toFetch << "bytes, fetching" << toFetch
                         << "bytes in" << ranges.size() << "requests";
    fetchNextRange();
}

void DeltaTransfer::fetchNextRange()
{
    if (nextRange == ranges.size()) {
        // The file held open is hashed, and installed only while unchanged.
        whenDone(this, QtConcurrent::run(hashOfCopy, platform::duplicateDescriptor(staged)),
            [this](const std::shared_ptr<Sha256> &hash) {
                verified(hash ? hash->result().toHex() : QByteArray());
            });
        return;
    }
    const Range &range = ranges.at(nextRange);
    rangeReceived = 0;
    reply = get(QByteArray::number(range.offset) + '-'
            + QByteArray::number(range.offset + range.length - 1),
        -1);
    connect(reply, &QNetworkReply::readyRead, this, &DeltaTransfer::receiveRange);
    connect(reply, &QNetworkReply::finished, this, &DeltaTransfer::rangeFinished);
}

void DeltaTransfer::receiveRange()
{
    const Range &range = ranges.at(nextRange);
    if (rangeReceived == 0) {
        // A server without ranges answers 200 with the whole file: not that.
        const ContentRange answered = contentRange(reply);
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 206
            || !answered.valid || answered.first != range.offset
            || answered.last != range.offset + range.length - 1 || answered.total != listedSize) {
            giveUp("Server does not answer range requests");
            return;
        }
    }
    const QByteArray data = reply->read(range.length - rangeReceived + 1);
    if (rangeReceived + data.size() > range.length || !staged.seek(range.offset + rangeReceived)
        || staged.write(data) != data.size()) {
        giveUp("Range reply does not fit its range");
        return;
    }
    rangeReceived += data.size();
    fetched += data.size();
    emit progressed();
}

void DeltaTransfer::rangeFinished()
{
    if (outcome() != Outcome::Pending)
        return;
    while (reply->bytesAvailable() > 0 && outcome() == Outcome::Pending)
        receiveRange();
    reply->deleteLater();
    if (outcome() != Outcome::Pending)
        return;
    if (reply->error() != QNetworkReply::NoError || rangeReceived != ranges.at(nextRange).length) {
        giveUp("Range request failed");
        return;
    }
    ++nextRange;
    fetchNextRange();
}

void DeltaTransfer::verified(const QByteArray &digest)
{
    if (QString::fromLatin1(digest) != location.hash) {
        giveUp("Assembled file does not match its digest");
        return;
    }
    finish(Outcome::Received, QString::fromLatin1(digest));
}

void DeltaTransfer::giveUp(const QString &reason)
{
    qCDebug(diagnostics) << reason << "- downloading the whole file:" << location.url;
    if (reply && !reply->isFinished()) {
        reply->disconnect(this);
        reply->abort();
    }
    discard();
    finish(Outcome::WholeFileNeeded);
}

qint64 DeltaTransfer::fetchedBytes() const
{
    return fetched;
}

qint64 DeltaTransfer::bytesToFetch() const
{
    return toFetch;
}
