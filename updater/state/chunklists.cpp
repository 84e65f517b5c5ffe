#include "updater/state/chunklists.h"

#include "updater/release/sha256.h"

#include <QFile>
#include <QtEndian>

namespace {

// Layout, little-endian: magic, format version (u32), the file's stamp
// (size, modification and change time, volume, file id: 64 bits each), the
// chunk index as ChunkIndex writes it, then the SHA-256 of everything before.
constexpr char magic[] = "TLXLIST1";
constexpr qsizetype magicSize = sizeof(magic) - 1;
constexpr quint32 formatVersion = 1;
constexpr qsizetype headerSize = magicSize + 4 + 5 * 8;
constexpr qsizetype digestSize = 32;
const char folderName[] = "chunk-lists";

template<typename T> void appendLittleEndian(QByteArray &bytes, T value)
{
    char raw[sizeof(T)];
    qToLittleEndian(value, raw);
    bytes.append(raw, sizeof(T));
}

QByteArray header(const platform::FileStamp &stamp)
{
    QByteArray bytes(magic, magicSize);
    appendLittleEndian(bytes, formatVersion);
    appendLittleEndian(bytes, quint64(stamp.size));
    appendLittleEndian(bytes, quint64(stamp.modifiedNs));
    appendLittleEndian(bytes, quint64(stamp.changedNs));
    appendLittleEndian(bytes, stamp.volume);
    appendLittleEndian(bytes, stamp.fileId);
    return bytes;
}

} // namespace

ChunkLists::ChunkLists(const StateFolder &state)
    : state(state)
{
}

bool ChunkLists::save(
    const QString &relativePath, const platform::FileStamp &stamp, const ChunkIndex &chunks) const
{
    if (!stamp.valid || stamp.size != chunks.fileSize())
        return false;
    const QByteArray bytes = serialize(stamp, chunks);
    const OwnFolder folder = state.open().folder(folderName, OwnFolder::Missing::Make);
    // Not synced on its own: an fsync here would write out the large file
    // just installed ahead of the run's one flush of the volume, and a list
    // torn by a crash fails its digest and is not used.
    return folder.isValid()
        && folder.saveFile(
            fileName(relativePath),
            [&](QIODevice &file) { return file.write(bytes) == bytes.size(); },
            OwnFolder::Sync::Later);
}

std::optional<ChunkIndex> ChunkLists::load(
    const QString &relativePath, const platform::FileStamp &stamp) const
{
    if (!stamp.valid)
        return std::nullopt;
    QFile file;
    const OwnFolder folder = state.open().folder(folderName, OwnFolder::Missing::Fail);
    if (!folder.isValid()
        || !folder.openFile(file, fileName(relativePath), platform::FileAccess::Read)
        || file.size() > maximumSize(stamp.size)) {
        return std::nullopt;
    }
    return parse(file.read(maximumSize(stamp.size) + 1), stamp);
}

void ChunkLists::forget(const QString &relativePath) const
{
    const OwnFolder folder = state.open().folder(folderName, OwnFolder::Missing::Fail);
    if (folder.isValid())
        folder.remove(fileName(relativePath));
}

void ChunkLists::retainOnly(const QSet<QString> &relativePaths) const
{
    const OwnFolder folder = state.open().folder(folderName, OwnFolder::Missing::Fail);
    const QList<platform::FolderEntry> entries = folder.entries();
    if (entries.isEmpty())
        return;
    QSet<QString> kept;
    for (const QString &path : relativePaths)
        kept.insert(fileName(path));
    for (const platform::FolderEntry &entry : entries) {
        if (!kept.contains(entry.name))
            folder.remove(entry.name);
    }
}

QByteArray ChunkLists::serialize(const platform::FileStamp &stamp, const ChunkIndex &chunks)
{
    QByteArray bytes = header(stamp) + chunks.serialize();
    return bytes + Sha256::hash(bytes);
}

std::optional<ChunkIndex> ChunkLists::parse(
    const QByteArray &bytes, const platform::FileStamp &stamp)
{
    const QByteArray expected = header(stamp);
    if (!stamp.valid || bytes.size() > maximumSize(stamp.size)
        || bytes.size() < headerSize + digestSize || !bytes.startsWith(expected)) {
        return std::nullopt;
    }
    const QByteArray body = bytes.chopped(digestSize);
    if (Sha256::hash(body) != bytes.right(digestSize))
        return std::nullopt;
    return ChunkIndex::parse(body.mid(headerSize), stamp.size);
}

qint64 ChunkLists::maximumSize(qint64 fileSize)
{
    return headerSize + ChunkIndex::maximumSize(fileSize) + digestSize;
}

QString ChunkLists::fileName(const QString &relativePath)
{
    // A fixed-length name whatever the path holds.
    return QString::fromLatin1(Sha256::hash(relativePath.toUtf8()).toHex());
}
