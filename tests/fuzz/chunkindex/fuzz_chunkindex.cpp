#include "tests/fuzz/support/fuzzsupport.h"
#include "updater/transfer/chunkindex.h"

#include <QtEndian>

// A chunk index as a host serves it for a file that the schema lists with
// some size: the input is that size (8 bytes, little-endian), then the
// index's bytes. An index that is accepted must describe a file of exactly
// that size, chunk after chunk, and be what the publisher would have written.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < sizeof(qint64))
        return 0;
    const qint64 listedSize = qFromLittleEndian<qint64>(data);
    const QByteArray bytes(
        reinterpret_cast<const char *>(data) + sizeof(qint64), qsizetype(size - sizeof(qint64)));
    const std::optional<ChunkIndex> index = ChunkIndex::parse(bytes, listedSize);
    if (!index)
        return 0;
    qint64 offset = 0;
    for (const ChunkIndex::Chunk &chunk : index->chunks()) {
        fuzzCheck(chunk.offset == offset && chunk.length > 0 && chunk.digest.size() == 32,
            "each chunk follows the one before");
        offset += chunk.length;
    }
    fuzzCheck(offset == listedSize && index->fileSize() == listedSize,
        "the chunks cover the listed size");
    fuzzCheck(bytes.size() <= ChunkIndex::maximumSize(listedSize),
        "an index is no larger than one of a file of that size can be");
    fuzzCheck(index->serialize() == bytes, "an accepted index is written back as it was read");
    return 0;
}
