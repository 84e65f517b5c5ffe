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

namespace {

constexpr int progressInterval = 200; // ms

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
    , assembledBytes(std::make_shared<std::atomic<qint64>>(0))
{
    assemblyProgress.setInterval(progressInterval);
    connect(&assemblyProgress, &QTimer::timeout, this, &Transfer::progressed);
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
    const std::optional<ChunkIndex> index = releaseIndex(bytes, indexDigest, listedSize);
    if (!index) {
        giveUp("Chunk index is not the one the release lists");
        return;
    }
    if (!openStaged(platform::FileAccess::Create) || !staged.resize(0)
        || !staged.resize(index->fileSize())) {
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
    oldStamp = platform::fileStamp(old);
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
    const int descriptor = platform::duplicateDescriptor(old);
    whenDone(this,
        QtConcurrent::run([wanted, descriptor]() -> std::optional<DeltaAssembly> {
            QFile file;
            bool ok = descriptor >= 0
                && file.open(descriptor, QIODevice::ReadOnly | QIODevice::Unbuffered,
                    QFileDevice::AutoCloseHandle)
                && file.seek(0);
            const ChunkIndex chunks = ok ? ChunkIndex::ofDevice(file, &ok) : ChunkIndex();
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
    ranges = assembly.missing();
    toFetch = listedSize - assembly.reusedBytes();
    qCDebug(diagnostics) << "Reusing" << listedSize - toFetch << "bytes"
                         << (listSaved ? "(from the saved chunk list)," : "(old copy read),")
                         << "fetching" << toFetch << "bytes in" << ranges.size() << "requests";
    emit progressed();
    fetchNextRange();
}

void DeltaTransfer::fetchNextRange()
{
    if (nextRange == ranges.size()) {
        assemble();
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

void DeltaTransfer::assemble()
{
    // The reused parts are copied while the whole file is hashed in its order
    // beside them; both read the old copy held open since its plan.
    const int from = platform::duplicateDescriptor(old);
    const int to = platform::duplicateDescriptor(staged);
    whenDone(this,
        QtConcurrent::run([plan = assembly, from, to, hashed = assembledBytes]()
                              -> std::pair<bool, QByteArray> {
            QFile oldCopy;
            QFile target;
            if (from < 0 || to < 0
                || !oldCopy.open(from, QIODevice::ReadOnly | QIODevice::Unbuffered,
                    QFileDevice::AutoCloseHandle)
                || !target.open(to, QIODevice::ReadWrite | QIODevice::Unbuffered,
                    QFileDevice::AutoCloseHandle)) {
                return { false, QByteArray() };
            }
            std::atomic<qint64> copied { 0 };
            // Written to the disk while the hash goes on, which takes longer:
            // the flush before the install then finds little left to write.
            QFuture<bool> copy = QtConcurrent::run([&] {
                return plan.copyReused(oldCopy, target, copied) && platform::syncFile(target);
            });
            const QByteArray digest = plan.hashInOrder(oldCopy, target, *hashed);
            return { copy.result(), digest };
        }),
        [this](const std::pair<bool, QByteArray> &result) {
            assemblyProgress.stop();
            assembled(result.first, result.second);
        });
    // Gigabytes take seconds: the bar moves with the bytes put in place.
    assemblyProgress.start();
}

void DeltaTransfer::assembled(bool copied, const QByteArray &digest)
{
    emit progressed();
    // The reused bytes were read twice, once to copy and once to hash: they
    // are the same only while the old copy stayed as it was.
    const bool unchanged = platform::fileStamp(old) == oldStamp;
    old.close();
    if (!copied || digest.isEmpty()) {
        giveUp("Old copy could not be used");
        return;
    }
    if (!unchanged) {
        giveUp("Old copy changed while it was read");
        return;
    }
    verified(digest.toHex());
}

void DeltaTransfer::verified(const QByteArray &digest)
{
    if (QString::fromLatin1(digest) != location.hash) {
        // A saved list that led astray is of no further use.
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
    old.close();
    if (reply && !reply->isFinished()) {
        reply->disconnect(this);
        reply->abort();
    }
    discard();
    finish(Outcome::WholeFileNeeded);
}

qint64 DeltaTransfer::bytesDone() const
{
    return fetched + assembledBytes->load(std::memory_order_relaxed);
}

qint64 DeltaTransfer::bytesTotal() const
{
    // The fetched ranges, then the whole file put together and hashed.
    return toFetch < 0 ? -1 : toFetch + listedSize;
}
