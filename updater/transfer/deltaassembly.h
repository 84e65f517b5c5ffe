#pragma once

#include "updater/transfer/chunkindex.h"

#include <QList>

#include <atomic>

class QFile;

// How a file is put together from an older copy: the chunks of the wanted
// file that the old copy holds, and where, and the byte ranges still to
// fetch. The reused bytes are copied by the kernel where it can; the whole
// file is then hashed in its own order, each reused part as it is read from
// the old copy and each fetched part from the assembled file, so that the
// assembled file is never read again as a whole.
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

    // Copies the reused parts of oldCopy into assembly; false when one
    // cannot be copied, or once stop is set (checked between pieces).
    bool copyReused(
        const QFile &oldCopy, const QFile &assembly, const std::atomic<bool> &stop) const;
    // The raw SHA-256 of the assembled file as planned, read in file order:
    // reused parts from oldCopy, fetched ones from assembly; done counts the
    // bytes. Empty when a part cannot be read to its end.
    QByteArray hashInOrder(
        const QFile &oldCopy, const QFile &assembly, std::atomic<qint64> &done) const;

private:
    QList<Reuse> reuses;
    QList<Range> ranges;
};
