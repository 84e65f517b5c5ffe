/*
 * Turns a release's JSON text into a flat list of files, each with its hash, install path and base
 * URL, and checks every path it builds against the install directory. read() works in a fixed
 * order: the base URL first, since each entry copies it, then the directory maps, and last the
 * per-file details, which are matched to entries already made. Paths that fail the checks are kept
 * in a list of their own, apart from the entries.
 */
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
    schema.entries.reserve(countFiles(document));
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

// An upper bound for reserving space: names that are later skipped or rejected count too. Members
// that are not objects convert to empty ones and add nothing.
qsizetype SchemaReader::countFiles(const QJsonObject &document)
{
    qsizetype count = 0;
    for (auto map = document.begin(); map != document.end(); ++map) {
        const QJsonObject directories = map.value().toObject();
        for (auto files = directories.begin(); files != directories.end(); ++files)
            count += files.value().toObject().size();
    }
    return count;
}

void SchemaReader::readFileDetails(const QJsonArray &files, Schema &schema)
{
    // The publisher lists the details in the order of the entries; a list in
    // another order still works, through an index made when first needed.
    QHash<QString, SchemaEntry *> byPath;
    // Moves on only when a path matches in order. With entries A, B, C and details B, A, C, B is
    // found through the index, A matches position 0, and C, compared with B, goes through the
    // index again.
    qsizetype next = 0;
    for (const QJsonValue &value : files) {
        const QJsonObject details = value.toObject();
        const QString path = details.value("Path").toString();
        SchemaEntry *entry = nullptr;
        if (next < schema.entries.size() && schema.entries.at(next).relativePath == path) {
            entry = &schema.entries[next++];
        } else {
            // The pointers hold only while schema.entries is not resized, so nothing may be
            // appended during this loop. A path without an entry, such as a rejected one, yields
            // nullptr and is passed over.
            if (byPath.isEmpty()) {
                for (SchemaEntry &listed : schema.entries)
                    byPath.insert(listed.relativePath, &listed);
            }
            entry = byPath.value(path);
        }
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
    // The range is tested before the cast, because converting a double beyond qint64's range is
    // undefined. The negated form also turns away NaN. 1.5 is cast to 1, differs, and gives -1.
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
        const QString directory = dir.key();
        const bool inside = directoryStaysInside(directory);
        const QJsonObject files = dir.value().toObject();
        for (auto file = files.begin(); file != files.end(); ++file) {
            const QString hash = file.value().toString();
            // A hash that is not a string reads as empty, so such a file appears neither among the
            // entries nor among the rejected paths.
            if (file.key().isEmpty() || hash.isEmpty())
                continue;
            addEntry(directory, file.key(), hash, inside, schema);
        }
    }
}

void SchemaReader::addEntry(const QString &directory, const QString &fileName, const QString &hash,
    bool directoryInside, Schema &schema) const
{
    SchemaEntry entry;
    entry.directory = directory;
    entry.fileName = fileName;
    entry.hash = hash;
    // Plain concatenation: a "%" in a name is copied as it is.
    entry.relativePath
        = directory == QLatin1String("/") ? directory + fileName : directory + '/' + fileName;
    entry.installDirectory = installDirectory;
    entry.baseUrl = schema.baseUrl;
    // The program's own folder is never part of a release.
    const bool ownFolder = directory == QLatin1String("/")
        && fileName.compare(StateFolder::name(), Qt::CaseInsensitive) == 0;
    if (directoryInside && isPlainFileName(fileName) && !ownFolder)
        schema.entries.append(entry);
    else
        schema.rejectedPaths.append(entry.relativePath);
}

bool SchemaReader::isPlainFileName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name) {
        // A separator would let one name reach into another folder. Backslash and colon count as
        // well, since Windows gives both a meaning in paths.
        if (c == '/' || c == '\\' || c == ':' || c.isNull())
            return false;
    }
    return true;
}

bool SchemaReader::directoryStaysInside(const QString &directory) const
{
    if (!directory.startsWith('/'))
        return false;
    const QStringList segments = directory.split('/', Qt::SkipEmptyParts);
    for (const QString &segment : segments) {
        if (!isPlainFileName(segment))
            return false;
    }
    // Only the first segment is compared, so a folder of that name deeper down is allowed. The
    // directory "/" has no segments and passes.
    if (!segments.isEmpty()
        && segments.first().compare(StateFolder::name(), Qt::CaseInsensitive) == 0)
        return false;
    // With every segment plain, no file name can lead out of the folder either.
    const QString root = QDir::cleanPath(installDirectory) + '/';
    // The slash ending both sides makes the match stop at a folder boundary: for /opt/game,
    // "/data" gives /opt/game/data/ and "/" gives /opt/game/, which both match, while /opt/game2/
    // would not.
    return (QDir::cleanPath(installDirectory + directory) + '/').startsWith(root);
}
