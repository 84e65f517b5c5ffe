/*
 * Turns the JSON of a release schema into a list of entries, a list of refused paths and a few
 * values for the whole release. read() tries readInPlace(), which walks the text with JsonCursor,
 * and falls back to readDocument(), which uses QJsonDocument; a change to the rules of one has to
 * be matched in the other. Both pass names through addDirectory() and addEntry(), where paths are
 * checked, and then hand the file details to a DetailTarget. The order matters: base address
 * first, then directories, then details.
 */
#include "updater/release/schemareader.h"

#include "common/statefolder.h"
#include "updater/release/jsoncursor.h"

#include <QDir>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <utility>

SchemaReader::SchemaReader(QString installDirectory)
    : installDirectory(std::move(installDirectory))
{
}

namespace {

// Notes where a value starts instead of keeping it, so that it can be read later by a new cursor
// set to that position.
struct Member {
    QString key;
    qsizetype position; // of its value
    JsonCursor::Kind kind;
};

// Below U+D800, QJsonObject orders keys as QString does; above it, its order
// is its own, so such keys are left to it.
bool orderedAsQString(const QString &key)
{
    return std::all_of(key.cbegin(), key.cend(), [](QChar c) { return c.unicode() < 0xD800; });
}

// Sorted as QJsonObject keeps its keys; a repeated key is left to
// QJsonDocument, which settles it its own way.
template<typename T> bool sortUnique(QList<T> &members, QString T::*key)
{
    if (!std::all_of(members.cbegin(), members.cend(),
            [key](const T &member) { return orderedAsQString(member.*key); }))
        return false;
    const auto less = [key](const T &a, const T &b) { return a.*key < b.*key; };
    // The publisher writes keys in this order already.
    if (!std::is_sorted(members.begin(), members.end(), less))
        std::sort(members.begin(), members.end(), less);
    return std::adjacent_find(members.begin(), members.end(), [key](const T &a, const T &b) {
        return a.*key == b.*key;
    }) == members.end();
}

bool readMembers(JsonCursor &cursor, QList<Member> &members)
{
    return cursor.readObject([&](const QString &key) {
        // The position is taken before peek() skips whitespace, so it may lie ahead of the value;
        // a new cursor skips the same whitespace. skipValue() checks the value in full here,
        // before anyone goes back to it.
        members.append({ key, cursor.position(), cursor.peek() });
        return cursor.skipValue();
    }) && sortUnique(members, &Member::key);
}

// A value of another kind gives an empty string, as toString() does in readDocument().
QString stringAt(QByteArrayView body, const Member &member)
{
    QString value;
    if (member.kind == JsonCursor::Kind::String)
        JsonCursor(body, member.position).readString(value);
    return value;
}

double numberAt(QByteArrayView body, const Member &member, double otherwise)
{
    double value = otherwise;
    if (member.kind == JsonCursor::Kind::Number)
        JsonCursor(body, member.position).readNumber(value);
    return value;
}

uint codeOf(QLatin1Char c)
{
    return c.unicode();
}

uint codeOf(QChar c)
{
    return c.unicode();
}

// A table: a hundred thousand digests are decoded at every check.
constexpr std::array<signed char, 256> lowerHexValues = [] {
    std::array<signed char, 256> values {};
    for (signed char &value : values)
        value = -1;
    for (int c = '0'; c <= '9'; ++c)
        values[c] = static_cast<signed char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c)
        values[c] = static_cast<signed char>(c - 'a' + 10);
    return values;
}();

// The range test comes first because a QChar can hold a code far beyond the 256 places of the
// table.
int lowerHexValue(uint c)
{
    return c < lowerHexValues.size() ? lowerHexValues[c] : -1;
}

// 64 lower-case hexadecimal digits into their 32 bytes.
template<typename Text> bool decodeDigest(const Text &text, std::array<char, 32> &digest)
{
    if (text.size() != 2 * qsizetype(digest.size()))
        return false;
    for (qsizetype i = 0; i < qsizetype(digest.size()); ++i) {
        const int high = lowerHexValue(codeOf(text[2 * i]));
        const int low = lowerHexValue(codeOf(text[2 * i + 1]));
        // -1 has every bit set, so the OR is negative if either digit is bad. For the pair a3 the
        // values are 10 and 3, and the byte becomes 10 << 4 | 3 = 163.
        if ((high | low) < 0)
            return false;
        digest[i] = char(high << 4 | low);
    }
    return true;
}

} // namespace

