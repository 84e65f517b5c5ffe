#pragma once

#include "platform/folderhandle.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <memory>

class QFile;
class QSettings;
class QWindow;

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
// The same for a file held open, which keeps its stamp from moving later.
void makeExecutable(QFile &file);

// Has the memory allocator keep freed blocks of a few mebibytes for reuse.
// Reading a fast connection, the network layer takes and frees such a block
// for every read; fresh from the system each time, each 4 KiB page of it
// costs a page fault, and a download took up to five times the CPU.
void keepFreedBlocks();

// Gives the keyboard focus to a top-level window of this program that was
// just raised, as of now. The window system may ignore the toolkit's own
// request, which carries the time of the last event this program saw: older
// than the focus of a window that has just gone.
void takeFocus(QWindow *window);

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
// The stamp of an open file, whatever its name is now.
FileStamp fileStamp(const QFile &file);

// What is at a path or a folder's entry, seen without following a link.
enum class EntryKind {
    Missing,
    File, // a regular file of this user's
    Folder, // a real folder of this user's
    Link, // a symbolic link, a junction or another reparse point
    Other, // a FIFO, a device, a socket, or another user's file or folder
};

// The kind of path's own entry; a link there is not followed.
EntryKind entryKind(const QString &path);

// One entry of a folder, seen without following a link.
struct FolderEntry {
    QString name;
    EntryKind kind = EntryKind::Missing;
    qint64 size = 0; // of a file
};

// How a file in a folder is opened.
enum class FileAccess {
    Read,
    ReadWrite,
    Create, // read-write, made when missing
    Append, // write-only at the end, made when missing
};

// Opens path itself as a folder, following links: where a walk starts.
FolderHandle openFolder(const QString &path);
// Opens name in folder when it is a real folder of this user's, never
// through a link; found tells what is there otherwise.
FolderHandle openFolderIn(const FolderHandle &folder, const QString &name, EntryKind *found);
// True while the folder's path still names that very folder: nothing was
// moved away or put in its place since it was opened.
bool stillNamed(const FolderHandle &folder);
// Makes the folder name in folder; false when anything is there already.
bool makeFolderIn(const FolderHandle &folder, const QString &name);
// Lets only the owner in.
bool restrictToOwner(const FolderHandle &folder);
// Opens name in folder into file (unbuffered) when it is a regular file of
// this user's: never through a link, and never waiting on a FIFO or a
// device. found tells what is there otherwise.
bool openFileIn(QFile &file, const FolderHandle &folder, const QString &name, FileAccess access,
    EntryKind *found);
QList<FolderEntry> folderEntries(const FolderHandle &folder);
// Removes name from folder: a link as a link, a folder with everything in
// it, links inside removed and never followed. True when nothing is left.
bool removeIn(const FolderHandle &folder, const QString &name);
// Moves name over newName in folder, whatever newName is.
bool renameIn(const FolderHandle &folder, const QString &name, const QString &newName);

// A second descriptor of an open file, for QFile::open(int, ...) on another
// thread; -1 on failure. The two share their position.
int duplicateDescriptor(const QFile &file);
void closeDescriptor(int descriptor);
// Writes the file's bytes to the disk.
bool syncFile(QFile &file);

// Reads up to length bytes of the open file at offset into buffer without
// using its position (Windows moves it); the bytes read, 0 at the end, or -1.
qint64 readAt(const QFile &file, qint64 offset, char *buffer, qint64 length);
// Writes length bytes of data into the open file at offset, likewise without
// using its position, so that other threads may write elsewhere in it at
// the same time; false unless every byte was written.
bool writeAt(const QFile &file, qint64 offset, const char *data, qint64 length);
// Copies length bytes of from at fromOffset into to at toOffset without using
// either position: in the kernel, sharing the blocks where the file system
// can, and through a buffer where the system cannot copy between the two.
// False unless every byte was copied.
bool copyRange(
    const QFile &from, qint64 fromOffset, const QFile &to, qint64 toOffset, qint64 length);

enum class InstallResult {
    Installed,
    Changed, // no longer the file that was verified: nothing was installed
    Failed, // the system refused; the staged file stays where it was
};

// Moves the open file staged, named stagedName in stagingFolder, over
// targetName in targetFolder, only while it is still the file that was
// verified: unchanged since its stamp verified was taken, and the very file
// its name holds, checked right before the move (on Windows, where it is
// held open against every change, it is moved by its handle). Where the
// system refuses to replace a file in use (a running program on Windows),
// the target is first renamed into asideFolder under a unique name, to be
// removed at a later start (StateFolder::emptyTrash); when the new file then
// cannot follow, the old one is put back. installed: the file's stamp once
// in place.
InstallResult installFile(QFile &staged, const FolderHandle &stagingFolder,
    const QString &stagedName, const FileStamp &verified, const FolderHandle &targetFolder,
    const QString &targetName, const FolderHandle &asideFolder, FileStamp *installed);

} // namespace platform
