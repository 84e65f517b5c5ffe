#pragma once

#include "platform/platform.h"
#include "updater/filelocation.h"
#include "updater/net/transferwatchdog.h"
#include "updater/release/schemareader.h"
#include "updater/release/sha256.h"
#include "updater/run/backoff.h"

#include <QHash>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QSslError>
#include <QString>

#include <memory>
#include <vector>

class HttpClient;
class Transfer;
class InstallRecord;
class QNetworkAccessManager;
class QTimer;

struct FileHashResult {
    QByteArray digest; // raw bytes, not hex
    qint64 size = 0;
    bool ok = false;
};

// What a check found out about one listed file that it read.
struct FileCheck {
    int result = -1; // as checkLocalFile answers
    platform::FileStamp stamp; // as found before reading
    QByteArray digest; // raw digest of the installed bytes; empty when unknown
    bool recordable = false; // read whole, and unchanged while it was read
};

// What the file's stamp and the install record answered, for every listed
// file: small, as a release may list a hundred thousand.
struct StampCheck {
    qint64 size = 0; // of the installed file
    qint8 result = -1; // as checkLocalFile answers; -1 while it still needs reading
    bool recorded = false; // answered by the install record
};

// The update engine: fetches the release schema, compares the installed files
// with it and installs what differs, retrying failures. Several files are in
// flight at once, but each is verified, installed and reported in the
// schema's order.
class Updater : public QObject {
    Q_OBJECT

public:
    Updater();
    ~Updater() override;

    void setSchemaUrl(QString url);
    bool hasSchemaUrl() const;
    bool setType(int type);
    // The raw Ed25519 public key that must have signed every schema; empty
    // accepts unsigned schemas.
    void setSigningKey(const QByteArray &publicKey);
    // Hashes every installed file, trusting no recorded digest.
    void setVerifyAll(bool verifyAll);
    // How slow a file transfer, and a schema or signature request, may be.
    void setTransferLimits(
        const TransferWatchdog::Limits &files, const TransferWatchdog::Limits &schema);
    void synchronize(bool quiet);

    QList<fileLocation> collectOutdatedFiles(const QByteArray &schema);
    // 0: up to date; 1: to be downloaded; 2: its folder cannot be created;
    // 3: what is installed cannot be read (a folder in its place, say).
    int checkLocalFile(const QString &relativePath, const QString &directory, const QString &hash,
        int algorithm, FileCheck *details = nullptr);
    FileHashResult fileHash(const QString &filePath, int algorithm) const;
    void reportUpToDate();

signals:
    void synchronizeUpdatesProgress(QString status);
    void synchronizeUpdatesCompleted();
    void synchronizeDownloadAndInstallPercentage(int value);
    void synchronizeApplicationVersion(double version);

private slots:
    void replyFinished(QNetworkReply *reply);
    void replySchemaDownloadFinished();
    void replyFileDownloadFinished();
    void replyFileDownloadErrorOccured(QNetworkReply::NetworkError code);
    void httpManagerSslError(QNetworkReply *reply, QList<QSslError> errors);
    void replySchemaDownloadProgress(qlonglong bytesReceived, qlonglong bytesTotal);
    void updateTimerTimeout();

private:
    // One outdated file of the running sequence.
    struct Download {
        fileLocation file;
        SchemaEntry entry;
        std::unique_ptr<Transfer> transfer;
    };

    QNetworkReply *getCapped(const QString &url, qint64 cap);
    void requestSignature(QByteArray schema);
    void signatureRejected();
    void evaluateSchema(QByteArray body);
    bool readRelease(const QByteArray &schema);
    QList<fileLocation> checkRelease();
    bool acceptRelease(const Schema &release) const;
    // The result of checkLocalFile for each entry.
    QList<int> checkLocalFiles(const QList<SchemaEntry> &entries);
    void recordChecks(const QList<SchemaEntry> &entries, const QList<StampCheck> &stamped,
        const QList<qsizetype> &read, const QList<FileCheck> &checks);
    void saveRecord();
    bool enoughSpaceFor(const QList<SchemaEntry> &outdated);
    void downloadOutdatedFiles(const QList<fileLocation> &files);
    void startNextDownloads();
    void startDownload(Download &download);
    QString olderCopyOf(const SchemaEntry &entry) const;
    void showHeadProgress();
    void installFinishedDownloads();
    void install(Download &download);
    void endSequence();
    void endCheck();
    void noteDigestMismatch(const fileLocation &file);
    bool fetchBlocked(const SchemaEntry &entry) const;
    void scheduleRetryNotice();
    void localFailure(const QString &status = QString());
    void armRetry(int delay);

    QNetworkAccessManager *networkManager;
    HttpClient *httpClient;
    QString schemaUrl;
    QTimer *updateTimer;
    QString installDirectory;
    QByteArray signingKey;
    TransferWatchdog::Limits fileLimits;
    TransferWatchdog::Limits schemaLimits;

    // A check runs from the schema's arrival to the end of its downloads;
    // a retry that falls due meanwhile waits for it instead of nesting.
    bool checkRunning = false;
    bool retryDeferred = false;
    // Completion is reported only when every outdated file was installed.
    bool everythingInstalled = true;
    // Set when the application quit while the engine waited; it then stops.
    bool stopped = false;
    Sha256::Progress *hashProgress = nullptr;

    bool verifyAll = false;
    // What earlier checks verified, loaded for each check and saved after it.
    std::shared_ptr<InstallRecord> record;
    int installedFiles = 0; // since the record was last saved
    Schema release; // the release being checked
    bool releaseUsable = true;
    bool checkFailed = false; // a listed file could not be checked or is not to be fetched
    QList<SchemaEntry> outdatedEntries; // alongside what collectOutdatedFiles returns
    std::vector<Download> downloads;
    size_t head = 0; // the next download to install, in schema order
    size_t nextToStart = 0;
    qint64 lastProgressStep = -1;

    Backoff backoff;
    int backoffDelay = 0; // the wait chosen for this check's own failures
    // Files whose download failed its digest, by path and digest, counted
    // until the release changes.
    QHash<QString, int> digestMismatches;
    QByteArray mismatchesRelease;
};
