#pragma once

#include "updater/release/sha256.h"

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QString>

#include <optional>

// The chunks that ContentChunker cuts a file into, each with its SHA-256
// digest. Published beside a large file, it lets an installer that holds an
// older copy fetch only the chunks it does not have yet.
class ChunkIndex {
public:
    struct Chunk {
        qint64 offset;
        qint32 length;
        QByteArray digest; // raw 32-byte SHA-256
    };

    // Files from this size on are published with an index.
    static constexpr qint64 indexedFileSize = 4 * 1024 * 1024;
    // No index is larger, whatever size its file is listed with: what an
    // installer holds for one stays bounded (an index of the average chunk
    // size covers about 57 GiB; a larger file is fetched whole).
    static constexpr qint64 largestIndex = 32 * 1024 * 1024;

    // Chunks and hashes a file, reading it in large blocks; with fileDigest,
    // also the whole file's raw SHA-256 in the same read. ok is false when
    // the file cannot be read to its end or progress is cancelled.
    static ChunkIndex ofFile(const QString &path, bool *ok, Sha256::Progress *progress = nullptr,
        QByteArray *fileDigest = nullptr);
    // The same for an open device, from where it stands to its end.
    static ChunkIndex ofDevice(QIODevice &device, bool *ok, Sha256::Progress *progress = nullptr,
        QByteArray *fileDigest = nullptr);
    QByteArray serialize() const;
    // Nothing unless bytes are a well-formed index of a file of that size,
    // made with this chunker's parameters.
    static std::optional<ChunkIndex> parse(const QByteArray &bytes, qint64 expectedFileSize);
    // The size of the largest valid index of a file of that size, at most
    // largestIndex.
    static qint64 maximumSize(qint64 fileSize);
    // Whether a valid index of a file of that size can have that many bytes.
    static bool isPossibleSize(qint64 indexSize, qint64 fileSize);

    // The folder below the release root (and the base URL) that holds the indexes.
    static QString folderName();
    // "/<folder>/<digest>.idx": where the index of the file with that
    // digest (lower-case hex) lies below the release root and the base URL.
    static QString relativePath(const QString &fileDigestHex);

    qint64 fileSize() const;
    const QList<Chunk> &chunks() const;

private:
    static std::optional<ChunkIndex> read(
        QIODevice &device, Sha256::Progress *progress, QByteArray *fileDigest);

    qint64 size = 0;
    QList<Chunk> list;
};
