#pragma once

#include "httpsfetcher.h"
#include "updater/release/schemareader.h"
#include "updater/release/sha256.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class QEventLoop;
class QNetworkReply;

// Checks an upload as installers will meet it: the schema and its signature
// fetched the way an installer fetches them, then every listed file and
// chunk index asked for, with a one-byte range request that tells its size,
// or with --full whole, to compare its digest too.
class UploadCheck : public QObject {
    Q_OBJECT

public:
    struct Options {
        QString schemaUrl;
        QByteArray publicKey; // raw Ed25519 key; empty: the signature is not checked
        bool full = false;
    };

    explicit UploadCheck(Options options);
    ~UploadCheck() override;

    // Prints each problem and a last line; true when there is none.
    bool run();

private:
    // One file or chunk index to ask the host for.
    struct Probe {
        QString path; // below the base URL
        QString url;
        qint64 size = -1; // what the body must hold; -1 when not listed
        QString digest; // lower-case hex the body must have (checked with --full)
        QString indexOf; // for a chunk index: the path of its file
        qint64 fileSize = -1; // for a chunk index: its file's listed size
    };
    struct Running {
        Probe probe;
        QNetworkReply *reply = nullptr;
        std::unique_ptr<Sha256> hash; // when the whole body is asked for
        qint64 received = 0;
        bool overSize = false;
    };

    bool fetchRelease(Schema &release);
    void checkSignature(const QByteArray &schema);
    void checkRelease(const Schema &release);
    void addProbes(const Schema &release);
    void startProbes();
    void start(const Probe &probe);
    void receive(Running &current);
    void finish(Running &finished);
    void judgeRange(const Running &finished, int status);
    void judgeWhole(Running &finished, int status);
    void judgeFailure(const Running &finished, int status);
    void judgeSize(const Probe &probe, qint64 size);
    static qint64 sizeLimit(const Probe &probe);
    static QString what(const Probe &probe);
    void problem(const QString &text);

    Options options;
    HttpsFetcher fetcher;
    QList<Probe> probes;
    qsizetype nextProbe = 0;
    std::vector<std::unique_ptr<Running>> running;
    QStringList problems;
    QStringList notes;
    int files = 0;
    int indexes = 0;
    bool signatureVerified = false;
    bool wholeAnswers = false; // a range request was answered with the whole body
    QEventLoop *loop = nullptr; // while probes run
};
