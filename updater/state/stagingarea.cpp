/*
 * Names, lists and clears the staging files, each called by a digest plus a suffix. The suffixes
 * tie the methods together: the name functions append them, keptParts strips one to get the digest
 * back, and sweep rebuilds the names to decide what stays.
 */
#include "updater/state/stagingarea.h"

namespace {
const char partSuffix[] = ".part";
const char resumeSuffix[] = ".resume";
const char assemblySuffix[] = ".assembly";
const char copySuffix[] = ".copy";
} // namespace

StagingArea::StagingArea(const StateFolder &state)
    : state(state)
{
}

QString StagingArea::folder() const
{
    return state.stagingPath();
}

OwnFolder StagingArea::open() const
{
    return state.openStaging();
}

std::shared_ptr<const StagingArea::Folders> StagingArea::openFolders() const
{
    return std::make_shared<const Folders>(Folders { open(), state.openTrash() });
}

QString StagingArea::partName(const QString &digest)
{
    return digest + partSuffix;
}

QString StagingArea::resumeName(const QString &digest)
{
    return digest + resumeSuffix;
}

QString StagingArea::assemblyName(const QString &digest)
{
    return digest + assemblySuffix;
}

QString StagingArea::copyName(const QString &digest, int number)
{
    return digest + copySuffix + QString::number(number);
}

QHash<QString, qint64> StagingArea::keptParts() const
{
    QHash<QString, qint64> kept;
    for (const platform::FolderEntry &entry : open().entries()) {
        // The kind is checked too, so a folder that happens to end in the suffix is not taken for
        // received bytes.
        if (entry.kind == platform::EntryKind::File && entry.name.endsWith(partSuffix))
            kept.insert(entry.name.chopped(int(qstrlen(partSuffix))), entry.size);
    }
    return kept;
}

int StagingArea::sweep(const QSet<QString> &wantedDigests) const
{
    const OwnFolder staging = open();
    int removed = 0;
    for (const platform::FolderEntry &entry : staging.entries()) {
        // The text before the first dot: "ab.part" and "ab.copy2" both give "ab", but only the
        // first equals a name that is kept.
        const QString digest = entry.name.section('.', 0, 0);
        // What is kept is opened as a file later, or removed then.
        const bool kept = wantedDigests.contains(digest)
            && (entry.name == partName(digest) || entry.name == resumeName(digest));
        // Assemblies and numbered copies go even when their digest is wanted. An entry that cannot
        // be removed is not counted.
        if (!kept && staging.remove(entry.name))
            ++removed;
    }
    return removed;
}

qint64 StagingArea::roomForUnlistedSize(qint64 available, qint64 total)
{
    // An endless body must not fill the volume; a small file must still
    // install on a nearly full one.
    const qint64 reserve = qMax(total / 20, qint64(1) << 30);
    // The reserve is 5% of the volume but at least 1 GiB. Of 100 GiB it is 5: with 50 free the
    // limit is 45, with 6 free it is 3, as half beats the 1 left above the reserve.
    return qMax<qint64>(0, qMax(available - reserve, available / 2));
}
