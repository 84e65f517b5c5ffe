/*
 * Creates and deletes the links to the installed program in the Start Menu and on the desktop.
 * Both kinds take the same path through the code and differ only in the folder the platform names
 * and in the log texts. Creating and removing build the link's path with one helper, so a removal
 * looks for the file that was written.
 */
#include "windows/shortcuts.h"

#include "common/datafolder.h"
#include "common/fixedtexts.h"

#include <QDebug>
#include <QFile>

namespace {

// The debug lines of one kind of shortcut; the Start Menu one says more.
struct ShortcutLog {
    const char *folderFailed;
    const char *appDataFailed;
    const char *saveFailed;
    const char *saved;
    // Adds the paths to the log, and the result code when saving fails.
    bool verbose;
};

// Filled by position: the four texts share one type, so a swapped pair would still compile and log
// the wrong message.
const ShortcutLog startMenuLog
    = { fixed::log::startMenuFolderFailed, fixed::log::startMenuAppDataFailed,
          fixed::log::startMenuSaveFailed, fixed::log::startMenuSaved, true };
const ShortcutLog desktopLog = { fixed::log::desktopFolderFailed, fixed::log::desktopAppDataFailed,
    fixed::log::desktopSaveFailed, fixed::log::desktopSaved, false };

QString linkFileIn(const QString &folder)
{
    return platform::appendPath(folder, platform::shortcutFileName(fixed::name::shortcutBase));
}

// Both folders are checked before anything is written. A missing one gives resultFail, which is
// -2147467259 as a signed number and so passes the callers' test for negative results.
platform::Result createShortcut(const QString &folder, const ShortcutLog &log)
{
    if (log.verbose)
        qDebug() << fixed::log::startMenuPath << folder;
    if (folder.isEmpty()) {
        qDebug() << log.folderFailed;
        return platform::resultFail;
    }
    const QString appData = platform::roamingAppDataFolder();
    if (appData.isEmpty()) {
        qDebug() << log.appDataFailed;
        return platform::resultFail;
    }
    const QString target = DataFolder::installedExecutable(appData);
    const QString linkFile = linkFileIn(folder);
    if (log.verbose) {
        qDebug() << fixed::log::startMenuLinkPath << linkFile;
        qDebug() << fixed::log::startMenuAppending;
        qDebug() << fixed::log::startMenuTarget << target;
        qDebug() << fixed::log::startMenuLinkFile << linkFile;
    }
    const platform::Result result = platform::writeShortcut(
        linkFile, target, fixed::name::hideArgument, fixed::name::shortcutDescription);
    // Only negative values are failures, as with an HRESULT: a result of 1 is logged as saved and
    // returned unchanged.
    if (result < 0) {
        if (log.verbose)
            qDebug() << log.saveFailed << result;
        else
            qDebug() << log.saveFailed;
    } else {
        qDebug() << log.saved;
    }
    return result;
}

// An empty folder means the system named none. The result of the deletion is dropped, so a
// shortcut that is already gone is no error.
void removeShortcut(const QString &folder)
{
    if (!folder.isEmpty())
        QFile::remove(linkFileIn(folder));
}

} // namespace

platform::Result createStartMenuShortcut()
{
    return createShortcut(platform::startMenuFolder(), startMenuLog);
}

platform::Result createDesktopShortcut()
{
    return createShortcut(platform::desktopFolder(), desktopLog);
}

void removeStartMenuShortcut()
{
    removeShortcut(platform::startMenuFolder());
}

void removeDesktopShortcut()
{
    removeShortcut(platform::desktopFolder());
}
