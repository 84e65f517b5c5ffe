#include "updater/state/installrecord.h"

#include "common/diagnostics.h"
#include "common/ownfolder.h"
#include "updater/release/sha256.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <cstring>

// The file, all numbers little-endian: magic, format version, the install
// directory (length, UTF-8), the number of entries, then per entry its
// relative path (length, UTF-8), size, modified ns, changed ns, volume, file
// id and digest; last, the SHA-256 of everything before it.

namespace {

constexpr QByteArrayView magic = "TalvixIR";
constexpr quint32 formatVersion = 1;
// Far above any real install (a hundred thousand files take about 13 MB):
// a file beyond it is not read at all.
constexpr qint64 largestFile = 256 << 20;
// An entry without its path's bytes: their length, five numbers, a digest.
constexpr qsizetype fixedEntrySize = 4 + 5 * 8 + 32;
constexpr qsizetype pathBlockSize = 64 << 10;
constexpr qsizetype writeBlockSize = 1 << 20;
constexpr qsizetype readBlockSize = 1 << 20;

// Writes fields to a device in large blocks, hashing all that passes.
class FieldWriter {
public:
    explicit FieldWriter(QIODevice *device)
        : device(device)
    {
        buffer.reserve(writeBlockSize);
    }

    template<typename T> void number(T value)
    {
        const T little = qToLittleEndian(value);
        bytes(QByteArrayView(reinterpret_cast<const char *>(&little), sizeof(T)));
    }

    void bytes(QByteArrayView data)
    {
        buffer.append(data);
        if (buffer.size() >= writeBlockSize)
            flush();
    }

    void text(QByteArrayView data)
    {
        number(quint32(data.size()));
        bytes(data);
    }

    // Writes the rest and the digest of everything; false when any write failed.
    bool finish()
    {
        flush();
        const QByteArray digest = hash.result();
        return written && device->write(digest) == digest.size();
    }

private:
    void flush()
    {
        hash.addData(buffer.constData(), buffer.size());
        written = written && device->write(buffer) == buffer.size();
        buffer.resize(0);
    }

    QIODevice *device;
    QByteArray buffer;
    Sha256 hash;
    bool written = true;
};

} // namespace

// Reads little-endian fields from the first length bytes of a device, never
// past them, a block at a time, hashing all that it reads.
class InstallRecord::FieldReader {
public:
    FieldReader(QIODevice *device, qint64 length)
        : device(device)
        , unread(length)
    {
    }

    template<typename T> bool number(T *value)
    {
        QByteArrayView field;
        if (!bytes(sizeof(T), &field))
            return false;
        *value = qFromLittleEndian<T>(field.data());
        return true;
    }

    // The view lasts until the next read.
    bool bytes(qsizetype length, QByteArrayView *value)
    {
        if (!buffered(length))
            return false;
        *value = QByteArrayView(buffer.constData() + at, length);
        at += length;
        return true;
    }

    bool text(QByteArrayView *value)
    {
        quint32 length = 0;
        return number(&length) && bytes(length, value);
    }

    qint64 left() const
    {
        return buffer.size() - at + unread;
    }

    // The digest of everything read; the reader is spent afterwards.
    QByteArray digest()
    {
        return hash.result();
    }

private:
    bool buffered(qsizetype length)
    {
        if (buffer.size() - at >= length)
            return true;
        if (left() < length)
            return false;
        buffer.remove(0, at);
        at = 0;
        const qsizetype kept = buffer.size();
        const qint64 wanted = qMin(unread, qMax<qint64>(length - kept, readBlockSize));
        buffer.resize(kept + wanted);
        if (device->read(buffer.data() + kept, wanted) != wanted) {
            buffer.clear();
            unread = 0;
            return false;
        }
        hash.addData(buffer.constData() + kept, wanted);
        unread -= wanted;
        return true;
    }

    QIODevice *device;
    qint64 unread;
    QByteArray buffer;
    qsizetype at = 0;
    Sha256 hash;
};

