#pragma once

#include "updater/release/sha256.h"
#include "updater/transfer/chunkindex.h"

#include <QList>

#include <atomic>
#include <condition_variable>
#include <mutex>

class QFile;

// How a file is put together from an older copy: the chunks of the wanted
// file that the old copy holds, and where, and the byte ranges still to
// fetch. The reused bytes are copied by the kernel where it can.
class DeltaAssembly {
public:
    struct Range {
        qint64 offset;
        qint64 length;
    };
    struct Reuse {
        qint64 offset; // in the wanted file
        qint64 sourceOffset; // in the old copy
        qint64 length;
    };

    // Adjacent chunks become one part: a run of chunks the old copy holds in
    // the same order is one copy, a run of missing ones one request.
    static DeltaAssembly plan(const ChunkIndex &wanted, const ChunkIndex &old);

    const QList<Reuse> &reused() const;
    const QList<Range> &missing() const;
    qint64 reusedBytes() const;

    // How far from its start the assembled file is in place: moved on by
    // the copy, followed by the hash, each on a worker of its own.
    class Front {
    public:
        void advance(qint64 offset);
        void fail();
        // Waits until the front has passed offset; false once it failed.
        bool reach(qint64 offset);

    private:
        std::mutex mutex;
        std::condition_variable moved;
        qint64 placed = 0;
        bool failed = false;
    };

    // Copies the reused parts of oldCopy into assembly, counting the bytes
    // in done, and moves front past each piece and, at the end, to size;
    // false when one cannot be copied, or once stop is set (checked between
    // pieces). The fetched parts must all be in place before anything
    // follows the front.
    bool copyReused(const QFile &oldCopy, const QFile &assembly, qint64 size, Front &front,
        const std::atomic<bool> &stop, std::atomic<qint64> &done) const;
    // The raw SHA-256 of the first size bytes of assembly, each part read
    // once front has passed it; empty when front failed, a part cannot be
    // read or progress is cancelled.
    static QByteArray hashBehind(
        const QFile &assembly, qint64 size, Front &front, Sha256::Progress &progress);

private:
    QList<Reuse> reuses;
    QList<Range> ranges;
};
