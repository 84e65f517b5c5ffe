/*
 * Works out what a release changes against the previous schema and how many bytes players
 * download, and puts both into text. The constructor does all the counting: one pass over the new
 * files prices a new player, one over the old entries builds the lookups, and a last one compares
 * the two and prices an update. That last pass depends on the lookups being complete. The text is
 * then made from the stored counts and lists alone.
 */
#include "releasesummary.h"

#include "releasefolders.h"
#include "updater/release/versionfolders.h"

#include <QLocale>
#include <QSet>

#include <utility>

namespace {

// Longer lists are cut short: a first release lists every file as added.
constexpr qsizetype pathsShown = 10;

// Paths start with a slash, so section 0 is empty and section 1 is the top folder:
// /talvix-1.2.3/data/a.bin gives talvix-1.2.3. For /Talvix.exe it gives the file name, which is no
// version folder.
QString topFolder(const QString &path)
{
    return path.section('/', 1, 1);
}

// Gives 1536 as "1536 bytes (1.50 KiB)". The C locale keeps the output the same on every system.
QString bytes(qint64 count)
{
    const QString exact = QString("%1 bytes").arg(count);
    if (count < 1024)
        return exact;
    return QString("%1 (%2)").arg(exact, QLocale::c().formattedDataSize(count));
}

// Twelve added paths give ten lines and then "... and 2 more added".
void appendPaths(QStringList &lines, const char *label, const QStringList &paths)
{
    for (qsizetype i = 0; i < paths.size() && i < pathsShown; ++i)
        lines << QString("    %1 %2").arg(QLatin1String(label), paths.at(i));
    if (paths.size() > pathsShown)
        lines << QString("    ... and %1 more %2").arg(paths.size() - pathsShown).arg(label);
}

QString files(qint64 count)
{
    return QString(count == 1 ? "%1 file" : "%1 files").arg(count);
}

// One line for each way of fetching.
QStringList describe(const ReleaseSummary::Cost &cost)
{
    QStringList lines;
    if (cost.wholeFiles > 0) {
        lines << QString("    %1 whole: %2").arg(files(cost.wholeFiles),
                     bytes(cost.wholeBytes + cost.wholeIndexBytes))
                + (cost.wholeIndexBytes > 0
                        ? QString(" (chunk indexes %1)").arg(cost.wholeIndexBytes)
                        : QString());
    }
    if (cost.piecedFiles > 0) {
        lines << QString("    %1 from changed chunks: %2 (chunk indexes %3, changed chunks %4 "
                         "of %5)")
                     .arg(files(cost.piecedFiles), bytes(cost.indexBytes + cost.chunkBytes))
                     .arg(cost.indexBytes)
                     .arg(cost.chunkBytes)
                     .arg(cost.piecedBytes);
    }
    // These files are already part of the whole files above; the line only says that the total is
    // an upper bound.
    if (cost.countedWhole > 0) {
        lines << QString("    (at most: %1 counted whole, as the chunks of the older copy were "
                         "not at hand)")
                     .arg(files(cost.countedWhole));
    }
    return lines;
}

QStringList fetchLines(const QString &who, const ReleaseSummary::Cost &cost)
{
    const QStringList ways = describe(cost);
    // Without any way of fetching there is nothing to download, and the line ends after "0 bytes"
    // with no colon.
    return QStringList { "  " + who + bytes(cost.total()) + (ways.isEmpty() ? "" : ":") } + ways;
}

} // namespace

qint64 ReleaseSummary::Cost::total() const
{
    // piecedBytes is left out because it is the full size of the pieced files, of which only
    // chunkBytes is fetched.
    return wholeBytes + wholeIndexBytes + indexBytes + chunkBytes;
}

ReleaseSummary::ReleaseSummary(
    const QList<File> &files, const std::optional<Schema> &previousSchema, OlderChunks chunks)
    : previous(previousSchema)
    , olderChunks(std::move(chunks))
{
    QSet<QString> listed;
    QSet<QString> versionFolders;
    for (const File &file : files) {
        listed.insert(file.path);
        if (ReleaseFolders::isVersionFolder(topFolder(file.path)))
            versionFolders.insert(topFolder(file.path));
        newPlayer.wholeFiles += 1;
        newPlayer.wholeBytes += file.size;
        newPlayer.wholeIndexBytes += file.chunkIndex.size();
    }
    listedVersionFolders = int(versionFolders.size());
    if (!previous)
        return;
    QSet<QString> previousFolders;
    // The lookup keeps pointers to the entries, so the list must not change or detach afterwards;
    // as_const keeps this loop from detaching it.
    for (const SchemaEntry &entry : std::as_const(previous->entries)) {
        previousByPath.insert(entry.relativePath, &entry);
        if (!listed.contains(entry.relativePath))
            removed << entry.relativePath;
        if (ReleaseFolders::isVersionFolder(topFolder(entry.relativePath)))
            previousFolders.insert(topFolder(entry.relativePath));
    }
    previousVersionFolders = VersionFolders::sorted(previousFolders.values());
    // Newest first, so that olderCopy() can stop at its first match.
    std::reverse(previousVersionFolders.begin(), previousVersionFolders.end());
    for (const File &file : files) {
        const SchemaEntry *before = previousByPath.value(file.path);
        // Only the same path counts as unchanged. A file that moved to a new version folder with
        // the same content is listed as added, yet may cost little if its chunks are found in the
        // older copy.
        if (before && before->hasDigest(file.digest)) {
            ++unchanged;
            continue;
        }
        (before ? changed : added) << file.path;
        addFetch(file, olderCopy(file.path));
    }
}

