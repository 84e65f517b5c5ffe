/*
 * Works out which parts of a wanted file an older copy can supply, copies them over and hashes the
 * file while the copying goes on. plan sorts the wanted chunks, in file order, into parts to reuse
 * and ranges to fetch. copyReused and hashBehind then meet at a Front: the copy moves it on, and
 * the hash waits for it before each read.
 */
#include "updater/transfer/deltaassembly.h"

#include "platform/platform.h"

#include <QFile>
#include <QHash>

#include <memory>

namespace {

// A copy that is no longer wanted ends within this many bytes; the hash
// starts once the first piece is in place.
constexpr qint64 copyPieceSize = 16 << 20;
constexpr qint64 readBlockSize = 1 << 20;

} // namespace

DeltaAssembly DeltaAssembly::plan(const ChunkIndex &wanted, const ChunkIndex &old)
{
    // A digest found more than once in the old copy keeps its last place, as insert overwrites.
    QHash<QByteArray, ChunkIndex::Chunk> reusable;
    for (const ChunkIndex::Chunk &chunk : old.chunks())
        reusable.insert(chunk.digest, chunk);
    DeltaAssembly assembly;
    for (const ChunkIndex::Chunk &chunk : wanted.chunks()) {
        const auto found = reusable.constFind(chunk.digest);
        if (found != reusable.cend() && found->length == chunk.length) {
            Reuse *last = assembly.reuses.isEmpty() ? nullptr : &assembly.reuses.last();
            // A run grows only if it goes on in both files. Two wanted chunks of 20 at 0 and 20,
            // held at 100 and 120 in the old copy, make one reuse of 40; held at 100 and 300 they
            // make two.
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

void DeltaAssembly::Front::advance(qint64 offset)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        placed = offset;
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    moved.notify_all();
}

void DeltaAssembly::Front::fail()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        failed = true;
    }
    moved.notify_all();
}

bool DeltaAssembly::Front::reach(qint64 offset)
{
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is tested before sleeping too, so an earlier advance is not missed. A failure
    // also ends the wait, and wins even if the offset was reached.
    moved.wait(lock, [&] { return failed || placed >= offset; });
    return !failed;
}

bool DeltaAssembly::copyReused(const QFile &oldCopy, const QFile &assembly, qint64 size,
    Front &front, const std::atomic<bool> &stop, std::atomic<qint64> &done) const
{
    for (const Reuse &reuse : reuses) {
        for (qint64 at = 0; at < reuse.length; at += copyPieceSize) {
            // A reuse of 40 MiB goes in pieces of 16, 16 and 8 MiB.
            const qint64 piece = qMin(copyPieceSize, reuse.length - at);
            // Returning here leaves the front where it is; the caller has to call fail() on it, or
            // a waiting hash would not wake.
            if (stop.load(std::memory_order_relaxed)
                || !platform::copyRange(
                    oldCopy, reuse.sourceOffset + at, assembly, reuse.offset + at, piece))
                return false;
            done.fetch_add(piece, std::memory_order_relaxed);
            // plan lists reuses by rising offset, so the front does not move back. It jumps over
            // fetched ranges: with one at 0 to 50 and a reuse at 50 to 80, it goes from 0 to 80.
            front.advance(reuse.offset + at + piece);
        }
    }
    // Takes in a fetched range at the end of the file, and a plan without reuses, where the loop
    // moves nothing.
    front.advance(size);
    return true;
}

QByteArray DeltaAssembly::hashBehind(
    const QFile &assembly, qint64 size, Front &front, Sha256::Progress &progress)
{
    const std::unique_ptr<char[]> block(new char[readBlockSize]);
    Sha256 hash;
    for (qint64 offset = 0; offset < size;) {
        // Cut to what is left, since waiting for an offset beyond size would not end.
        const qint64 wanted = qMin(readBlockSize, size - offset);
        if (progress.cancelled.load(std::memory_order_relaxed) || !front.reach(offset + wanted))
            return {};
        const qint64 got = platform::readAt(assembly, offset, block.get(), wanted);
        if (got <= 0)
            return {};
        hash.addData(block.get(), got);
        // Moves by what was read, so after a short read the next round continues from there.
        offset += got;
        progress.bytesDone.fetch_add(got, std::memory_order_relaxed);
    }
    return hash.result();
}