QString SchemaEntry::hash() const
{
    // otherHash decides which form counts: only when it is empty does digest speak for the entry.
    if (!otherHash.isEmpty())
        return otherHash;
    return QString::fromLatin1(QByteArray::fromRawData(digest.data(), digest.size()).toHex());
}

bool SchemaEntry::hasDigest(QByteArrayView raw) const
{
    return otherHash.isEmpty() && raw == QByteArrayView(digest.data(), digest.size());
}

template<typename Text> void SchemaReader::FileMember::setHash(const Text &text)
{
    // Text that is not 64 lower-case digits, upper-case hexadecimal included, is kept as written
    // in otherHash. Empty text leaves both forms unset, and addDirectory() then passes the file
    // over.
    listsDigest = decodeDigest(text, digest);
    otherHash = listsDigest ? QString() : QString(text);
}

// The publisher lists the file details in the order of the entries; a list in
// another order still works, through an index made when first needed.
struct SchemaReader::DetailTarget {
    explicit DetailTarget(QList<SchemaEntry> &entries)
        : entries(entries)
    {
    }

    QList<SchemaEntry> &entries;
    // Holds pointers into entries, so no entry may be added once it is filled. Both readers
    // therefore make their DetailTarget after the last directory has been read.
    QHash<QString, SchemaEntry *> byPath;
    qsizetype next = 0;

    void apply(const QString &path, double size, const QString &index)
    {
        SchemaEntry *entry = nullptr;
        // next moves only on a match, so an unknown path does not upset the rest: with entries a
        // and b and details a, x, b, the x finds nothing in the index and b still matches in turn.
        if (next < entries.size() && entries.at(next).relativePath == path) {
            entry = &entries[next++];
        } else {
            if (byPath.isEmpty()) {
                // If two entries share a path, the later one replaces the earlier in the index.
                for (SchemaEntry &listed : entries)
                    byPath.insert(listed.relativePath, &listed);
            }
            entry = byPath.value(path);
        }
        if (!entry)
            return;
        entry->size = byteCount(size);
        if (isDigest(index))
            entry->indexDigest = index;
    }
};

Schema SchemaReader::read(const QByteArray &body) const
{
    Schema schema;
    if (body.isEmpty())
        return schema;
    // A schema as the publisher writes it is read in one pass, without a
    // document; anything else is read exactly as QJsonDocument reads it.
    if (!readInPlace(body, schema)) {
        // A read in place that failed halfway may have left entries behind, so the second reader
        // starts from an empty schema.
        schema = Schema();
        readDocument(QJsonDocument::fromJson(body).object(), schema);
    }
    schema.hasVersion = true;
    return schema;
}

bool SchemaReader::readInPlace(QByteArrayView body, Schema &schema) const
{
    JsonCursor cursor(body);
    QList<Member> members;
    // This pass covers the whole text before anything is stored: it must be one object with
    // nothing after it. The reads below go back only to positions noted here.
    if (cursor.peek() != JsonCursor::Kind::Object || !readMembers(cursor, members)
        || !cursor.atEnd())
        return false;
    const auto find = [&](QLatin1String key) {
        // A missing key looks like a value of kind Other, so absent values and values of the wrong
        // kind end in the same defaults.
        static const Member none { {}, 0, JsonCursor::Kind::Other };
        const auto it = std::find_if(
            members.cbegin(), members.cend(), [&](const Member &m) { return m.key == key; });
        return it == members.cend() ? none : *it;
    };
    // Must be set before the loop below, since addEntry() copies it into each entry.
    schema.baseUrl = stringAt(body, find(QLatin1String("Baseurl")));
    schema.version = numberAt(body, find(QLatin1String("Version")), 0);
    schema.expires = utcTime(stringAt(body, find(QLatin1String("Expires"))));
    schema.published = utcTime(stringAt(body, find(QLatin1String("Published"))));
    // Entries move by realloc as the list grows: no copies, and no second
    // list of every name alongside them.
    QList<FileMember> directoryFiles;
    // The members are sorted by now, so entries come out in the same order as from readDocument(),
    // whatever the order in the text.
    for (const Member &member : std::as_const(members)) {
        if (member.kind != JsonCursor::Kind::Object)
            continue;
        JsonCursor map(body, member.position);
        QList<Member> directories;
        if (!readMembers(map, directories))
            return false;
        for (const Member &directory : std::as_const(directories)) {
            if (directory.key.isEmpty() || directory.kind != JsonCursor::Kind::Object)
                continue;
            JsonCursor cursor(body, directory.position);
            directoryFiles.clear();
            if (!readFilesInPlace(cursor, directoryFiles))
                return false;
            addDirectory(directory.key, directoryFiles, schema);
        }
    }
    const Member files = find(QLatin1String("Files"));
    if (files.kind != JsonCursor::Kind::Array)
        return true;
    JsonCursor list(body, files.position);
    DetailTarget target(schema.entries);
    return list.readArray([&] { return readDetailsInPlace(list, target); });
}

