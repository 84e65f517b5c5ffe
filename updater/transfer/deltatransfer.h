#pragma once

#include "updater/transfer/chunkindex.h"
#include "updater/transfer/deltaassembly.h"
#include "updater/transfer/transfer.h"

#include <QFuture>
#include <QPointer>
#include <QTimer>

#include <list>
#include <memory>

// A large file put together from the chunks of an older installed copy that
// it shares, and the rest fetched with range requests, several at once
// (adjacent chunks, and chunks with little between them, in one request). The chunk index comes
// from the server and is trusted no further than the whole file's digest, which the assembled file
// must match before anything is replaced; the old copy's chunks come from its saved chunk list
// while its stamp holds, else from reading it. The assembled file itself is
// hashed, following the copy. Whatever goes wrong (no usable
// index, a server that ignores ranges, an old copy that changed, a file that
// does not match) ends in WholeFileNeeded.
class DeltaTransfer : public Transfer {
    Q_OBJECT

public:
    using Range = DeltaAssembly::Range;

    // listedSize and indexDigest come from the release; oldCopy is an
    // installed file that probably shares most chunks.
    DeltaTransfer(const fileLocation &file, qint64 listedSize, const QString &indexDigest,
        const QString &oldCopy, std::shared_ptr<const StagingArea::Folders> folders);
    ~DeltaTransfer() override;

    void start(HttpClient *client, const TransferWatchdog::Limits &limits) override;
    qint64 bytesDone() const override;
    qint64 bytesTotal() const override;

    // The requests for ranges (in file order): those less than gap bytes
    // apart become one, the bytes between fetched again.
    static QList<Range> requests(const QList<Range> &ranges, qint64 gap);

private:
    // One range request on its way.
    struct RangeFetch {
        Range range;
        QPointer<QNetworkReply> reply;
        qint64 received = 0;
    };

    // cap: the most the body may hold, or -1.
    QNetworkReply *get(const QByteArray &range, qint64 cap);
    void indexReceived();
    // The old copy's saved chunk list when it still holds, else its chunks
    // read anew on a worker.
    void planFrom(const ChunkIndex &wanted);
    void planned(const std::optional<DeltaAssembly> &plan);
    // Copies the reused parts on a worker, into copying.
    void copyReused();
    void fetchRanges();
    void startRange(const Range &range);
    RangeFetch &fetchOf(const QNetworkReply *reply);
    void receiveRange(RangeFetch &fetch);
    void rangeFinished(QNetworkReply *reply);
    // Once the ranges are fetched.
    void assemble();
    void assembled(bool copied, const QByteArray &digest);
    void giveUp(const QString &reason);
    // Ends the index's and every range's request that has not finished, and
    // the copy of the reused parts: their file is of no more use.
    void dropWork();

    qint64 listedSize;
    QString indexDigest;
    QString oldCopy;
    QString oldRelativePath; // empty when it lies outside the install
    QFile old; // held open from its plan to the end of its copy
    bool listSaved = false; // the plan came from the old copy's saved chunk list
    std::optional<ChunkIndex> wantedIndex;
    DeltaAssembly assembly;
    QFuture<bool> copying; // of the reused parts, and their flush
    std::shared_ptr<DeltaAssembly::Front> front = std::make_shared<DeltaAssembly::Front>();
    // Bytes copied and hashed, counted on workers; cancelled stops both.
    std::shared_ptr<Sha256::Progress> work;
    QTimer assemblyProgress;
    HttpClient *client = nullptr;
    TransferWatchdog::Limits limits;
    QPointer<QNetworkReply> reply; // of the chunk index
    QList<Range> ranges;
    qsizetype nextRange = 0;
    std::list<RangeFetch> fetching;
    qint64 fetched = 0;
    qint64 toFetch = -1;
};
