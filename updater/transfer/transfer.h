#pragma once

#include "common/ownfolder.h"
#include "platform/platform.h"
#include "updater/filelocation.h"
#include "updater/net/transferwatchdog.h"
#include "updater/state/stagingarea.h"
#include "updater/transfer/chunkindex.h"

#include <QFile>
#include <QNetworkReply>
#include <QObject>

#include <memory>

class HttpClient;
class Sha256;

// One outdated file on its way into the staging folder, by whatever means.
// Nothing reaches the install until commit(), after the caller has compared
// the digest of what was received with the one the release lists. The staged
// file is held open from its first byte to the install: the file that was
// hashed is the one installed, and only while it is unchanged.
class Transfer : public QObject {
    Q_OBJECT

public:
    enum class Outcome {
        Pending,
        Received, // the whole file is in the staging folder
        NetworkFailed, // the request failed; kept bytes stay for the next attempt
        Refused, // the host broke the release's rules
        CannotWrite, // the staging folder would not take the bytes
        WholeFileNeeded, // this way cannot produce the file; download it whole
    };

    const fileLocation &file() const;
    // Asks for what is needed; requestSent follows for each request the
    // caller should know about.
    virtual void start(HttpClient *client, const TransferWatchdog::Limits &limits) = 0;

    Outcome outcome() const;
    // How far the file is, for the player to see: bytes kept from earlier
    // attempts, fetched and put in place, of how many (-1: not known yet).
    virtual qint64 bytesDone() const = 0;
    virtual qint64 bytesTotal() const = 0;
    // Lower-case hex SHA-256 of the whole received file.
    QString receivedHash() const;
    // Why the request failed, when the outcome is NetworkFailed.
    QNetworkReply::NetworkError networkError() const;

    // Flushes the file to disk and moves it over the installed one in
    // target, the file's own folder (InstallQueue::targetOf), which was
    // reached without following a link. Refused when the staged file is no
    // longer the one received and hashed (another program swapped or wrote
    // it); it is then discarded, to be fetched again.
    virtual bool commit(const OwnFolder &target);
    // Removes the received bytes: they can never become the listed file.
    virtual void discard();
    // The installed file's stamp after commit(): the verified file's own.
    platform::FileStamp installedStamp() const;
    // A second handle of the received file (nullptr: none), which stays
    // readable after commit(): the file then is the installed one.
    std::shared_ptr<QFile> receivedCopy() const;
    // The chunks of the received file, when this way of fetching it learnt
    // them from an index the release names; kept beside the installed file
    // for its next update. After WholeFileNeeded: the release's index, if it
    // was fetched, for the whole download to keep.
    const std::optional<ChunkIndex> &chunkList() const;

signals:
    void requestSent(QNetworkReply *reply);
    void progressed();
    void finished();

protected:
    // folders: the run's staging and set-aside folders.
    Transfer(const fileLocation &file, std::shared_ptr<const StagingArea::Folders> folders,
        const QString &stagedName);

    // Opens the staged file in the staging folder as a file of the
    // player's, anything else in its place removed first.
    bool openStaged(platform::FileAccess access);
    // Opens the staged file, made or emptied, for writing.
    bool openEmptyStaged();
    QString stagedPath() const;
    // The data folder the file is installed in.
    QString installRoot() const;
    // A Received outcome takes the staged file's stamp: what commit() installs.
    void finish(Outcome result, const QString &digest = QString());
    void finishFailed(QNetworkReply::NetworkError error);
    // A second, unbuffered handle of an open file, for a worker thread to
    // own and use while this one goes on with its own; nullptr when none.
    // The two share their position.
    static std::shared_ptr<QFile> duplicate(const QFile &file, QIODevice::OpenMode mode);
    // Hashes a copy (duplicate()) of the staged file from its start, on any
    // thread; nullptr when it cannot be read.
    static std::shared_ptr<Sha256> hashOfCopy(const std::shared_ptr<QFile> &copy);

    // Asks for the file at url, or for range ("first-last", "first-") of it,
    // only while it is still the one ifRange names, when given.
    static QNetworkReply *sendRequest(HttpClient *client, const QString &url,
        const QByteArray &range, const QByteArray &ifRange, const TransferWatchdog::Limits &limits);
    // The index in bytes when it is the one the release names (by indexDigest)
    // for a file of that size.
    static std::optional<ChunkIndex> releaseIndex(
        const QByteArray &bytes, const QString &indexDigest, qint64 fileSize);
    // Ends a reply still running when its transfer is dropped, telling no one.
    static void dropUnfinished(QNetworkReply *reply);

    struct ContentRange {
        bool valid = false;
        qint64 first = 0;
        qint64 last = 0;
        qint64 total = 0;
    };
    // What a 206 reply says it holds: "bytes first-last/total".
    static ContentRange contentRange(const QNetworkReply *reply);
    const OwnFolder &stagingFolder() const;

    fileLocation location;
    QString stagedName;
    QFile staged;
    std::optional<ChunkIndex> chunks;

private:
    std::shared_ptr<const StagingArea::Folders> folders;
    Outcome result = Outcome::Pending;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString digest;
    platform::FileStamp verifiedStamp;
    platform::FileStamp installedAs;
};
