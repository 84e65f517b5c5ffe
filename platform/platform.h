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

// Has the memory allocator keep freed blocks of a few mebibytes for reuse.
// Reading a fast connection, the network layer takes and frees such a block
// for every read; fresh from the system each time, each 4 KiB page of it
// costs a page fault, and a download took up to five times the CPU.
void keepFreedBlocks();

// Makes sure a finished file's bytes reach the disk before the file replaces
// an installed one: at once where the system offers nothing better, or with
// the next flushVolume() where one call writes a whole volume's data.
bool flushBeforeReplace(QFile &file);
// Writes all data of the volume that holds folder to the disk.
bool flushVolume(const QString &folder);

// What the system says about one state of a file: when any of it changes, the
// bytes may have changed too. A write or an attribute change moves changedNs
// even when size and modification time are put back; replacing the file by
// another one changes its identity (volume, fileId).
struct FileStamp {
    qint64 size = -1;
    qint64 modifiedNs = 0; // last write, ns since the Unix epoch, full precision
    qint64 changedNs = 0; // status change: Linux st_ctim; Windows ChangeTime
    quint64 volume = 0; // st_dev; Windows volume serial number
    quint64 fileId = 0; // st_ino; Windows file index
    bool valid = false; // a regular file whose attributes could be read

    bool operator==(const FileStamp &other) const
    {
        return size == other.size && modifiedNs == other.modifiedNs && changedNs == other.changedNs
            && volume == other.volume && fileId == other.fileId && valid == other.valid;
    }
    bool operator!=(const FileStamp &other) const
    {
        return !(*this == other);
    }
};

// The stamp of the file at path, following links; not valid for a folder,
// a device or a file that cannot be reached. One open and close at most.
FileStamp fileStamp(const QString &path);

// Moves source over target in one step; both must lie on one volume. Where
// the system refuses to replace a file in use (a running program on
// Windows), target is first renamed into asideFolder under a unique name,
// to be removed at a later start (StateFolder::emptyTrash); when the new
// file then cannot follow, the old one is put back. False when source did
// not arrive at target, which then holds the old file unless putting it
// back failed too.
bool replaceFile(const QString &source, const QString &target, const QString &asideFolder);

} // namespace platform
