#pragma once

#include "releasetree.h"
#include "schematimes.h"
#include "updater/release/schemareader.h"
#include "updater/release/sha256.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class ChunkIndex;
class HttpsFetcher;
class ReleaseFolders;

// What to publish and where the schema goes.
struct PublishRequest {
    QString baseUrl;
    QString version;
    QString output;
    QString root;
    QString signingKey; // private key file; empty: no signature
    QString expiresIn = QStringLiteral("30"); // days
    QString previous; // schema file or URL to compare with; empty: the one at output, if any
    bool allVersions = false; // list every version folder, not only the newest
    bool dryRun = false; // work everything out, write nothing
    bool publishAnyway = false; // warn instead of refusing what may lock players out
};

// Hashes a release folder and writes the update schema that lists it. The
// schema is replaced in one step, so a failure leaves an older one intact.
class Publisher {
public:
    explicit Publisher(PublishRequest request);
    ~Publisher();

    // False with error() set when nothing was written.
    bool publish();
    QString error() const;
    // What the release changes, what players fetch, what was written and
    // when it expires.
    QString summary() const;
    // What was published all the same, or looks wrong without being refused.
    const QStringList &warnings() const;

private:
    struct FileDigest {
        QByteArray digest;
        qint64 size = 0;
        QByteArray chunkIndex; // serialized; empty for files below ChunkIndex::indexedFileSize
    };

    bool checkBaseUrl();
    bool checkVersion();
    bool checkExpiry();
    bool loadSigningKey();
    bool readPrevious();
    bool checkFolders(const ReleaseFolders &folders);
    QStringList unlistedFolders(const ReleaseFolders &folders) const;
    bool checkListedFiles();
    bool refuse(const QString &problem);
    bool hashFiles();
    static FileDigest digestOf(const ReleaseFile &file, Sha256::Progress *progress);
    void summarize();
    std::optional<ChunkIndex> olderChunks(const SchemaEntry &older);
    bool writeChunkIndexes();
    QString chunkFolder() const;
    QByteArray schemaDocument() const;
    QJsonArray fileList(const QJsonObject &directory) const;
    QString writtenText() const;
    bool write(const QString &path, const QByteArray &data);
    bool fail(const QString &message);

    PublishRequest request;
    double versionNumber = 0;
    SchemaTimes times;
    ReleaseTree tree;
    QList<FileDigest> digests; // in the order of tree.files()
    qint64 totalSize = 0;
    QString message;
    QStringList warningList;
    QByteArray privateKeyPem;
    std::optional<Schema> previous;
    QString previousName;
    bool previousFromHost = false;
    std::unique_ptr<HttpsFetcher> fetcher; // made when the host is asked
    QByteArray document;
    int newChunkIndexes = 0;
    QString releaseText;
};
