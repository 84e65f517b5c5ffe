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

#include <algorithm>

namespace {

// Ranges closer than this are fetched as one: a gap this size takes about a
// tenth of a round trip on a 50 ms, 100 Mbit/s line to send again, far less
// than the request it saves, and adds little on a fast one.
constexpr qint64 mergeGap = 64 << 10;
// Range requests on their way at once: the round trips of scattered changes
// overlap, and the client's connections stay free for other files.
constexpr size_t rangesAtOnce = 8;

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
    for (const RangeFetch &fetch : fetching)
        dropUnfinished(fetch.reply);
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

QList<DeltaTransfer::Range> DeltaTransfer::requests(const QList<Range> &ranges, qint64 gap)
{
    QList<Range> merged;
    for (const Range &range : ranges) {
        if (!merged.isEmpty() && range.offset - (merged.last().offset + merged.last().length) < gap)
            merged.last().length = range.offset + range.length - merged.last().offset;
        else
            merged.append(range);
    }
    return merged;
}

void DeltaTransfer::planned(const std::optional<QList<Range>> &plan)
{
    if (!plan) {
        giveUp("Old copy could not be used");
        return;
    }
    ranges = requests(*plan, mergeGap);
    toFetch = 0;
    for (const Range &range : std::as_const(ranges))
        toFetch += range.length;
    qCDebug(diagnostics) << "Reusing" << listedSize - toFetch << "bytes, fetching" << toFetch
                         << "bytes in" << ranges.size() << "requests";
    fetchRanges();
}

void DeltaTransfer::fetchRanges()
{
    while (fetching.size() < rangesAtOnce && nextRange < ranges.size())
        startRange(ranges.at(nextRange++));
    if (!fetching.empty() || outcome() != Outcome::Pending)
        return;
    // The file held open is hashed, and installed only while unchanged.
    whenDone(this, QtConcurrent::run(hashOfCopy, platform::duplicateDescriptor(staged)),
        [this](const std::shared_ptr<Sha256> &hash) {
            verified(hash ? hash->result().toHex() : QByteArray());
        });
}

void DeltaTransfer::startRange(const Range &range)
{
    QNetworkReply *sent = get(QByteArray::number(range.offset) + '-'
            + QByteArray::number(range.offset + range.length - 1),
        -1);
    fetching.push_back({ range, sent, 0 });
    connect(sent, &QNetworkReply::readyRead, this, [this, sent] { receiveRange(fetchOf(sent)); });
    connect(sent, &QNetworkReply::finished, this, [this, sent] { rangeFinished(sent); });
}

DeltaTransfer::RangeFetch &DeltaTransfer::fetchOf(const QNetworkReply *reply)
{
    return *std::find_if(fetching.begin(), fetching.end(),
        [reply](const RangeFetch &fetch) { return fetch.reply == reply; });
}

void DeltaTransfer::receiveRange(RangeFetch &fetch)
{
    const Range &range = fetch.range;
    QNetworkReply *reply = fetch.reply;
    if (fetch.received == 0) {
        // A server without ranges answers 200 with the whole file: not that.
        const ContentRange answered = contentRange(reply);
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 206
            || !answered.valid || answered.first != range.offset
            || answered.last != range.offset + range.length - 1 || answered.total != listedSize) {
            giveUp("Server does not answer range requests");
            return;
        }
    }
    const QByteArray data = reply->read(range.length - fetch.received + 1);
    if (fetch.received + data.size() > range.length || !staged.seek(range.offset + fetch.received)
        || staged.write(data) != data.size()) {
        giveUp("Range reply does not fit its range");
        return;
    }
    fetch.received += data.size();
    fetched += data.size();
    emit progressed();
}

void DeltaTransfer::rangeFinished(QNetworkReply *reply)
{
    if (outcome() != Outcome::Pending)
        return;
    RangeFetch &fetch = fetchOf(reply);
    while (reply->bytesAvailable() > 0 && outcome() == Outcome::Pending)
        receiveRange(fetch);
    reply->deleteLater();
    if (outcome() != Outcome::Pending)
        return;
    if (reply->error() != QNetworkReply::NoError || fetch.received != fetch.range.length) {
        giveUp("Range request failed");
        return;
    }
    fetching.remove_if([reply](const RangeFetch &done) { return done.reply == reply; });
    fetchRanges();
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
    dropUnfinished(reply);
    for (const RangeFetch &fetch : fetching)
        dropUnfinished(fetch.reply);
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
