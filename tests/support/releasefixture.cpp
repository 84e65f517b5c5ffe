/*
 * Builds a release in memory, step by step through chained setters, and puts it on a test server.
 * add() and addFromDisk() record each file's digest and size in one list, from which schema()
 * makes the JSON document and publishFilesOn() the served files. Both ask chunkIndexOf() for a
 * file's index, so what is listed and what is served come from the same rules. The document is
 * made anew at each call from the current settings, so changes after publishing need another
 * publishOn().
 */
#include "releasefixture.h"

#include "httpstestserver.h"
#include "updater/release/ed25519.h"
#include "updater/release/sha256.h"
#include "updater/transfer/chunkindex.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryFile>

ReleaseFixture::ReleaseFixture(double version)
    : version(version)
{
}

ReleaseFixture &ReleaseFixture::add(const QString &relativePath, const QByteArray &content)
{
    contents.insert(relativePath, content);
    listed.insert(relativePath, { digest(content), content.size(), QString() });
    return *this;
}

ReleaseFixture &ReleaseFixture::addFromDisk(const QString &relativePath, const QString &localFile)
{
    qint64 size = 0;
    const QByteArray raw = Sha256::hashFile(localFile, &size);
    listed.insert(relativePath, { QString::fromLatin1(raw.toHex()), size, localFile });
    return *this;
}

ReleaseFixture &ReleaseFixture::setVersion(double number)
{
    version = number;
    return *this;
}

ReleaseFixture &ReleaseFixture::setBaseUrl(const QString &url)
{
    baseUrl = url;
    return *this;
}

ReleaseFixture &ReleaseFixture::listSizes(bool list)
{
    sizesListed = list;
    return *this;
}

ReleaseFixture &ReleaseFixture::indexFilesFrom(qint64 minimumSize)
{
    indexedFrom = minimumSize;
    // Index digests are written into the entries of the "Files" list, which is left out unless
    // sizes are listed.
    return listSizes();
}

ReleaseFixture &ReleaseFixture::indexAs(const QString &relativePath, const QByteArray &otherContent)
{
    indexedAs.insert(relativePath, otherContent);
    return *this;
}

ReleaseFixture &ReleaseFixture::listIndexDigest(const QString &relativePath, const QString &digest)
{
    indexDigests.insert(relativePath, digest);
    return *this;
}

ReleaseFixture &ReleaseFixture::setExpires(const QDateTime &expires)
{
    return setMember("Expires", expires.toUTC().toString(Qt::ISODate));
}

ReleaseFixture &ReleaseFixture::omitExpiry()
{
    expiryOmitted = true;
    return *this;
}

ReleaseFixture &ReleaseFixture::setMember(const QString &key, const QJsonValue &value)
{
    members.insert(key, value);
    return *this;
}

ReleaseFixture &ReleaseFixture::signWith(const QByteArray &privateKeyPem)
{
    signingKey = privateKeyPem;
    return *this;
}

const QMap<QString, QByteArray> &ReleaseFixture::files() const
{
    return contents;
}

QString ReleaseFixture::digest(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

QByteArray ReleaseFixture::chunkIndexOf(const QString &relativePath) const
{
    const Listed &file = listed.value(relativePath);
    // indexedFrom is -1 until a test asks for indexes. The size compared is that of the listed
    // file, even when indexAs() supplies other content.
    if (indexedFrom < 0 || file.size < indexedFrom)
        return {};
    QString local = file.localFile;
    QTemporaryFile copy;
    // ChunkIndex reads from a file, so content held in memory, or the content to be indexed
    // instead, goes through a temporary copy.
    if (local.isEmpty() || indexedAs.contains(relativePath)) {
        if (!copy.open())
            return {};
        copy.write(indexedAs.value(relativePath, contents.value(relativePath)));
        // Closing writes out what is buffered; the file itself stays on disk until copy goes out
        // of scope, after the index is made.
        copy.close();
        local = copy.fileName();
    }
    bool ok = false;
    const QByteArray index = ChunkIndex::ofFile(local, &ok).serialize();
    return ok ? index : QByteArray();
}

QByteArray ReleaseFixture::schema(const QString &serverBaseUrl) const
{
    QJsonObject directories;
    QJsonArray details;
    for (auto it = listed.cbegin(); it != listed.cend(); ++it) {
        // "/data/a.pak" splits into "/data" and "a.pak". For "/a.txt" the slash is at 0 and the
        // directory is "/", not an empty name.
        const int slash = int(it.key().lastIndexOf('/'));
        const QString directory = slash == 0 ? "/" : it.key().left(slash);
        // toObject() gives a copy, so the extended object must be inserted again below.
        QJsonObject names = directories.value(directory).toObject();
        names.insert(it.key().mid(slash + 1), it->digest);
        directories.insert(directory, names);
        QJsonObject detail { { "Path", it.key() }, { "Size", it->size } };
        if (const QByteArray index = chunkIndexOf(it.key()); !index.isEmpty())
            detail.insert("Index", indexDigests.value(it.key(), digest(index)));
        details.append(detail);
    }
    // The free members come first, so the fixture's own entries below replace those of the same
    // name, except an "Expires" that a test has set.
    QJsonObject document = members;
    // Installers with a key refuse a signed schema that names no expiry.
    if (!signingKey.isEmpty() && !expiryOmitted && !document.contains("Expires"))
        document.insert(
            "Expires", QDateTime::currentDateTimeUtc().addDays(30).toString(Qt::ISODate));
    document.insert("Directory", directories);
    document.insert("Version", version);
    document.insert("Baseurl", baseUrl.isNull() ? serverBaseUrl + "/release" : baseUrl);
    if (sizesListed)
        document.insert("Files", details);
    return QJsonDocument(document).toJson();
}

void ReleaseFixture::publishOn(HttpsTestServer &server) const
{
    publishFilesOn(server);
    publishSchemaOn(server);
}

void ReleaseFixture::publishFilesOn(HttpsTestServer &server) const
{
    for (auto it = listed.cbegin(); it != listed.cend(); ++it) {
        if (it->localFile.isEmpty())
            server.addFile("/release" + it.key(), contents.value(it.key()));
        else
            server.addFileFromDisk("/release" + it.key(), it->localFile);
        // The index is served under a path made from the digest of the file it describes, not from
        // its own.
        if (const QByteArray index = chunkIndexOf(it.key()); !index.isEmpty())
            server.addFile("/release" + ChunkIndex::relativePath(it->digest), index);
    }
}

void ReleaseFixture::publishSchemaOn(HttpsTestServer &server) const
{
    // Made once and used twice: the signature must cover the very bytes served, and a second call
    // could carry a later default expiry.
    const QByteArray document = schema(server.baseUrl());
    server.addFile("/schema.json", document);
    if (!signingKey.isEmpty())
        server.addFile("/schema.json.sig", Ed25519::sign(document, signingKey).toBase64() + "\n");
}