bool SchemaReader::readFilesInPlace(JsonCursor &cursor, QList<FileMember> &files)
{
    return cursor.readObject([&](const QString &name) {
        // The reference holds until the callback returns, as nothing else is appended to files
        // meanwhile.
        FileMember &file = files.emplace_back();
        file.name = name;
        // A value that is no string leaves the member without any hash. It still takes part in the
        // search for repeated names, and addDirectory() drops it later.
        if (cursor.peek() != JsonCursor::Kind::String)
            return cursor.skipValue();
        // A digest as the publisher writes it goes straight to its bytes.
        QByteArrayView plain;
        if (cursor.readPlainString(plain)) {
            file.setHash(QLatin1String(plain.data(), plain.size()));
            return true;
        }
        QString text;
        if (!cursor.readString(text))
            return false;
        file.setHash(text);
        return true;
    }) && sortUnique(files, &FileMember::name);
}

bool SchemaReader::readDetailsInPlace(JsonCursor &cursor, DetailTarget &target)
{
    if (cursor.peek() != JsonCursor::Kind::Object)
        return cursor.skipValue();
    QString path, index;
    double size = -1;
    bool seenPath = false, seenSize = false, seenIndex = false;
    // A repeated key fails the read: QJsonDocument settles which one counts.
    const auto take = [&](bool &seen, JsonCursor::Kind kind, const std::function<bool()> &read) {
        // exchange() marks the key as seen and returns the earlier mark, so a second Size gives
        // false and ends the read. A value of the wrong kind is skipped and leaves the default, -1
        // for the size.
        return !std::exchange(seen, true) && (cursor.peek() == kind ? read() : cursor.skipValue());
    };
    const bool read = cursor.readObject([&](const QString &key) {
        if (key == QLatin1String("Path"))
            return take(
                seenPath, JsonCursor::Kind::String, [&] { return cursor.readString(path); });
        if (key == QLatin1String("Size"))
            return take(
                seenSize, JsonCursor::Kind::Number, [&] { return cursor.readNumber(size); });
        if (key == QLatin1String("Index"))
            return take(
                seenIndex, JsonCursor::Kind::String, [&] { return cursor.readString(index); });
        return cursor.skipValue();
    });
    if (!read)
        return false;
    // Applied only after the whole object, because Path may come after Size and Index.
    target.apply(path, size, index);
    return true;
}

void SchemaReader::readDocument(const QJsonObject &document, Schema &schema) const
{
    // Set before the directory maps are read, because each entry takes a copy of it.
    schema.baseUrl = document.value("Baseurl").toString();
    schema.version = document.value("Version").toDouble();
    // Every object-valued member is a directory map; QJsonObject keeps keys sorted.
    for (auto it = document.begin(); it != document.end(); ++it) {
        if (it.value().isObject())
            readDirectoryMap(it.value().toObject(), schema);
    }
    // Additions that older readers pass over: they are neither objects nor required.
    schema.expires = utcTime(document.value("Expires").toString());
    schema.published = utcTime(document.value("Published").toString());
    DetailTarget target(schema.entries);
    for (const QJsonValue &value : document.value("Files").toArray()) {
        const QJsonObject details = value.toObject();
        target.apply(details.value("Path").toString(), details.value("Size").toDouble(-1),
            details.value("Index").toString());
    }
}

qint64 SchemaReader::byteCount(double number)
{
    // Whole numbers only, and small enough that a double holds them exactly.
    constexpr double largest = 9007199254740992.0; // 2^53
    // The range is tested first, since converting a double that does not fit into qint64 is
    // undefined. Writing the test negated also refuses NaN. 1.5 converts to 1, which differs from
    // 1.5, and so gives -1.
    if (!(number >= 0 && number <= largest) || number != double(qint64(number)))
        return -1;
    return qint64(number);
}

bool SchemaReader::isDigest(const QString &text)
{
    std::array<char, 32> digest;
    return decodeDigest(text, digest);
}

