#include "windows/shortcuts.h"

#include "common/datafolder.h"

#include <QDebug>
#include <QFile>

namespace {

// The debug lines of one kind of shortcut; the Start Menu one says more.
struct ShortcutLog {
    const char *folderFailed;
    const char *appDataFailed;
    const char *saveFailed;
    const char *saved;
    bool verbose;
};

const ShortcutLog startMenuLog = { "Failed to retrieve Start Menu folder path",
    "[START] Failed to retrieve AppData folder path", "[START] Error saving path to Start Menu: ",
    "[START] Shortcut created successfully in Start Menu!", true };
const ShortcutLog desktopLog
    = { "Failed to retrieve desktop folder path", "Failed to retrieve AppData folder path",
          "Error saving desktop folder path", "Shortcut created successfully!", false };

QString linkFileIn(const QString &folder)
{
    return platform::appendPath(folder, platform::shortcutFileName("Talvix"));
}

platform::Result createShortcut(const QString &folder, const ShortcutLog &log)
{
    if (log.verbose)
        qDebug() << "Startmenu path: " << folder;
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
        qDebug() << "[START] PathAppendW: " << linkFile;
        qDebug() << "[START] Apending Talvix.lnk to Start Menu";
        qDebug() << "[START] FAIL AppData Path: " << target;
        qDebug() << "[START]  FAIL startMenuProgPath Path: " << linkFile;
    }
    const platform::Result result = platform::writeShortcut(linkFile, target, "--hide", "Talvix");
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
