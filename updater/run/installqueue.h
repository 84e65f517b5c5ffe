#pragma once

#include "updater/filelocation.h"
#include "updater/net/transferwatchdog.h"
#include "updater/release/schemareader.h"
#include "updater/run/runoutcome.h"
#include "updater/state/stagingarea.h"
#include "updater/transfer/copytransfer.h"

#include <QHash>
#include <QNetworkReply>
#include <QObject>

#include <memory>
#include <optional>
#include <vector>

class HttpClient;
class InstallRecord;
class Transfer;

// The outdated files of one run on their way in: many in flight at once (a
// line's round trips, not its bytes, bound a run of small files), each whole,
// pieced together from an older copy (DeltaTransfer) or, when another file of
// the run has the same bytes, copied from that one's download (CopyTransfer);
// but each verified, installed and reported strictly in list order. A file
// whose download fails its digest again and again waits for a new release.
class InstallQueue : public QObject {
    Q_OBJECT

public:
    explicit InstallQueue(HttpClient *client, QObject *parent = nullptr);
    ~InstallQueue() override;

    void setLimits(const TransferWatchdog::Limits &limits);
    // Forgets the digest failures of the release before, if this is another.
    void setRelease(const QByteArray &releaseId);
    // Whether entry failed its digest too often to be fetched again in this release.
    bool blocked(const SchemaEntry &entry) const;

    // Fetches and installs outdated (not empty), telling record what it
    // installed; finished follows the last file. sizeLimit caps a file
    // whose size is not listed (-1: none).
    void start(const QString &installDirectory, const QList<SchemaEntry> &outdated,
        qint64 sizeLimit, InstallRecord *record);

signals:
    // A request for file's bytes is on its way.
    void requestSent(QNetworkReply *reply, const fileLocation &file);
    void statusChanged(const QString &status);
    // Of the file being installed: bytes kept, fetched and put in place so
    // far, of how many (-1: unknown).
    void progressed(qint64 received, qint64 total);
    void fileInstalled();
    // A file was not installed for a reason the program noticed itself;
    // status tells the player why.
    void fileFailed(FailureCause cause, const QString &status);
    // A file's request failed: reported when its turn comes, in list order,
    // so that the status line never runs ahead of the install.
    void fileUnreachable(QNetworkReply::NetworkError code);
    void finished();

private:
    struct Download {
        fileLocation file;
        SchemaEntry entry;
        std::unique_ptr<Transfer> transfer; // none yet, or no more once installed
        bool copy = false;
    };

    void startNextDownloads();
    // Starts the download at index unless the same bytes are on their way
    // for another file and cannot be copied yet.
    void tryStart(size_t index);
    bool fetchedForAnother(size_t index) const;
    // knownChunks: the file's chunk list, from a delta that gave up.
    void startDownload(Download &download, std::optional<ChunkIndex> knownChunks = {});
    void startCopy(Download &download, std::shared_ptr<CopyTransfer::Source> source);
    void watch(Download &download);
    // Keeps the received file of download for the files still to start with its bytes.
    void keepForCopies(const Download &download);
    QString olderCopyOf(const SchemaEntry &entry) const;
    void showHeadProgress();
    void installFinishedDownloads();
    void install(Download &download);
    // The folder of the file, opened without following a link.
    const OwnFolder &targetOf(const fileLocation &file);
    // Saves the installed file's chunk list for its next update, when the
    // transfer learnt it.
    void keepChunkList(const Transfer &transfer);
    void noteDigestMismatch(const fileLocation &file);

    HttpClient *client;
    TransferWatchdog::Limits limits;
    QString installDirectory;
    qint64 sizeLimit = -1;
    InstallRecord *record = nullptr;
    std::shared_ptr<const StagingArea::Folders> folders; // of this run
    OwnFolder target; // the folder the last file went into, in this run
    std::vector<Download> downloads;
    size_t head = 0; // the next download to install
    size_t nextToStart = 0; // those before it were started, or wait for their bytes
    // The files not yet started, by digest, and the received files kept to copy.
    QHash<QString, int> unstarted;
    QHash<QString, std::shared_ptr<CopyTransfer::Source>> sources;
    int copies = 0;
    qint64 lastProgressStep = -1;
    // Files whose download failed its digest, by path and digest, counted
    // until the release changes.
    QHash<QString, int> digestMismatches;
    QByteArray mismatchesRelease;
};
