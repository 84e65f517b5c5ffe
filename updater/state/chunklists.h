#pragma once

#include "common/statefolder.h"
#include "platform/platform.h"
#include "updater/transfer/chunkindex.h"

#include <QSet>
#include <QString>

#include <optional>

// The chunk lists of installed large files, kept in the state folder so that
// an update reads only the parts of the old copy it reuses instead of
// chunking all of it again. A list holds for the file's state it was saved
// with: when the file's stamp (size, times, identity) moved since, or the
// list is damaged, cut off or of another format, it is not used.
class ChunkLists {
public:
    explicit ChunkLists(const StateFolder &state);

    // relativePath: the file's path in the install, as the install record names it.
    bool save(const QString &relativePath, const platform::FileStamp &stamp,
        const ChunkIndex &chunks) const;
    std::optional<ChunkIndex> load(
        const QString &relativePath, const platform::FileStamp &stamp) const;
    void forget(const QString &relativePath) const;
    // Removes the lists of files not in relativePaths (no longer listed).
    void retainOnly(const QSet<QString> &relativePaths) const;

    // The list file's bytes, and what they hold when they are well formed;
    // what is read is bounded by the size of the file stamp names.
    static QByteArray serialize(const platform::FileStamp &stamp, const ChunkIndex &chunks);
    static std::optional<ChunkIndex> parse(
        const QByteArray &bytes, const platform::FileStamp &stamp);
    static qint64 maximumSize(qint64 fileSize);

private:
    static QString fileName(const QString &relativePath);

    StateFolder state;
};
