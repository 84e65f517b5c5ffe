#pragma once

#include "filelocation.h"
#include "sha256.h"

#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QSslError>
#include <QString>

#include <memory>

class FileDownload;
class QNetworkAccessManager;
class QTimer;
struct SchemaEntry;

struct FileHashResult {
    QByteArray digest; // raw bytes, not hex
    qint64 size = 0;
    bool ok = false;
};

// The update engine: fetches the release schema, compares the installed files
// with it and installs what differs, one file at a time, retrying failures.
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
    void synchronize(bool quiet);

    QList<fileLocation> collectOutdatedFiles(const QByteArray &schema);
    int checkLocalFile(
        const QString &relativePath, const QString &directory, const QString &hash, int algorithm);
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
    void requestSignature(const QByteArray &schema);
    void signatureRejected();
    void evaluateSchema(const QByteArray &body);
    QList<int> checkLocalFiles(const QList<SchemaEntry> &entries);
    void downloadOutdatedFiles(const QList<fileLocation> &files);
    bool downloadFile(const fileLocation &file);
    void receiveFileData();
    void scheduleRetryNotice();
    void sequenceFailed();
    void armRetry();

    QNetworkAccessManager *networkManager;
    QString schemaUrl;
    QTimer *updateTimer;
    QString installDirectory;
    QByteArray signingKey;

    // A check runs from the schema's arrival to the end of its downloads;
    // a retry that falls due meanwhile waits for it instead of nesting.
    bool checkRunning = false;
    bool retryDeferred = false;
    // Completion is reported only when every outdated file was installed.
    bool everythingInstalled = true;
    // Set when the application quit while the engine waited; it then stops.
    bool stopped = false;
    std::unique_ptr<FileDownload> activeDownload;
    Sha256::Progress *hashProgress = nullptr;
};
