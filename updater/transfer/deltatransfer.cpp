#include "updater/transfer/deltatransfer.h"

#include "common/diagnostics.h"
#include "updater/net/cappedbody.h"
#include "updater/state/chunklists.h"
#include "updater/state/stagingarea.h"

#include <QDebug>
#include <QFutureWatcher>
#include <QHash>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QtConcurrent>

#include <algorithm>

namespace {

constexpr int progressInterval = 200; // ms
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
    const QString &indexDigest, const QString &oldCopy,
    std::shared_ptr<const StagingArea::Folders> folders)
    : Transfer(file, std::move(folders), StagingArea::assemblyName(file.hash))
    , listedSize(listedSize)
    , indexDigest(indexDigest)
    , oldCopy(oldCopy)
    , work(std::make_shared<Sha256::Progress>())
{
    assemblyProgress.setInterval(progressInterval);
    connect(&assemblyProgress, &QTimer::timeout, this, &Transfer::progressed);
}

DeltaTransfer::~DeltaTransfer()
{
    dropWork();
}

void DeltaTransfer::dropWork()
{
    work->cancelled.store(true, std::memory_order_relaxed);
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
    const std::optional<ChunkIndex> index = releaseIndex(bytes, indexDigest, listedSize);
    if (!index) {
        giveUp("Chunk index is not the one the release lists");
        return;
    }
    if (!openEmptyStaged() || !staged.resize(index->fileSize())) {
        giveUp("Cannot write the assembled file");
        return;
    }
    old.setFileName(oldCopy);
    if (!old.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        giveUp("Old copy could not be used");
        return;
    }
    wantedIndex = index;
    planFrom(*index);
}

void DeltaTransfer::planFrom(const ChunkIndex &wanted)
{
    const platform::FileStamp oldStamp = platform::fileStamp(old);
    if (oldCopy.startsWith(installRoot() + '/'))
        oldRelativePath = oldCopy.mid(installRoot().size());
    const std::optional<ChunkIndex> saved = oldRelativePath.isEmpty()
        ? std::nullopt
        : ChunkLists(StateFolder(installRoot())).load(oldRelativePath, oldStamp);
    listSaved = saved.has_value();
    if (saved) {
        planned(DeltaAssembly::plan(wanted, *saved));
        return;
    }
    // Reading the old copy takes seconds for a large file: on a worker, the
    // very file held open here.
    whenDone(this,
        QtConcurrent::run(
            [wanted, file = duplicate(old, QIODevice::ReadOnly)]() -> std::optional<DeltaAssembly> {
                bool ok = file && file->seek(0);
                const ChunkIndex chunks = ok ? ChunkIndex::ofDevice(*file, &ok) : ChunkIndex();
                return ok ? std::optional(DeltaAssembly::plan(wanted, chunks)) : std::nullopt;
            }),
        [this](const std::optional<DeltaAssembly> &plan) { planned(plan); });
}

void DeltaTransfer::planned(const std::optional<DeltaAssembly> &plan)
{
    if (!plan) {
        giveUp("Old copy could not be used");
        return;
    }
    assembly = *plan;
    // The bytes between merged ranges come again from the server, and then
    // once more from the old copy: the same bytes, as their chunks match.
    ranges = requests(assembly.missing(), mergeGap);
    toFetch = 0;
    for (const Range &range : std::as_const(ranges))
        toFetch += range.length;
    qCDebug(diagnostics) << "Reusing" << assembly.reusedBytes() << "bytes"
                         << (listSaved ? "(from the saved chunk list)," : "(old copy read),")
                         << "fetching" << toFetch << "bytes in" << ranges.size() << "requests";
    emit progressed();
    copyReused();
    fetchRanges();
}

void DeltaTransfer::copyReused()
{
    // Needing none of the ranges, the reused parts go in, and out to the
    // disk, while the ranges are on their way: the flush before the install
    // then finds little left to write.
    copying = QtConcurrent::run([plan = assembly, from = duplicate(old, QIODevice::ReadOnly),
                                    to = duplicate(staged, QIODevice::ReadWrite), size = listedSize,
                                    front = front, work = work] {
        const bool copied = from && to
            && plan.copyReused(*from, *to, size, *front, work->cancelled, work->bytesDone);
        if (!copied)
            front->fail();
        return copied && platform::syncFile(*to);
    });
    // Gigabytes take seconds: the bar moves with the bytes put in place.
    assemblyProgress.start();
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

void DeltaTransfer::fetchRanges()
{
    while (fetching.size() < rangesAtOnce && nextRange < ranges.size())
        startRange(ranges.at(nextRange++));
    if (!fetching.empty() || outcome() != Outcome::Pending)
        return;
    assemble();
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
    // At its place, not through the file's position: the copy writes beside.
    if (fetch.received + data.size() > range.length
        || !platform::writeAt(
            staged, range.offset + fetch.received, data.constData(), data.size())) {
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

void DeltaTransfer::assemble()
{
    // The assembled file itself is hashed, each part once the copy has put
    // it in place; not the old copy's pages, which the kernel is copying at
    // the same time: that slows both several times over. Queued after the
    // copy, the hash never waits for a copy that has no thread.
    whenDone(this,
        QtConcurrent::run([copy = duplicate(staged, QIODevice::ReadOnly), size = listedSize,
                              front = front, work = work] {
            return copy ? DeltaAssembly::hashBehind(*copy, size, *front, *work) : QByteArray();
        }),
        // Then the copy's end, awaited here: a worker that waited for it
        // would hold one of the pool's few threads doing nothing.
        [this](const QByteArray &digest) {
            whenDone(this, copying, [this, digest](bool copied) {
                assemblyProgress.stop();
                assembled(copied, digest.toHex());
            });
        });
}

void DeltaTransfer::assembled(bool copied, const QByteArray &digest)
{
    emit progressed();
    old.close();
    if (!copied || digest.isEmpty()) {
        giveUp("Old copy could not be used");
        return;
    }
    if (QString::fromLatin1(digest) != location.hash) {
        // A saved list that led astray, or an old copy changed since it was
        // listed: the list is of no further use.
        if (listSaved)
            ChunkLists(StateFolder(installRoot())).forget(oldRelativePath);
        giveUp("Assembled file does not match its digest");
        return;
    }
    // The release's index, which the file it describes has just matched.
    chunks = wantedIndex;
    finish(Outcome::Received, QString::fromLatin1(digest));
}

void DeltaTransfer::giveUp(const QString &reason)
{
    qCDebug(diagnostics) << reason << "- downloading the whole file:" << location.url;
    // Trusted as far as a whole download's own index would be: it matched its digest.
    chunks = std::move(wantedIndex);
    old.close();
    assemblyProgress.stop();
    dropWork();
    discard();
    finish(Outcome::WholeFileNeeded);
}

qint64 DeltaTransfer::bytesDone() const
{
    return fetched + work->bytesDone.load(std::memory_order_relaxed);
}

qint64 DeltaTransfer::bytesTotal() const
{
    // The fetched ranges and the copied parts, and the whole file hashed.
    return toFetch < 0 ? -1 : toFetch + assembly.reusedBytes() + listedSize;
}
