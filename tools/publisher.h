#pragma once

#include "releasetree.h"
#include "updater/release/sha256.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

// What to publish and where the schema goes.
struct PublishRequest {
    QString baseUrl;
    QString version;
    QString output;
    QString root;
    QString signingKey; // private key file; empty: no signature
    QString expiresIn = QStringLiteral("30"); // days
};

// Hashes a release folder and writes the update schema that lists it. The
// schema is replaced in one step, so a failure leaves an older one intact.
class Publisher {
public:
    explicit Publisher(PublishRequest request);

    // False with error() set when nothing was written.
    bool publish();
    QString error() const;
    // One line about what was written.
    QString summary() const;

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
    bool hashFiles();
    static FileDigest digestOf(const ReleaseFile &file, Sha256::Progress *progress);
    bool writeChunkIndexes();
    QString chunkFolder() const;
    QByteArray schemaDocument() const;
    QJsonArray fileList(const QJsonObject &directory) const;
    bool write(const QString &path, const QByteArray &data);
    bool fail(const QString &message);

    PublishRequest request;
    double versionNumber = 0;
    int expiryDays = 0;
    ReleaseTree tree;
    QList<FileDigest> digests; // in the order of tree.files()
    qint64 totalSize = 0;
    QString message;
    QByteArray privateKeyPem;
};