InstallRecord::InstallRecord(QString installDirectory)
    : directory(QDir::cleanPath(QFileInfo(installDirectory).absoluteFilePath()).toUtf8())
{
}

bool InstallRecord::load(const QString &file)
{
    clear();
    const QString problem = readFile(file);
    if (problem.isEmpty())
        return true;
    clear();
    qCDebug(diagnostics) << "Install record not used, every file will be hashed:" << file
                         << problem;
    return false;
}

bool InstallRecord::save(const QString &file) const
{
    // Written beside the file, synced to disk and renamed over it; a link
    // in its place is replaced, never written through.
    return OwnFolder::holding(file, OwnFolder::Missing::Fail)
        .saveFile(QFileInfo(file).fileName(), [this](QIODevice &out) {
            FieldWriter writer(&out);
            writer.bytes(magic);
            writer.number(formatVersion);
            writer.text(directory);
            writer.number(quint32(remembered));
            for (const Entry &item : entries) {
                const platform::FileStamp &stamp = item.stamp;
                if (!stamp.valid)
                    continue;
                writer.text(item.path);
                writer.number(stamp.size);
                writer.number(stamp.modifiedNs);
                writer.number(stamp.changedNs);
                writer.number(stamp.volume);
                writer.number(stamp.fileId);
                writer.bytes(QByteArrayView(item.digest.data(), digestSize));
            }
            return writer.finish();
        });
}

QByteArray InstallRecord::verifiedDigest(
    const QString &relativePath, const platform::FileStamp &stamp) const
{
    const Entry *found = find(relativePath.toUtf8());
    // A forgotten entry's stamp is invalid, and so never equal.
    if (!found || !stamp.valid || found->stamp != stamp)
        return {};
    return QByteArray(found->digest.data(), digestSize);
}

void InstallRecord::setVerified(
    const QString &relativePath, const platform::FileStamp &stamp, const QByteArray &digest)
{
    if (!stamp.valid || digest.size() != digestSize) {
        forget(relativePath);
        return;
    }
    const QByteArray path = relativePath.toUtf8();
    Entry entry { {}, stamp, {} };
    std::memcpy(entry.digest.data(), digest.constData(), digestSize);
    Entry *found = find(path);
    if (!found) {
        add(keep(path), entry);
        changed = true;
        return;
    }
    if (found->stamp == stamp
        && std::memcmp(found->digest.data(), entry.digest.data(), digestSize) == 0)
        return;
    remembered += found->stamp.valid ? 0 : 1;
    found->stamp = stamp;
    found->digest = entry.digest;
    changed = true;
}

void InstallRecord::forget(const QString &relativePath)
{
    if (Entry *found = find(relativePath.toUtf8()))
        forget(*found);
}

void InstallRecord::retainOnly(const QSet<QString> &paths)
{
    for (Entry &entry : entries) {
        if (entry.stamp.valid && !paths.contains(QString::fromUtf8(entry.path)))
            forget(entry);
    }
}

void InstallRecord::forget(Entry &entry)
{
    if (!entry.stamp.valid)
        return;
    entry.stamp = {};
    --remembered;
    changed = true;
}

bool InstallRecord::isChanged() const
{
    return changed;
}

qsizetype InstallRecord::size() const
{
    return remembered;
}

void InstallRecord::clear()
{
    entries.clear();
    index.clear();
    remembered = 0;
    pathBlocks.clear();
    changed = false;
}

QString InstallRecord::readFile(const QString &file)
{
    QFile in;
    if (!OwnFolder::holding(file, OwnFolder::Missing::Fail)
             .openFile(in, QFileInfo(file).fileName(), platform::FileAccess::Read))
        return QStringLiteral("no file of the player's there");
    const qint64 size = in.size();
    if (size < digestSize)
        return QStringLiteral("too short");
    if (size > largestFile)
        return QStringLiteral("too large, %1 bytes").arg(size);
    // Read in blocks, not whole: a hundred thousand entries take 11 MB,
    // which would come on top of the entries made from them. What is read
    // before the digest is checked is dropped when it does not match.
    FieldReader reader(&in, size - digestSize);
    const QString problem = read(reader);
    if (!problem.isEmpty())
        return problem;
    return reader.digest() == in.read(digestSize) ? QString() : QStringLiteral("damaged");
}

