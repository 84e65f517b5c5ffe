#include "updater/state/linksaferemoval.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

bool LinkSafeRemoval::remove(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return true;
    return removeEntry(path);
}

bool LinkSafeRemoval::removeEntry(const QString &path)
{
    const QFileInfo info(path);
    if (info.isSymLink() || info.isJunction() || !info.isDir()) {
        // A link to a folder is a directory entry on Windows, a file on Unix.
        return QFile::remove(path) || QDir().rmdir(path);
    }
    bool removed = true;
    QDirIterator entries(
        path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (entries.hasNext())
        removed = removeEntry(entries.next()) && removed;
    return QDir().rmdir(path) && removed;
}
