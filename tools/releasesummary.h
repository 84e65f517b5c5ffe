#pragma once

#include "updater/release/schemareader.h"
#include "updater/transfer/chunkindex.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// What a release changes against the previous one, and what players fetch to
// get it, worked out as the installer fetches: a file already installed with
// the listed digest costs nothing; a file with a chunk index whose older copy
// is on the player's disk (at the same path, or the same file in the newest
// other version folder) costs its index and the chunks that copy lacks; any
// other file costs its size. A player on the previous release is taken to
// hold exactly what the previous schema lists.
class ReleaseSummary {
public:
    struct File {
        QString path; // "/"-rooted, as the schema lists it
        QByteArray digest; // raw
        qint64 size = 0;
        QByteArray chunkIndex; // serialized; empty for files without one
    };
    // Bytes of the bodies a player fetches.
    struct Cost {
        qint64 wholeFiles = 0;
        qint64 wholeBytes = 0;
        // The chunk indexes fetched beside large whole files: the installer
        // keeps them for the file's next update.
        qint64 wholeIndexBytes = 0;
        qint64 piecedFiles = 0; // put together from an older copy
        qint64 piecedBytes = 0; // their size
        qint64 indexBytes = 0;
        qint64 chunkBytes = 0;
        // Counted whole although the installer pieces them together: the
        // older copy's chunks were not at hand, so the figure is an upper bound.
        qint64 countedWhole = 0;

        qint64 total() const;
    };
    // The chunks of a file the previous schema lists; nothing when they are not at hand.
    using OlderChunks = std::function<std::optional<ChunkIndex>(const SchemaEntry &older)>;

    ReleaseSummary(
        const QList<File> &files, const std::optional<Schema> &previous, OlderChunks olderChunks);

    // For people: the changed files and what each kind of player fetches.
    // previousName says where the previous schema came from.
    QString text(
        const QString &version, const QString &previousVersion, const QString &previousName) const;

    QStringList added;
    QStringList changed;
    QStringList removed;
    qsizetype unchanged = 0;
    Cost previousPlayer;
    Cost newPlayer;

private:
    void addFetch(const File &file, const SchemaEntry *older);
    const SchemaEntry *olderCopy(const QString &path) const;

    std::optional<Schema> previous;
    QHash<QString, const SchemaEntry *> previousByPath;
    QStringList previousVersionFolders; // newest first
    int listedVersionFolders = 0;
    OlderChunks olderChunks;
};