QString InstallRecord::read(FieldReader &reader)
{
    QByteArrayView start;
    quint32 version = 0;
    QByteArrayView owner;
    quint32 count = 0;
    if (!reader.bytes(magic.size(), &start) || start != magic)
        return QStringLiteral("not a record");
    if (!reader.number(&version) || version != formatVersion)
        return QStringLiteral("format version %1").arg(version);
    if (!reader.text(&owner) || owner != QByteArrayView(directory))
        return QStringLiteral("written for %1").arg(QString::fromUtf8(owner));
    if (!reader.number(&count) || qint64(count) > reader.left() / fixedEntrySize)
        return QStringLiteral("cut off");

    // What is left after the fixed fields is the paths' bytes: one block.
    addPathBlock(reader.left() - qint64(count) * fixedEntrySize);
    entries.reserve(count);
    buildIndex(2 * size_t(count));
    for (quint32 i = 0; i < count; ++i) {
        QByteArrayView path;
        if (!reader.text(&path))
            return QStringLiteral("cut off");
        if (find(path))
            return QStringLiteral("inconsistent");
        const QByteArrayView kept = keep(path);
        Entry entry;
        platform::FileStamp &stamp = entry.stamp;
        QByteArrayView digest;
        if (!reader.number(&stamp.size) || !reader.number(&stamp.modifiedNs)
            || !reader.number(&stamp.changedNs) || !reader.number(&stamp.volume)
            || !reader.number(&stamp.fileId) || !reader.bytes(digestSize, &digest))
            return QStringLiteral("cut off");
        stamp.valid = true;
        std::memcpy(entry.digest.data(), digest.data(), digestSize);
        add(kept, entry);
    }
    if (reader.left() != 0)
        return QStringLiteral("inconsistent");
    return {};
}

const InstallRecord::Entry *InstallRecord::find(QByteArrayView path) const
{
    if (index.empty())
        return nullptr;
    const quint32 slot = index[slotOf(path)];
    return slot ? &entries[slot - 1] : nullptr;
}

InstallRecord::Entry *InstallRecord::find(QByteArrayView path)
{
    return const_cast<Entry *>(std::as_const(*this).find(path));
}

void InstallRecord::add(QByteArrayView path, const Entry &entry)
{
    if (2 * (entries.size() + 1) > index.size())
        buildIndex(qMax<size_t>(64, 2 * index.size()));
    entries.push_back(entry);
    entries.back().path = path;
    index[slotOf(path)] = quint32(entries.size());
    ++remembered;
}

void InstallRecord::buildIndex(size_t slotCount)
{
    size_t size = 64;
    while (size < slotCount)
        size *= 2;
    index.assign(size, 0);
    for (size_t i = 0; i < entries.size(); ++i)
        index[slotOf(entries[i].path)] = quint32(i + 1);
}

// The slot that holds path, or the empty one where it would go: linear
// probing from its hash.
size_t InstallRecord::slotOf(QByteArrayView path) const
{
    const size_t mask = index.size() - 1;
    size_t slot = qHash(path, QHashSeed::globalSeed()) & mask;
    while (index[slot] && entries[index[slot] - 1].path != path)
        slot = (slot + 1) & mask;
    return slot;
}

QByteArrayView InstallRecord::keep(QByteArrayView path)
{
    if (pathBlocks.empty() || blockSize - blockUsed < path.size())
        addPathBlock(qMax(path.size(), pathBlockSize));
    char *kept = pathBlocks.back().get() + blockUsed;
    if (!path.isEmpty())
        std::memcpy(kept, path.data(), path.size());
    blockUsed += path.size();
    return QByteArrayView(kept, path.size());
}

void InstallRecord::addPathBlock(qsizetype size)
{
    pathBlocks.emplace_back(new char[size]);
    blockSize = size;
    blockUsed = 0;
}