void ReleaseSummary::addFetch(const File &file, const SchemaEntry *older)
{
    Cost &cost = previousPlayer;
    // Piecing needs an index of the new file, an older copy and that copy's chunks. If one is
    // missing, the file is priced whole. olderChunks is called only once the first two are there,
    // and only its failure adds to countedWhole.
    const std::optional<ChunkIndex> wanted = file.chunkIndex.isEmpty() || !older
        ? std::nullopt
        : ChunkIndex::parse(file.chunkIndex, file.size);
    const std::optional<ChunkIndex> had = wanted ? olderChunks(*older) : std::nullopt;
    if (!had) {
        cost.countedWhole += wanted ? 1 : 0;
        cost.wholeFiles += 1;
        cost.wholeBytes += file.size;
        cost.wholeIndexBytes += file.chunkIndex.size();
        return;
    }
    // As the installer pieces it together: each chunk the older copy holds is
    // copied from it, the rest is fetched.
    QHash<QByteArray, qint32> reusable;
    for (const ChunkIndex::Chunk &chunk : had->chunks())
        reusable.insert(chunk.digest, chunk.length);
    cost.piecedFiles += 1;
    cost.piecedBytes += file.size;
    cost.indexBytes += file.chunkIndex.size();
    for (const ChunkIndex::Chunk &chunk : wanted->chunks()) {
        // A digest the older copy lacks yields -1, which equals no chunk length, so the chunk is
        // counted as fetched. With new chunks of 100, 200 and 300 bytes and an older copy that
        // holds the first two, chunkBytes grows by 300 and piecedBytes by 600.
        if (reusable.value(chunk.digest, -1) != chunk.length)
            cost.chunkBytes += chunk.length;
    }
}

// The installer's choice: the installed file at the same path, else the same
// file in the newest other version folder.
const SchemaEntry *ReleaseSummary::olderCopy(const QString &path) const
{
    if (const SchemaEntry *same = previousByPath.value(path))
        return same;
    // For /talvix-1.3.0/data/a.pak the rest is data/a.pak, which is then looked up as
    // /talvix-1.2.0/data/a.pak and so on. A file outside the version folders has no other place to
    // look.
    const QString folder = topFolder(path);
    const QString rest = path.section('/', 2);
    if (rest.isEmpty() || !ReleaseFolders::isVersionFolder(folder))
        return nullptr;
    for (const QString &other : previousVersionFolders) {
        if (const SchemaEntry *copy = previousByPath.value('/' + other + '/' + rest))
            return copy;
    }
    return nullptr;
}

QString ReleaseSummary::text(
    const QString &version, const QString &previousVersion, const QString &previousName) const
{
    QStringList lines;
    // With no previous schema every file would be an addition, so only their number is given, and
    // previousVersion and previousName are not used.
    if (!previous) {
        lines << QString("release %1, with no previous schema to compare:").arg(version)
              << QString("  files: %1").arg(newPlayer.wholeFiles);
    } else {
        lines << QString("release %1 against release %2 (%3):")
                     .arg(version, previousVersion, previousName)
              << QString("  files: %1 added, %2 changed, %3 removed, %4 unchanged")
                     .arg(added.size())
                     .arg(changed.size())
                     .arg(removed.size())
                     .arg(unchanged);
        appendPaths(lines, "added", added);
        appendPaths(lines, "changed", changed);
        appendPaths(lines, "removed", removed);
        lines << fetchLines(
            QString("a player on release %1 fetches ").arg(previousVersion), previousPlayer);
    }
    // With several version folders, a new player may piece one together from another.
    lines << fetchLines(
        listedVersionFolders > 1 ? "a new player fetches up to " : "a new player fetches ",
        newPlayer);
    return lines.join('\n');
}
