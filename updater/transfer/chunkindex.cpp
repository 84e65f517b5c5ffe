/*
 * Builds, writes and checks the list of content-defined chunks of a file. ofFile opens the file
 * and hands it to ofDevice, which runs read: blocks pass through a ContentChunker, and each
 * boundary it reports closes one chunk's digest. serialize and parse share a fixed layout, so a
 * change to one needs the same change in the other. maximumSize and isPossibleSize judge an index
 * by its byte count alone.
 */
#include "updater/transfer/chunkindex.h"

#include "updater/transfer/contentchunker.h"

#include <QFile>
#include <QtEndian>

#include <iterator>
#include <memory>

namespace {

// Layout, little-endian: magic, format version, minimum, average and maximum
// chunk length, gear table id (u32 each), file size, chunk count (u64 each),
// then per chunk its length (u32) and SHA-256 digest; offsets follow from the
// lengths.
constexpr char magic[] = "TLXCHNK1";
// Leaves out the terminating zero, so the magic takes 8 bytes.
constexpr qsizetype magicSize = sizeof(magic) - 1;
constexpr quint32 formatVersion = 1;
// Five u32 parameters follow the magic: 8 + 20 puts the file size at 28, the chunk count at 36 and
// the first entry at 44.
constexpr qsizetype fileSizeAt = magicSize + 5 * 4;
constexpr qsizetype chunkCountAt = fileSizeAt + 8;
constexpr qsizetype headerSize = chunkCountAt + 8;
constexpr qsizetype digestSize = 32;
constexpr qsizetype entrySize = 4 + digestSize;
constexpr qint64 readBlockSize = 4 << 20;

// In the order they are stored: serialize writes this table and hasOurParameters compares against
// it, so an index cut with other lengths or another gear table is refused.
const quint32 parameters[] = { formatVersion, ContentChunker::minimumLength,
    ContentChunker::averageLength, ContentChunker::maximumLength, ContentChunker::tableId };

template<typename T> void appendLittleEndian(QByteArray &bytes, T value)
{
    char raw[sizeof(T)];
    qToLittleEndian(value, raw);
    bytes.append(raw, sizeof(T));
}

template<typename T> T readLittleEndian(const QByteArray &bytes, qsizetype at)
{
    return qFromLittleEndian<T>(bytes.constData() + at);
}

// Every chunk but the last is at least the minimum length.
qint64 maximumChunkCount(qint64 fileSize)
{
    // Rounds up, since the last chunk may be a single byte: 16384 bytes allow 1 chunk, 16385 allow
    // 2.
    return fileSize <= 0 ? 0 : (fileSize - 1) / ContentChunker::minimumLength + 1;
}

// Reads at fixed positions without checking the length, so the caller must first make sure that a
// whole header is there.
bool hasOurParameters(const QByteArray &bytes)
{
    if (!bytes.startsWith(QByteArray::fromRawData(magic, magicSize)))
        return false;
    for (size_t i = 0; i < std::size(parameters); ++i) {
        if (readLittleEndian<quint32>(bytes, magicSize + qsizetype(i) * 4) != parameters[i])
            return false;
    }
    return true;
}

} // namespace

ChunkIndex ChunkIndex::ofFile(
    const QString &path, bool *ok, Sha256::Progress *progress, QByteArray *fileDigest)
{
    QFile file(path);
    // Unbuffered: QFile's own buffer would only add a copy to our large reads.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        if (ok)
            *ok = false;
        return ChunkIndex();
    }
    return ofDevice(file, ok, progress, fileDigest);
}

ChunkIndex ChunkIndex::ofDevice(
    QIODevice &device, bool *ok, Sha256::Progress *progress, QByteArray *fileDigest)
{
    std::optional<ChunkIndex> index = read(device, progress, fileDigest);
    if (ok)
        *ok = index.has_value();
    // After a failure the caller gets an empty index, which looks just like that of an empty file;
    // only ok tells the two apart.
    return index.value_or(ChunkIndex());
}

