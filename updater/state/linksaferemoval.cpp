/*
 * Splits a path into its parent folder and last name, then removes that name through a handle on
 * the parent.
 */
#include "updater/state/linksaferemoval.h"

#include "platform/platform.h"

#include <QDir>
#include <QFileInfo>

bool LinkSafeRemoval::remove(const QString &path)
{
    const QFileInfo entry(QDir::cleanPath(path));
    const QString name = entry.fileName();
    if (name.isEmpty() || name == QLatin1String("..") || name == QLatin1String("."))
        return false;
    const platform::FolderHandle parent = platform::openFolder(entry.absolutePath());
    // Without a parent to open, success needs nothing at the path, not even a dangling link, which
    // exists() alone would miss.
    if (!parent.isValid())
        return !entry.exists() && !entry.isSymLink();
    return platform::removeIn(parent, name);
}
