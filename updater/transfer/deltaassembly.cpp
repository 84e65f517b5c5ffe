#include "updater/transfer/deltaassembly.h"

#include "platform/platform.h"
#include "updater/release/sha256.h"

#include <QFile>
#include <QHash>

#include <memory>

namespace {

constexpr qint64 readBlockSize = 1 << 20;
// A copy that is no longer wanted ends within this many bytes.
constexpr qint64 copyPieceSize = 64 << 20;

// Adds length bytes of file at offset to hash; false when they cannot all be read.
bool hashPart(
    Sha256 &hash, const QFile &file, qint64 offset, qint64 length, char *block, std::atomic<qint64> &done)
{
    while (length > 0) {
        const qint64 got = platform::readAt(file, offset, block, qMin(length, readBlockSize));
        if (got <= 0)
            return false;
        hash.addData(block, got);
        offset += got;
        length -= got;
        done.fetch_add(got, std::memory_order_relaxed);
    }
    return true;
}

} // namespace

DeltaAssembly DeltaAssembly::plan(const ChunkIndex &wanted, const ChunkIndex &old)
{
    QHash<QByteArray, ChunkIndex::Chunk> reusable;
    for (const ChunkIndex::Chunk &chunk : old.chunks())
        reusable.insert(chunk.digest, chunk);
    DeltaAssembly assembly;
    for (const ChunkIndex::Chunk &chunk : wanted.chunks()) {
        const auto found = reusable.constFind(chunk.digest);
        if (found != reusable.cend() && found->length == chunk.length) {
            Reuse *last = assembly.reuses.isEmpty() ? nullptr : &assembly.reuses.last();
            if (last && last->offset + last->length == chunk.offset
                && last->sourceOffset + last->length == found->offset) {
                last->length += chunk.length;
            } else {
                assembly.reuses.append({ chunk.offset, found->offset, chunk.length });
            }
        } else if (!assembly.ranges.isEmpty()
            && assembly.ranges.last().offset + assembly.ranges.last().length == chunk.offset) {
            assembly.ranges.last().length += chunk.length;
        } else {
            assembly.ranges.append({ chunk.offset, chunk.length });
        }
    }
    return assembly;
}

const QList<DeltaAssembly::Reuse> &DeltaAssembly::reused() const
{
    return reuses;
}

const QList<DeltaAssembly::Range> &DeltaAssembly::missing() const
{
    return ranges;
}

qint64 DeltaAssembly::reusedBytes() const
{
    qint64 bytes = 0;
    for (const Reuse &reuse : reuses)
        bytes += reuse.length;
    return bytes;
}

bool DeltaAssembly::copyReused(
    const QFile &oldCopy, const QFile &assembly, const std::atomic<bool> &stop) const
{
    for (const Reuse &reuse : reuses) {
        for (qint64 at = 0; at < reuse.length; at += copyPieceSize) {
            if (stop.load(std::memory_order_relaxed)
                || !platform::copyRange(oldCopy, reuse.sourceOffset + at, assembly,
                    reuse.offset + at, qMin(copyPieceSize, reuse.length - at)))
                return false;
        }
    }
    return true;
}

QByteArray DeltaAssembly::hashInOrder(
    const QFile &oldCopy, const QFile &assembly, std::atomic<qint64> &done) const
{
    const std::unique_ptr<char[]> block(new char[readBlockSize]);
    Sha256 hash;
    auto reuse = reuses.cbegin();
    auto range = ranges.cbegin();
    while (reuse != reuses.cend() || range != ranges.cend()) {
        const bool fromOld
            = range == ranges.cend() || (reuse != reuses.cend() && reuse->offset < range->offset);
        const bool read = fromOld
            ? hashPart(hash, oldCopy, reuse->sourceOffset, reuse->length, block.get(), done)
            : hashPart(hash, assembly, range->offset, range->length, block.get(), done);
        if (!read)
            return {};
        if (fromOld)
            ++reuse;
        else
            ++range;
    }
    return hash.result();
}
