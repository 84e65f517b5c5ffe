#pragma once

#include "releasetree.h"

#include <QByteArray>
#include <QList>
#include <QString>

// What to publish and where the schema goes.
struct PublishRequest {
    QString baseUrl;
    QString version;
    QString output;
    QString root;
    QString signingKey; // private key file; empty: no signature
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
    };

    bool checkBaseUrl();
    bool checkVersion();
    bool loadSigningKey();
    bool hashFiles();
    QByteArray schemaDocument() const;
    bool write(const QString &path, const QByteArray &data);
    bool fail(const QString &message);

    PublishRequest request;
    double versionNumber = 0;
    ReleaseTree tree;
    QList<FileDigest> digests; // in the order of tree.files()
    qint64 totalSize = 0;
    QString message;
    QByteArray privateKeyPem;
};
