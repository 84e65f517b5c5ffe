#pragma once

#include <QString>
#include <QtGlobal>

#include <memory>

class QFile;
class QSettings;

// Everything the integration routines need from the operating system. One
// backend per system: platform_win.cpp (Win32) and platform_unix.cpp
// (freedesktop); CMake picks one.
namespace platform {

// A result in the manner of an HRESULT: negative means failure.
using Result = qint32;
inline constexpr Result resultOk = 0;
inline constexpr Result resultFail = qint32(0x80004005u); // E_FAIL

// The user's roaming application-data folder; empty when unavailable.
QString roamingAppDataFolder();
// The folder that holds the user's Start Menu entries; empty when unavailable.
QString startMenuFolder();
// The user's own desktop folder; empty when unavailable.
QString desktopFolder();
// The system folder for programs; empty when unavailable.
QString programFilesFolder();

// Joins one component to a path with the system's separator.
QString appendPath(const QString &folder, const QString &component);

// File name of a shortcut ("Talvix.lnk" on Windows, "Talvix.desktop" elsewhere).
QString shortcutFileName(const QString &baseName);

// Writes (or replaces) a shortcut that starts target with arguments.
Result writeShortcut(const QString &linkFile, const QString &target, const QString &arguments,
    const QString &description);

// The settings object that holds the per-user uninstall registration; its
// groups are the registered programs.
std::unique_ptr<QSettings> openUninstallSettings();

// The removal of the data folder after an uninstall.
struct FolderRemoval {
    QString folder;
    // The removal goes ahead only while this file is still there (on Unix:
    // still holding token), so that a later start can call it off.
    QString marker;
    QString token;
    // The instance guard's lock file: on Unix the check and the move aside
    // happen while holding it, so that they cannot interleave with a start.
    QString instanceLock;
};

// Starts a detached process that waits five seconds, checks the marker, then
// moves the folder aside to a new sibling and removes that with everything in
// it: an install begun meanwhile is kept whole or was never there, and links
// inside are removed, never followed. The paths are passed so that no
// character in them can change the command.
bool startFolderRemoval(const FolderRemoval &removal);

// Lets the file be started as a program where the system needs a mode for it.
void makeExecutable(const QString &file);

// Writes what the system still holds of an open file to the disk.
bool flushToDisk(QFile &file);

// Moves source over target in one step (both on one volume). A target in use
// that cannot be replaced is first moved aside into asideFolder.
bool replaceFile(const QString &source, const QString &target, const QString &asideFolder);

} // namespace platform