void SchemaReader::readDirectoryMap(const QJsonObject &map, Schema &schema) const
{
    for (auto dir = map.begin(); dir != map.end(); ++dir) {
        if (dir.key().isEmpty() || !dir.value().isObject())
            continue;
        const QJsonObject files = dir.value().toObject();
        QList<FileMember> members;
        members.reserve(files.size());
        for (auto file = files.begin(); file != files.end(); ++file) {
            members.emplace_back().name = file.key();
            // A value that is no string becomes empty text here, which sets no hash, so
            // addDirectory() skips the file as it does for the other reader.
            members.last().setHash(file.value().toString());
        }
        addDirectory(dir.key(), members, schema);
    }
}

void SchemaReader::addDirectory(
    const QString &directory, const QList<FileMember> &files, Schema &schema) const
{
    // Depends on the directory alone, so it is worked out once and not for each file.
    const bool inside = directoryStaysInside(directory);
    for (const FileMember &file : files) {
        if (!file.name.isEmpty() && (file.listsDigest || !file.otherHash.isEmpty()))
            addEntry(directory, file, inside, schema);
    }
}

void SchemaReader::addEntry(
    const QString &directory, const FileMember &file, bool directoryInside, Schema &schema) const
{
    // Plain concatenation, in one allocation: a "%" in a name is copied as it is.
    const bool root = directory == QLatin1String("/");
    QString relativePath;
    relativePath.reserve(directory.size() + 1 + file.name.size());
    relativePath.append(directory);
    // The root already ends in a slash: / and a.txt give /a.txt, while /data and a.txt give
    // /data/a.txt.
    if (!root)
        relativePath.append('/');
    relativePath.append(file.name);
    // The program's own folder is never part of a release.
    const bool ownFolder = root && file.name.compare(StateFolder::name(), Qt::CaseInsensitive) == 0;
    if (!directoryInside || !isPlainFileName(file.name) || ownFolder) {
        // A refused path does not fail the schema: it is listed, and the other entries are still
        // read.
        schema.rejectedPaths.append(relativePath);
        return;
    }
    SchemaEntry &entry = schema.entries.emplace_back();
    entry.directory = directory;
    entry.relativePath = std::move(relativePath);
    // Copied even when the text was no digest. Its bytes are then meaningless, but otherHash is
    // not empty in that case and takes precedence.
    entry.digest = file.digest;
    entry.otherHash = file.otherHash;
    entry.installDirectory = installDirectory;
    entry.baseUrl = schema.baseUrl;
}

QDateTime SchemaReader::utcTime(const QString &text)
{
    // A time without its zone would be read as local time, which differs
    // from player to player.
    if (!text.endsWith('Z') && !text.endsWith(QLatin1String("+00:00")))
        return {};
    const QDateTime time = QDateTime::fromString(text, Qt::ISODate);
    return time.isValid() ? time.toUTC() : QDateTime();
}

bool SchemaReader::climbsOut(const QString &relativePath)
{
    const QList<QStringView> segments = QStringView(relativePath).split(u'/');
    // Splits at both kinds of slash and compares whole parts, so a\..\b climbs out while a..b does
    // not.
    return std::any_of(segments.cbegin(), segments.cend(), [](QStringView segment) {
        const auto parts = segment.split(u'\\');
        return std::any_of(parts.cbegin(), parts.cend(),
            [](QStringView part) { return part == QLatin1String(".."); });
    });
}

bool SchemaReader::isPlainFileName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name) {
        // A colon can name a drive or an alternate stream on Windows, and a null character would
        // end the name early in system calls that take C strings.
        if (c == '/' || c == '\\' || c == ':' || c.isNull())
            return false;
    }
    return true;
}

bool SchemaReader::directoryStaysInside(const QString &directory) const
{
    if (!directory.startsWith('/'))
        return false;
    // Empty parts are dropped, so / gives no segments and passes as the install folder itself.
    const QStringList segments = directory.split('/', Qt::SkipEmptyParts);
    for (const QString &segment : segments) {
        if (!isPlainFileName(segment))
            return false;
    }
    if (!segments.isEmpty()
        && segments.first().compare(StateFolder::name(), Qt::CaseInsensitive) == 0)
        return false;
    // With every segment plain, no file name can lead out of the folder either.
    const QString root = QDir::cleanPath(installDirectory) + '/';
    // The slash added to both sides makes the comparison stop at a folder boundary: /games/app2/
    // does not start with /games/app/, though it does start with /games/app.
    return (QDir::cleanPath(installDirectory + directory) + '/').startsWith(root);
}
