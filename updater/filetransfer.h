#pragma once

#include "filelocation.h"
#include "sha256.h"
#include "transferwatchdog.h"

#include <QFile>
#include <QObject>
#include <QPointer>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class StagingArea;

// One file's way from the server into the staging folder. The body is hashed
// and written in large blocks as it arrives; it may never grow past what the
// release lists. Bytes kept from an interrupted attempt (of this or an earlier
// run) are hashed again and the rest is asked for with a range request that
// only holds while the server's file is unchanged. Nothing reaches the
// install until commit(), after the caller has compared the digest.
class FileTransfer : public QObject {
    Q_OBJECT

public:
    enum class Outcome {
        Pending,
        Received, // every byte is in the staging folder
        NetworkFailed, // the request failed; kept bytes stay for the next attempt
        Refused, // the host broke the release's rules; see failureReason()
    };

    // listedSize: the size the release lists, or -1; sizeLimit: the most
    // this file may grow to when no size is listed, or -1 for no limit.
    FileTransfer(
        const fileLocation &file, qint64 listedSize, qint64 sizeLimit, const StagingArea &staging);
    ~FileTransfer() override;

    const fileLocation &file() const;
    // Asks for the file (or the part still missing); requestSent follows.
    void start(QNetworkAccessManager *manager, const TransferWatchdog::Limits &limits);

    Outcome outcome() const;
    QString failureReason() const;
    // Bytes fetched over the network by this attempt, and how many it expects.
    qint64 fetchedBytes() const;
    qint64 bytesToFetch() const;
    // Lower-case hex SHA-256 of the whole received file.
    QString receivedHash() const;

    // Flushes the file to disk and moves it over the installed one.
    bool commit();
    // Removes the received bytes: they can never become the listed file.
    void discard();

signals:
    void requestSent(QNetworkReply *reply);
    void progressed();
    void finished();

private:
    void resumeOrRestart(QNetworkAccessManager *manager, const TransferWatchdog::Limits &limits);
    void send(QNetworkAccessManager *manager, const TransferWatchdog::Limits &limits);
    void readHeaders();
    bool acceptRange(QNetworkReply *reply);
    bool acceptLength(QNetworkReply *reply);
    void receive();
    void drain();
    void replyFinished();
    void startOver();
    void refuse(const QString &reason);
    void finish(Outcome result);
    void writeResumeNote(QNetworkReply *reply) const;
    QByteArray resumeValidator() const;

    fileLocation location;
    qint64 listedSize;
    qint64 sizeLimit;
    QString partPath;
    QString resumePath;
    QString asideFolder;
    QFile part;
    std::shared_ptr<Sha256> hash;
    QPointer<QNetworkReply> reply;
    qint64 keptBytes = 0; // from earlier attempts, already hashed
    qint64 fetched = 0;
    qint64 declaredBytes = -1; // Content-Length of a whole-file reply, when no size is listed
    bool headersRead = false;
    Outcome result = Outcome::Pending;
    QString reason;
    QString digest;
};
