#pragma once

#include "updater/release/sha256.h"
#include "updater/transfer/transfer.h"

#include <QPointer>

#include <memory>

class HttpClient;
class QNetworkReply;

// A whole file from the server. The body is hashed and written in large
// blocks as it arrives; it may never grow past what the release lists. Bytes
// kept from an interrupted attempt (of this or an earlier run) are hashed
// again and the rest is asked for with a range request that only holds while
// the server's file is unchanged. When the release names a chunk index for
// the file, it is fetched beside the body and kept as the file's chunk list.
class FileTransfer : public Transfer {
    Q_OBJECT

public:
    // listedSize: the size the release lists, or -1; sizeLimit: the most
    // this file may grow to when no size is listed (the room its volume has
    // for it), or -1 for no limit.
    // indexDigest: of the file's chunk index, as the release lists it, or empty.
    FileTransfer(const fileLocation &file, qint64 listedSize, const QString &indexDigest,
        qint64 sizeLimit, std::shared_ptr<const StagingArea::Folders> folders);
    ~FileTransfer() override;

    // The file's chunks, already known (from a delta that gave up): kept
    // with the file instead of fetching its index.
    void knowChunks(std::optional<ChunkIndex> known);

    // Asks for the file (or the part still missing).
    void start(HttpClient *client, const TransferWatchdog::Limits &limits) override;
    qint64 bytesDone() const override;
    qint64 bytesTotal() const override;
    bool commit(const OwnFolder &target) override;
    void discard() override;

private:
    void resumeOrRestart();
    void send();
    void noteRangeRefused();
    void readHeaders();
    bool acceptRange(QNetworkReply *reply);
    bool acceptLength(QNetworkReply *reply);
    void receive();
    void drain();
    void replyFinished();
    void requestIndex();
    void indexReceived();
    // The whole file is in; reported once its index, if asked for, is in too.
    void received(const QString &digest);
    void startOver();
    void refuseOverRoom();
    // Refused by default: the host broke the release's rules.
    void refuse(const QString &reason, Outcome outcome = Outcome::Refused);
    void writeResumeNote(QNetworkReply *reply);
    QByteArray resumeValidator() const;

    HttpClient *client = nullptr;
    TransferWatchdog::Limits limits;
    qint64 listedSize;
    qint64 sizeLimit;
    QString resumeName;
    std::shared_ptr<Sha256> hash;
    QPointer<QNetworkReply> reply;
    QString indexDigest;
    QPointer<QNetworkReply> indexReply;
    QString receivedDigest; // of a file whose index is still on its way
    qint64 keptBytes = 0; // from earlier attempts, already hashed
    qint64 fetched = 0;
    qint64 declaredBytes = -1; // Content-Length of a whole-file reply, when no size is listed
    bool headersRead = false;
    bool noteKept = false; // a note lets a later attempt resume these bytes
    bool rangeRefused = false; // the server cannot serve what the kept bytes lack
};
