#pragma once

#include "updater/filelocation.h"
#include "updater/net/transferwatchdog.h"

#include <QFile>
#include <QNetworkReply>
#include <QObject>

class HttpClient;

// One outdated file on its way into the staging folder, by whatever means.
// Nothing reaches the install until commit(), after the caller has compared
// the digest of what was received with the one the release lists.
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
    // Bytes fetched over the network by this attempt, and how many it expects.
    virtual qint64 fetchedBytes() const = 0;
    virtual qint64 bytesToFetch() const = 0;
    // Lower-case hex SHA-256 of the whole received file.
    QString receivedHash() const;
    // Why the request failed, when the outcome is NetworkFailed.
    QNetworkReply::NetworkError networkError() const;

    // Flushes the file to disk and moves it over the installed one.
    virtual bool commit();
    // Removes the received bytes: they can never become the listed file.
    virtual void discard();

signals:
    void requestSent(QNetworkReply *reply);
    void progressed();
    void finished();

protected:
    Transfer(const fileLocation &file, const QString &stagedPath, const QString &asideFolder);

    void finish(Outcome result, const QString &digest = QString());
    void finishFailed(QNetworkReply::NetworkError error);

    // Asks for the file at url, or for range ("first-last", "first-") of it,
    // only while it is still the one ifRange names, when given.
    static QNetworkReply *sendRequest(HttpClient *client, const QString &url,
        const QByteArray &range, const QByteArray &ifRange, const TransferWatchdog::Limits &limits);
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

    fileLocation location;
    QFile staged;

private:
    QString asideFolder;
    Outcome result = Outcome::Pending;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString digest;
};
