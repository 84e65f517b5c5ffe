#pragma once

// File identity, the program's own folders and the install of a verified
// file for the Windows platform backend, kept free of Qt so that they build
// and run on their own (under Wine too).

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

namespace win32files {

// The fields of platform::FileStamp, as Win32 reports them.
struct FileStamp {
    long long size = -1;
    long long modifiedNs = 0; // LastWriteTime, ns since 1970
    long long changedNs = 0; // ChangeTime, ns since 1970
    unsigned long long volume = 0; // volume serial number
    unsigned long long fileId = 0; // nFileIndexHigh and nFileIndexLow
    bool valid = false; // a file on a disk, not a folder or device
};

// One open for attributes only, shared with every other reader and writer.
FileStamp fileStamp(const std::wstring &path);
// The stamp of an open file.
FileStamp fileStamp(HANDLE file);

// What is at a path, seen without following a link. Windows has no owner
// check here: the profile's folders are the user's own by their ACLs.
enum class Kind {
    Missing,
    File,
    Folder,
    Link, // a junction, a symbolic link or another reparse point
    Other, // a device, or what cannot be looked at
};

Kind kindOf(const std::wstring &path);

// A folder held open without sharing deletion, so that it cannot be
// renamed, removed or replaced by a junction while it is held; it holds the
// folders it was reached through the same way. Paths below it therefore
// lead where they led when it was opened.
struct Folder {
    Folder(std::wstring path, HANDLE handle, std::shared_ptr<const Folder> parent);
    ~Folder();
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;

    const std::wstring path;
    const HANDLE handle;
    const std::shared_ptr<const Folder> parent;
};
using FolderRef = std::shared_ptr<const Folder>;

// Opens path itself as a folder, following a link: where a walk starts.
FolderRef openFolder(const std::wstring &path);
// Opens name in folder when it is a real folder, never through a reparse
// point; found tells what is there otherwise.
FolderRef openFolderIn(const FolderRef &folder, const std::wstring &name, Kind *found);
bool makeFolderIn(const Folder &folder, const std::wstring &name);

enum class Access { Read, ReadWrite, Create, Append };

// Opens name in folder when it is a regular file on a disk, never through a
// reparse point; found tells what is there otherwise. Files opened for
// reading and writing share reading only: no other program can write,
// rename, replace or remove them while they are open.
HANDLE openFileIn(const Folder &folder, const std::wstring &name, Access access, Kind *found);

struct Entry {
    std::wstring name;
    Kind kind = Kind::Missing;
    long long size = 0;
};
std::vector<Entry> entries(const Folder &folder);

// Removes name from folder: a reparse point as itself, a folder with
// everything in it, each real folder held open while it is emptied.
bool removeIn(const Folder &folder, const std::wstring &name);
// Moves name over newName in folder, whatever newName is.
bool renameIn(const Folder &folder, const std::wstring &name, const std::wstring &newName);

// Moves the open file staged over targetName in target by its handle, so
// that the very file that was verified moves, whatever its name holds now.
// When the target is in use and cannot be replaced (a running program),
// renames it into aside (when given) first, and back when the new file then
// cannot follow. installed: the file's stamp once in place. On false,
// GetLastError() tells the first failure.
bool installFile(HANDLE staged, const Folder &target, const std::wstring &targetName,
    const Folder *aside, FileStamp *installed);

} // namespace win32files
