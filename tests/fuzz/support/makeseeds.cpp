/*
 * Run with one folder as its argument, this tool fills a seeds folder for each of three fuzz
 * targets. Chunk indexes and install records are first built from files in a temporary folder and
 * then written in the layout the target reads; resume notes are saved straight into their folder.
 * A single flag gathers the outcome: a step that fails turns it false, later seeds are skipped,
 * and the exit code is 1.
 */
#include "common/ownfolder.h"
#include "updater/release/sha256.h"
#include "updater/state/installrecord.h"
#include "updater/transfer/chunkindex.h"
#include "updater/transfer/resumenote.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtEndian>

#include <cstdio>

// Writes the seeds that the program's own code makes into
// FOLDER/<target>/seeds/: chunk indexes of files of a few sizes, install
// records and resume notes, each as the matching fuzz target takes it.

namespace {

// A short write counts as a failure, so no cut-off seed passes as made.
bool write(const QString &path, const QByteArray &bytes)
{
    QFile out(path);
    return out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(bytes) == bytes.size();
}

// The listed size, then the index that the publisher makes of a file of
// that many pseudo-random bytes.
bool chunkIndexSeed(const QString &seeds, const QString &scratch, qint64 size)
{
    QByteArray content(size, Qt::Uninitialized);
    // Seeding with the size gives the same bytes, and so the same seed, on every run.
    QRandomGenerator random { quint32(size) };
    for (char &c : content)
        c = char(random.bounded(256));
    const QString file = scratch + "/content";
    bool read = false;
    // When the file cannot be written, read stays false and the return below reports the failure
    // without writing a seed.
    const ChunkIndex index = write(file, content) ? ChunkIndex::ofFile(file, &read) : ChunkIndex();
    char listed[sizeof(qint64)];
    // The target takes the first 8 bytes as a little-endian size, whatever the byte order of the
    // machine that made the seed.
    qToLittleEndian(qint64(size), listed);
    return read
        && write(QString("%1/index-%2-bytes").arg(seeds).arg(size),
            QByteArray(listed, sizeof listed) + index.serialize());
}

// The times and the volume are fixed rather than taken from a real file, so that a record does not
// change from run to run.
platform::FileStamp stamp(qint64 size, quint64 fileId)
{
    platform::FileStamp stamp;
    stamp.size = size;
    stamp.modifiedNs = 1767225600123456789;
    stamp.changedNs = stamp.modifiedNs + 1000;
    stamp.volume = 2049;
    stamp.fileId = fileId;
    stamp.valid = true;
    return stamp;
}

// A saved record without its closing digest, which the fuzz target adds.
bool installRecordSeed(const QString &seeds, const QString &scratch, const QStringList &paths)
{
    InstallRecord record(QStringLiteral("/fuzz/install"));
    // No such files exist: size, file id and digest all derive from the path. "Talvix.exe" has 10
    // characters, which gives size 10000 and file id 10.
    for (const QString &path : paths)
        record.setVerified(
            path, stamp(path.size() * 1000, quint64(path.size())), Sha256::hash(path.toUtf8()));
    const QString file = scratch + "/install-record";
    QFile saved(file);
    // The record must be saved before it is opened for reading. The last 32 bytes are the SHA-256
    // digest, which the target computes again over the rest.
    return record.save(file) && saved.open(QIODevice::ReadOnly)
        && write(QString("%1/record-%2-files").arg(seeds).arg(paths.size()),
            saved.readAll().chopped(32));
}

} // namespace

int main(int argc, char **argv)
{
    const QTemporaryDir scratch;
    if (argc != 2 || !scratch.isValid()) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    bool made = true;
    const auto seeds = [&](const char *target) {
        const QString path = folder.filePath(QString(target) + "/seeds");
        // mkpath() stands first so that it runs even when an earlier step has failed.
        made = QDir().mkpath(path) && made;
        return path;
    };
    for (const qint64 size : { qint64(0), qint64(40000), ChunkIndex::indexedFileSize + 5 })
        made = made && chunkIndexSeed(seeds("chunkindex"), scratch.path(), size);
    made = made && installRecordSeed(seeds("installrecord"), scratch.path(), {})
        && installRecordSeed(seeds("installrecord"), scratch.path(),
            { "Talvix.exe", "talvix-1.5/data/données/ü.pak", "talvix-1.5/Talvix.exe" });
    // seeds() has created the folder by the time open() runs, so Missing::Fail is met only if that
    // went wrong.
    const OwnFolder notes
        = OwnFolder::open(seeds("resumenote"), QString(), OwnFolder::Missing::Fail);
    made = made
        && ResumeNote { "https://cdn.test/r/talvix-1.5/data/big.pak", "\"5f3a9c-1b2\"" }.save(
            notes, "note-etag")
        && ResumeNote { "https://cdn.test/r/talvix-1.5/data/big.pak",
               "Wed, 21 Oct 2026 07:28:00 GMT" }
               .save(notes, "note-last-modified");
    if (!made) {
        std::fprintf(stderr, "Cannot write the seeds into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
