#pragma once

#include "updater/transfer/chunkindex.h"
#include "updater/transfer/transfer.h"

#include <QPointer>

#include <list>

class StagingArea;

// A large file put together from the chunks of an older installed copy that
// it shares, and the rest fetched with range requests, several at once
// (adjacent chunks, and chunks with little between them, in one request).
// The chunk index comes from the server and is trusted no further than the
// whole file's digest, which the assembled file must match before
// anything is replaced. Whatever goes wrong (no usable index, a server that
// ignores ranges, a file that does not match) ends in WholeFileNeeded.
class DeltaTransfer : public Transfer {
    Q_OBJECT

public:
    struct Range {
        qint64 offset;
        qint64 length;
    };

    // listedSize and indexDigest come from the release; oldCopy is an
    // installed file that probably shares most chunks.
    DeltaTransfer(const fileLocation &file, qint64 listedSize, const QString &indexDigest,
        const QString &oldCopy, const StagingArea &staging);
    ~DeltaTransfer() override;

    void start(HttpClient *client, const TransferWatchdog::Limits &limits) override;
    qint64 fetchedBytes() const override;
    qint64 bytesToFetch() const override;

    // Writes the chunks of wanted that oldCopy holds into the file open as
    // the descriptor assembly (which it closes), sized to the file, and
    // returns the byte ranges still to fetch; nothing when either file
    // cannot be used.
    static std::optional<QList<Range>> assemble(
        const ChunkIndex &wanted, const QString &oldCopy, int assembly);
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
    void planned(const std::optional<QList<Range>> &plan);
    void fetchRanges();
    void startRange(const Range &range);
    RangeFetch &fetchOf(const QNetworkReply *reply);
    void receiveRange(RangeFetch &fetch);
    void rangeFinished(QNetworkReply *reply);
    void verified(const QByteArray &digest);
    void giveUp(const QString &reason);

    qint64 listedSize;
    QString indexDigest;
    QString oldCopy;
    HttpClient *client = nullptr;
    TransferWatchdog::Limits limits;
    QPointer<QNetworkReply> reply; // of the chunk index
    QList<Range> ranges;
    qsizetype nextRange = 0;
    std::list<RangeFetch> fetching;
    qint64 fetched = 0;
    qint64 toFetch = -1;
};
