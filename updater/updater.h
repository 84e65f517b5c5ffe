#pragma once

#include "updater/filelocation.h"
#include "updater/net/transferwatchdog.h"
#include "updater/release/schemareader.h"
#include "updater/run/localcheck.h"
#include "updater/run/retrypolicy.h"
#include "updater/run/runreport.h"

#include <QElapsedTimer>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QSslError>
#include <QString>

#include <memory>
#include <optional>

class HttpClient;
class InstallQueue;
class QNetworkAccessManager;
class QTimer;
class ReleaseFetch;

struct FileHashResult {
    QByteArray digest; // raw bytes, not hex
    qint64 size = 0;
    bool ok = false;
};

// The update engine: fetches the release schema, compares the installed files
// with it and installs what differs, retrying failures. A run goes from the
// schema request to one typed end (endRun): ReleaseFetch fetches and accepts
// the release, LocalCheck compares it with the disk, InstallQueue installs
// what differs, and RetryPolicy times the next check when the run did not
// complete. This class ties them together and speaks for them through its
// four signals.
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
    // The waits before a check follows a failed one.
    void setRetryIntervals(const RetryPolicy::Intervals &intervals);
    // After this many seconds without a completed run (0: never), a run that
    // fails for a reason outside the player's disk ends the attempt with
    // synchronizeOfflineStart, if a completed run started the client before
    // and the newest installed client is as it was verified.
    void setOfflineStart(int seconds);
    void synchronize(bool quiet);

    QList<fileLocation> collectOutdatedFiles(const QByteArray &schema);
    // A LocalCheck::Result.
    int checkLocalFile(const QString &relativePath, const QString &directory, const QString &hash,
        int algorithm, FileCheck *details = nullptr);
    FileHashResult fileHash(const QString &filePath, int algorithm) const;
    void reportUpToDate();

signals:
    void synchronizeUpdatesProgress(QString status);
    void synchronizeUpdatesCompleted();
    void synchronizeDownloadAndInstallPercentage(int value);
    void synchronizeApplicationVersion(double version);
    // The installed client may start without the update; reason says why
    // there is none. No further check follows.
    void synchronizeOfflineStart(QString reason);

private slots:
    void replyFinished(QNetworkReply *reply);
    void replySchemaDownloadFinished();
    void replyFileDownloadFinished();
    void replyFileDownloadErrorOccured(QNetworkReply::NetworkError code);
    void httpManagerSslError(QNetworkReply *reply, QList<QSslError> errors);
    void replySchemaDownloadProgress(qlonglong bytesReceived, qlonglong bytesTotal);
    void updateTimerTimeout();

private:
    void connectParts();
    void watchFileReply(QNetworkReply *reply, const fileLocation &file);
    void evaluateSchema(QByteArray body);
    bool readRelease(const QByteArray &schema);
    QList<SchemaEntry> checkRelease();
    bool refuseUnsafePaths();
    bool enoughSpaceFor(const QList<SchemaEntry> &outdated);
    // The most a file whose size the release does not list may grow to.
    void logRunHeader() const;
    qint64 roomForUnlistedSizes() const;
    // A failure the program noticed itself; status stays on the status line
    // until the next check starts.
    void fail(RunOutcome retry, FailureCause cause, const QString &status);
    void reportConnectionIssue(QNetworkReply::NetworkError code);
    void endRun();
    bool offlineStartDue(const RunReport &report) const;
    void startOffline(FailureCause cause);
    bool newestClientVerified() const;
    void scheduleRetryNotice();

    QNetworkAccessManager *networkManager;
    QString schemaUrl;
    QTimer *updateTimer;
    QString installDirectory;
    HttpClient *httpClient;
    ReleaseFetch *releaseFetch;
    InstallQueue *installQueue;
    RetryPolicy retryPolicy;
    bool verifyAll = false;
    QString lastStatus; // what the status line shows
    int offlineStartSeconds = 0;
    QElapsedTimer attempt; // since the first check of this start

    // The run in progress, from the schema request to endRun.
    std::optional<RunReport> run;
    Schema release; // the release being checked
    QList<SchemaEntry> outdatedEntries; // alongside what collectOutdatedFiles returns
    std::unique_ptr<LocalCheck> localCheck;
};
