#include "updater/transfer/chunkindex.h"
#include "updater/transfer/contentchunker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryFile>

#include <cstdio>
#include <ctime>

#include <sys/resource.h>

// Measures on pseudo-random bytes the whole chunk index of a file in the page
// cache (reads, boundaries, SHA-256 of every chunk and of the file) with the
// memory it takes, and the chunk boundary search alone, in memory:
//   talvix-chunkspeed [MIB]   (default 1024)
// Prints MB/s (MB = 10^6 bytes) per second of the thread's CPU time, which
// other work on the machine does not change, and per second of wall time.
namespace {

constexpr qsizetype blockSize = 1 << 20;
constexpr int boundaryPasses = 3;

// The same bytes for the same size, whether made at once or block by block.
QByteArray randomContent(qint64 size)
{
    QByteArray content(size, Qt::Uninitialized);
    QRandomGenerator(1).fillRange(reinterpret_cast<quint32 *>(content.data()), size / 4);
    return content;
}

bool writeRandomFile(QFile &file, qint64 size)
{
    QRandomGenerator random(1);
    QByteArray block(blockSize, Qt::Uninitialized);
    for (qint64 written = 0; written < size; written += block.size()) {
        random.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        if (file.write(block) != block.size())
            return false;
    }
    return file.flush();
}

double peakResidentMegabytes()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss * 1024 / 1e6;
}

// CPU time of this thread and wall time, in nanoseconds.
class Stopwatch {
public:
    Stopwatch()
        : cpuStart(cpuTime())
    {
        wall.start();
    }

    QString rates(qint64 bytes) const
    {
        return QString("%1 MB/s of CPU time, %2 MB/s of wall time")
            .arg(megabytesPerSecond(bytes, cpuTime() - cpuStart), 0, 'f', 0)
            .arg(megabytesPerSecond(bytes, wall.nsecsElapsed()), 0, 'f', 0);
    }

private:
    static qint64 cpuTime()
    {
        timespec now {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    }

    static double megabytesPerSecond(qint64 bytes, qint64 nanoseconds)
    {
        return bytes / 1e6 / (nanoseconds / 1e9);
    }

    qint64 cpuStart;
    QElapsedTimer wall;
};

// Boundary search over the content in memory, block by block as a reader feeds it.
void measureBoundaries(const QByteArray &content)
{
    ContentChunker chunker;
    qint64 chunks = 0;
    const Stopwatch stopwatch;
    for (qsizetype at = 0; at < content.size(); at += blockSize)
        chunks
            += chunker.feed(content.constData() + at, qMin(blockSize, content.size() - at)).size();
    const QString rates = stopwatch.rates(content.size());
    chunks += chunker.openLength() > 0 ? 1 : 0;
    std::printf("boundary search: %s; %lld chunks, %.1f KiB on average\n", qPrintable(rates),
        chunks, content.size() / 1024.0 / chunks);
}

bool measureIndex(const QString &path, qint64 size)
{
    QByteArray fileDigest;
    bool ok = false;
    const Stopwatch stopwatch;
    const ChunkIndex index = ChunkIndex::ofFile(path, &ok, nullptr, &fileDigest);
    const QString rates = stopwatch.rates(size);
    if (!ok)
        return false;
    const qint64 indexSize = index.serialize().size();
    std::printf("chunk index and file digest: %s; index %lld bytes (%.3f%% of the file); "
                "peak resident memory so far %.1f MB\n",
        qPrintable(rates), indexSize, 100.0 * indexSize / size, peakResidentMegabytes());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 size = QCoreApplication::arguments().value(1, "1024").toLongLong() << 20;
    if (size <= 0) {
        std::fprintf(stderr, "talvix-chunkspeed: give the size in MiB\n");
        return 2;
    }
    // The file first, so that the peak memory shows what indexing takes.
    QTemporaryFile file;
    if (!file.open() || !writeRandomFile(file, size)) {
        std::fprintf(stderr, "talvix-chunkspeed: cannot write the file\n");
        return 1;
    }
    if (!measureIndex(file.fileName(), size)) {
        std::fprintf(stderr, "talvix-chunkspeed: cannot read the file back\n");
        return 1;
    }
    // Several passes show how much other work on the machine disturbed one.
    const QByteArray content = randomContent(size);
    for (int pass = 0; pass < boundaryPasses; ++pass)
        measureBoundaries(content);
    return 0;
}
