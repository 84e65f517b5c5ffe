#include "schemareader.h"

#include "statefolder.h"

#include <QDir>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

SchemaReader::SchemaReader(QString installDirectory)
    : installDirectory(std::move(installDirectory))
{
}

Schema SchemaReader::read(const QByteArray &body) const
{
    Schema schema;
    if (body.isEmpty())
        return schema;
    const QJsonObject document = QJsonDocument::fromJson(body).object();
    schema.hasVersion = true;
    schema.baseUrl = document.value("Baseurl").toString();
    schema.version = document.value("Version").toDouble();
    // Every object-valued member is a directory map; QJsonObject keeps keys sorted.
    for (auto it = document.begin(); it != document.end(); ++it) {
        if (it.value().isObject())
            readDirectoryMap(it.value().toObject(), schema);
    }
    schema.totalSize = byteCount(document.value("Filesize"));
    // Additions that older readers pass over: they are neither objects nor required.
    schema.expires = QDateTime::fromString(document.value("Expires").toString(), Qt::ISODate);
    readFileDetails(document.value("Files").toArray(), schema);
    return schema;
}

void SchemaReader::readFileDetails(const QJsonArray &files, Schema &schema)
{
    QHash<QString, SchemaEntry *> byPath;
    for (SchemaEntry &entry : schema.entries)
        byPath.insert(entry.relativePath, &entry);
    for (const QJsonValue &value : files) {
        const QJsonObject details = value.toObject();
        SchemaEntry *entry = byPath.value(details.value("Path").toString());
        if (!entry)
            continue;
        entry->size = byteCount(details.value("Size"));
        const QString index = details.value("Index").toString();
        if (isDigest(index))
            entry->indexDigest = index;
    }
}

qint64 SchemaReader::byteCount(const QJsonValue &value)
{
    // Whole numbers only, and small enough that a double holds them exactly.
    const double number = value.toDouble(-1);
    constexpr double largest = 9007199254740992.0; // 2^53
    if (!(number >= 0 && number <= largest) || number != double(qint64(number)))
        return -1;
    return qint64(number);
}

bool SchemaReader::isDigest(const QString &text)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    return hex.match(text).hasMatch();
}

void SchemaReader::readDirectoryMap(const QJsonObject &map, Schema &schema) const
{
    for (auto dir = map.begin(); dir != map.end(); ++dir) {
        if (dir.key().isEmpty() || !dir.value().isObject())
            continue;
        const QJsonObject files = dir.value().toObject();
        for (auto file = files.begin(); file != files.end(); ++file) {
            const QString hash = file.value().toString();
            if (file.key().isEmpty() || hash.isEmpty())
                continue;
            addEntry(dir.key(), file.key(), hash, schema);
        }
    }
}

void SchemaReader::addEntry(
    const QString &directory, const QString &fileName, const QString &hash, Schema &schema) const
{
    SchemaEntry entry;
    entry.directory = directory;
    entry.fileName = fileName;
    entry.hash = hash;
    entry.relativePath
        = QString("%1%2%3").arg(directory, directory == QLatin1String("/") ? "" : "/", fileName);
    entry.localPath = QString("%1%2").arg(installDirectory, entry.relativePath);
    entry.localDirectory = QString("%1%2").arg(installDirectory, directory);
    entry.url = QString("%1%2").arg(schema.baseUrl, entry.relativePath);
    if (staysInside(entry))
        schema.entries.append(entry);
    else
        schema.rejectedPaths.append(entry.relativePath);
}

bool SchemaReader::isPlainFileName(const QString &name)
{
    static const QRegularExpression forbidden(R"([/\\:\x00])");
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(forbidden);
}

bool SchemaReader::staysInside(const SchemaEntry &entry) const
{
    if (!isPlainFileName(entry.fileName) || !entry.directory.startsWith('/'))
        return false;
    const QStringList segments = entry.directory.split('/', Qt::SkipEmptyParts);
    for (const QString &segment : segments) {
        if (!isPlainFileName(segment))
            return false;
    }
    // The program's own folder is never part of a release.
    const QString topLevel = segments.isEmpty() ? entry.fileName : segments.first();
    if (topLevel.compare(StateFolder::name(), Qt::CaseInsensitive) == 0)
        return false;
    const QString root = QDir::cleanPath(installDirectory) + '/';
    return QDir::cleanPath(entry.localPath).startsWith(root);
}
