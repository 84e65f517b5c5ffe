/*
 * Walks down from a root one name at a time, each folder opened relative to the handle of the one
 * above, so that a checked parent is not looked up again by path. Names pass isPlainName before
 * they reach the platform calls. When an open fails, the reported kind of entry decides whether
 * setAside clears it for another try. Failures come back as an invalid OwnFolder or false, and an
 * invalid folder makes later calls fail too.
 */
#include "common/ownfolder.h"

#include "common/diagnostics.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// One component of a path, never one that leads elsewhere.
bool isPlainName(const QString &name)
{
    // Both separators are refused, since a name holding one would reach past a single folder.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains('/') && !name.contains('\\');
}

const char *kindName(platform::EntryKind kind)
{
    switch (kind) {
    case platform::EntryKind::File:
        return "a file";
    case platform::EntryKind::Folder:
        return "a folder";
    case platform::EntryKind::Link:
        return "a link";
    case platform::EntryKind::Missing:
    case platform::EntryKind::Other:
        break;
    }
    return "a special file or another user's";
}

} // namespace

OwnFolder::OwnFolder(platform::FolderHandle handle)
    : folderHandle(std::move(handle))
{
}

OwnFolder OwnFolder::open(
    const QString &root, const QString &relativePath, Missing missing, bool *made)
{
    if (missing != Missing::Fail && !QFileInfo::exists(root))
        QDir().mkpath(root);
    OwnFolder current(platform::openFolder(root));
    // With "a/../b", "a" is entered or made, ".." then gives an invalid folder and the walk stops;
    // "a" stays. An empty relativePath gives root itself.
    for (const QString &name : relativePath.split('/', Qt::SkipEmptyParts)) {
        if (!current.isValid())
            break;
        current = current.folder(name, missing, made);
    }
    return current;
}

OwnFolder OwnFolder::holding(const QString &filePath, Missing missing)
{
    // For "/x/y/f", "/x" is the root, taken as it is, and "y" is entered without following a link.
    const QFileInfo folder(QFileInfo(filePath).absolutePath());
    return open(folder.absolutePath(), folder.fileName(), missing);
}

bool OwnFolder::isValid() const
{
    return folderHandle.isValid();
}

QString OwnFolder::path() const
{
    return folderHandle.path();
}

const platform::FolderHandle &OwnFolder::handle() const
{
    return folderHandle;
}

OwnFolder OwnFolder::folder(const QString &name, Missing missing, bool *made) const
{
    if (!isValid() || !isPlainName(name))
        return {};
    platform::EntryKind found = platform::EntryKind::Missing;
    platform::FolderHandle inner = platform::openFolderIn(folderHandle, name, &found);
    if (inner.isValid() || missing == Missing::Fail)
        return OwnFolder(std::move(inner));
    // A regular file here is removed under Make, but under MakeReplacingLinks it stays and the
    // result is invalid.
    if (found != platform::EntryKind::Missing) {
        // A folder of the player's that cannot be opened is no stranger: it
        // stays, and among the install's folders only a link goes.
        const bool stranger = found != platform::EntryKind::Folder
            && (missing == Missing::Make || found == platform::EntryKind::Link);
        if (!stranger)
            return {};
        setAside(name, found);
    }
    // Another thread may make it at the same moment: then it is opened.
    if (platform::makeFolderIn(folderHandle, name) && made)
        *made = true;
    // This open alone decides the result: if the entry could not be removed or the folder not
    // made, it comes back invalid.
    return OwnFolder(platform::openFolderIn(folderHandle, name, &found));
}

bool OwnFolder::restrictToOwner() const
{
    return isValid() && platform::restrictToOwner(folderHandle);
}

bool OwnFolder::openFile(QFile &file, const QString &name, platform::FileAccess access) const
{
    if (!isValid() || !isPlainName(name))
        return false;
    platform::EntryKind found = platform::EntryKind::Missing;
    if (platform::openFileIn(file, folderHandle, name, access, &found))
        return true;
    // Nothing is in the way in these cases, so the failure has another cause and removing a
    // regular file would only lose it.
    if (found == platform::EntryKind::Missing || found == platform::EntryKind::File)
        return false;
    setAside(name, found);
    const bool makes
        = access == platform::FileAccess::Create || access == platform::FileAccess::Append;
    return makes && platform::openFileIn(file, folderHandle, name, access, &found);
}

bool OwnFolder::saveFile(
    const QString &name, const std::function<bool(QIODevice &)> &write, Sync sync) const
{
    const QString written = name + QStringLiteral(".new");
    QFile file;
    if (!openFile(file, written, platform::FileAccess::Create))
        return false;
    // A ".new" file left by an interrupted save may be reopened here, so its old bytes are cut
    // first. The && order means a failed write is never synced or renamed.
    const bool saved
        = file.resize(0) && write(file) && (sync == Sync::Later || platform::syncFile(file));
    // Closed before the rename, because Windows may refuse to rename an open file.
    file.close();
    if (saved && rename(written, name))
        return true;
    // The old file under name is untouched by a failed write; only the partial copy goes.
    remove(written);
    return false;
}

QList<platform::FolderEntry> OwnFolder::entries() const
{
    return isValid() ? platform::folderEntries(folderHandle) : QList<platform::FolderEntry>();
}

bool OwnFolder::remove(const QString &name) const
{
    return isValid() && isPlainName(name) && platform::removeIn(folderHandle, name);
}

bool OwnFolder::rename(const QString &name, const QString &newName) const
{
    return isValid() && isPlainName(name) && isPlainName(newName)
        && platform::renameIn(folderHandle, name, newName);
}

void OwnFolder::setAside(const QString &name, platform::EntryKind kind) const
{
    // A failed removal is only logged; callers learn of it when their next open fails.
    const bool removed = platform::removeIn(folderHandle, name);
    qCDebug(diagnostics) << "Found" << kindName(kind) << "where the program keeps its own,"
                         << (removed ? "removed it:" : "could not remove it:")
                         << path() + '/' + name;
}