std::optional<ChunkIndex> ChunkIndex::read(
    QIODevice &file, Sha256::Progress *progress, QByteArray *fileDigest)
{
    const std::unique_ptr<char[]> block(new char[readBlockSize]);
    ContentChunker chunker;
    Sha256 whole;
    auto chunkHash = std::make_unique<Sha256>();
    ChunkIndex index;
    qint64 chunkStart = 0;
    // Takes an end counted from where the reading began, not from the current block. Each chunk
    // gets a new hash, and the next one starts where this one ended.
    auto endChunk = [&](qint64 end) {
        index.list.append({ chunkStart, qint32(end - chunkStart), chunkHash->result() });
        chunkHash = std::make_unique<Sha256>();
        chunkStart = end;
    };
    for (;;) {
        if (progress && progress->cancelled.load(std::memory_order_relaxed))
            return std::nullopt;
        const qint64 got = file.read(block.get(), readBlockSize);
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        if (fileDigest)
            whole.addData(block.get(), got);
        qsizetype hashed = 0;
        // The ends are offsets within this block, and index.size is still the total before it. A
        // boundary at 100 in a block that follows 4 MiB ends the chunk at 4194404, and hashing
        // goes on from byte 100 of the block.
        for (const qsizetype end : chunker.feed(block.get(), got)) {
            chunkHash->addData(block.get() + hashed, end - hashed);
            endChunk(index.size + end);
            hashed = end;
        }
        // The rest of the block belongs to a chunk that is still open, so chunkHash carries over
        // into the next read.
        chunkHash->addData(block.get() + hashed, got - hashed);
        index.size += got;
        if (progress)
            progress->bytesDone.fetch_add(got, std::memory_order_relaxed);
    }
    // The last chunk is ended by the stream, not by a boundary. An empty stream, or one that stops
    // right on a boundary, adds nothing here.
    if (chunker.openLength() > 0)
        endChunk(index.size);
    if (fileDigest)
        *fileDigest = whole.result();
    return index;
}

QByteArray ChunkIndex::serialize() const
{
    QByteArray bytes(magic, magicSize);
    bytes.reserve(headerSize + list.size() * entrySize);
    for (const quint32 parameter : parameters)
        appendLittleEndian(bytes, parameter);
    appendLittleEndian(bytes, quint64(size));
    appendLittleEndian(bytes, quint64(list.size()));
    for (const Chunk &chunk : list) {
        appendLittleEndian(bytes, quint32(chunk.length));
        bytes.append(chunk.digest);
    }
    return bytes;
}

std::optional<ChunkIndex> ChunkIndex::parse(const QByteArray &bytes, qint64 expectedFileSize)
{
    if (bytes.size() < headerSize || bytes.size() > largestIndex || !hasOurParameters(bytes)
        || expectedFileSize < 0
        || readLittleEndian<quint64>(bytes, fileSizeAt) != quint64(expectedFileSize)) {
        return std::nullopt;
    }
    // The count must match the bytes that follow, which also bounds what is allocated.
    const quint64 count = readLittleEndian<quint64>(bytes, chunkCountAt);
    const qsizetype entryBytes = bytes.size() - headerSize;
    // The byte count is divided rather than the stored count multiplied, because a huge count
    // times the entry size could overflow.
    if (entryBytes % entrySize != 0 || quint64(entryBytes / entrySize) != count)
        return std::nullopt;
    ChunkIndex index;
    index.size = expectedFileSize;
    index.list.reserve(qsizetype(count));
    qint64 offset = 0;
    for (qsizetype at = headerSize; at < bytes.size(); at += entrySize) {
        const quint32 length = readLittleEndian<quint32>(bytes, at);
        // Only the final entry may be shorter than the minimum, as the end of the file cuts that
        // chunk.
        const bool last = at + entrySize == bytes.size();
        if (length == 0 || length > quint32(ContentChunker::maximumLength)
            || (!last && length < quint32(ContentChunker::minimumLength))) {
            return std::nullopt;
        }
        index.list.append({ offset, qint32(length), bytes.mid(at + 4, digestSize) });
        offset += length;
    }
    // The lengths must add up to the file size exactly, so the chunks cover the file with no gap
    // and no excess.
    if (offset != expectedFileSize)
        return std::nullopt;
    return index;
}

qint64 ChunkIndex::maximumSize(qint64 fileSize)
{
    // A 4 MiB file has at most 256 chunks of 16 KiB, which gives 44 + 256 * 36 = 9260 bytes.
    return qMin(headerSize + maximumChunkCount(fileSize) * entrySize, largestIndex);
}

bool ChunkIndex::isPossibleSize(qint64 indexSize, qint64 fileSize)
{
    const qint64 entryBytes = indexSize - headerSize;
    // No chunk is longer than the maximum.
    const qint64 fewest = fileSize <= 0 ? 0 : (fileSize - 1) / ContentChunker::maximumLength + 1;
    // A 4 MiB file has 16 to 256 chunks, so its index may take 620 to 9260 bytes, in steps of 36
    // above the header.
    return indexSize <= largestIndex && entryBytes >= 0 && entryBytes % entrySize == 0
        && entryBytes / entrySize >= fewest && entryBytes / entrySize <= maximumChunkCount(fileSize);
}

QString ChunkIndex::folderName()
{
    return QStringLiteral(".talvix-chunks");
}

QString ChunkIndex::relativePath(const QString &fileDigestHex)
{
    return QString("/%1/%2.idx").arg(folderName(), fileDigestHex);
}

qint64 ChunkIndex::fileSize() const
{
    return size;
}

const QList<ChunkIndex::Chunk> &ChunkIndex::chunks() const
{
    return list;
}
