#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QString>

class HttpsTestServer;

// A release as a studio publishes it, for a test server to serve: its files
// below "/release", the schema that lists them and, where a test asks, what
// talvix-publish adds (listed sizes, chunk indexes of large files, an expiry,
// a publication time, a signature).
class ReleaseFixture {
public:
    explicit ReleaseFixture(double version = 1.5);

    ReleaseFixture &add(const QString &relativePath, const QByteArray &content);
    // A file too large to hold in memory; its digest is computed once.
    ReleaseFixture &addFromDisk(const QString &relativePath, const QString &localFile);
    ReleaseFixture &setVersion(double version);
    // The schema's "Baseurl"; by default the serving server's base URL and "/release".
    ReleaseFixture &setBaseUrl(const QString &baseUrl);
    // A "Files" list with each file's size (and chunk index, when indexed).
    ReleaseFixture &listSizes(bool list = true);
    // Chunk indexes of the files of at least this size, served where
    // installers look, and listed.
    ReleaseFixture &indexFilesFrom(qint64 minimumSize);
    // Indexes that lie, for tests of what the program does with one: the
    // index of other content, or one listed with a digest not its own.
    ReleaseFixture &indexAs(const QString &relativePath, const QByteArray &otherContent);
    ReleaseFixture &listIndexDigest(const QString &relativePath, const QString &digest);
    ReleaseFixture &setExpires(const QDateTime &expires);
    // No "Expires" at all, even when signed.
    ReleaseFixture &omitExpiry();
    // Any other top-level member, as it stands ("Filesize", "Published", ...).
    ReleaseFixture &setMember(const QString &key, const QJsonValue &value);
    // Signs the schema with this private key (PEM) as schema.json.sig; the
    // schema expires in 30 days unless told otherwise.
    ReleaseFixture &signWith(const QByteArray &privateKeyPem);

    QByteArray schema(const QString &serverBaseUrl) const;
    // Serves the files and chunk indexes, then the schema and its signature.
    void publishOn(HttpsTestServer &server) const;
    void publishFilesOn(HttpsTestServer &server) const;
    void publishSchemaOn(HttpsTestServer &server) const;

    const QMap<QString, QByteArray> &files() const;
    static QString digest(const QByteArray &data);

private:
    struct Listed {
        QString digest;
        qint64 size = 0;
        QString localFile; // empty: the content is held in memory
    };

    QByteArray chunkIndexOf(const QString &relativePath) const;

    double version;
    QString baseUrl;
    bool sizesListed = false;
    bool expiryOmitted = false;
    qint64 indexedFrom = -1;
    QJsonObject members;
    QByteArray signingKey;
    QMap<QString, QByteArray> contents;
    QMap<QString, Listed> listed;
    QMap<QString, QByteArray> indexedAs;
    QMap<QString, QString> indexDigests;
};
