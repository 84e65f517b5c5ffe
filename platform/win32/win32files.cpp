#include "platform/win32/win32files.h"

#include <cstring>
#include <utility>

namespace win32files {

namespace {

// 100 ns ticks from 1601 to 1970.
constexpr long long unixEpochTicks = 116444736000000000LL;
// A hostile tree may nest folders without end; each level holds a handle.
constexpr int deepestRemoval = 128;

long long unixNanoseconds(const LARGE_INTEGER &ticks)
{
    return (ticks.QuadPart - unixEpochTicks) * 100;
}

bool notFound(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

Kind kindOfAttributes(DWORD attributes)
{
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Kind::Link;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::Folder : Kind::File;
}

// What a handle opened with FILE_FLAG_OPEN_REPARSE_POINT is: a reparse
// point there was opened as itself and shows as one.
Kind kindOfHandle(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION information = {};
    if (GetFileType(handle) != FILE_TYPE_DISK
        || !GetFileInformationByHandle(handle, &information)) {
        return Kind::Other;
    }
    return kindOfAttributes(information.dwFileAttributes);
}

std::wstring pathIn(const Folder &folder, const std::wstring &name)
{
    return folder.path + L"\\" + name;
}

std::wstring fileName(const std::wstring &path)
{
    const size_t separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

bool isFile(const std::wstring &path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Opens path, never through a reparse point. Windows opens the reparse point
// itself with FILE_FLAG_OPEN_REPARSE_POINT; Wine follows a link even then,
// but shows a link to a folder in its attributes, so they are looked at
// first. found tells what is there when nothing was opened.
HANDLE openOwn(const std::wstring &path, DWORD access, DWORD sharing, DWORD disposition,
    DWORD flags, Kind *found)
{
    const Kind before = kindOf(path);
    if (before == Kind::Link || before == Kind::Other) {
        *found = before;
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE handle = CreateFileW(path.c_str(), access, sharing, nullptr, disposition,
        flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        *found = kindOf(path);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    *found = kindOfHandle(handle);
    return handle;
}

std::vector<std::wstring> entryNames(const std::wstring &folder)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..")
            names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

bool removePath(const std::wstring &path, int depth)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return notFound(GetLastError());
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // The link itself goes: a folder link as a folder, a file link as a file.
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str())
                                                       : DeleteFileW(path.c_str());
    }
    // Held without sharing deletion while it is emptied, so that it cannot
    // be swapped for a junction meanwhile; removed through the same handle.
    Kind kind = Kind::Missing;
    const HANDLE handle = openOwn(path, DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, &kind);
    if (handle == INVALID_HANDLE_VALUE)
        return kind == Kind::Missing;
    bool emptied = kind == Kind::File || kind == Kind::Folder;
    if (kind == Kind::Folder) {
        emptied = depth < deepestRemoval;
        for (const std::wstring &name : emptied ? entryNames(path) : std::vector<std::wstring>())
            emptied = removePath(path + L"\\" + name, depth + 1) && emptied;
    }
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    const bool removed = emptied
        && SetFileInformationByHandle(
            handle, FileDispositionInfo, &disposition, sizeof(disposition));
    CloseHandle(handle);
    return removed;
}

// Renames target into asideFolder under a name no file there has yet; the
// new name, or empty when the rename failed.
std::wstring moveAside(const std::wstring &target, const std::wstring &asideFolder)
{
    // Process and time keep apart the names of earlier runs, whose programs
    // may still be running from the folder.
    const std::wstring stem = asideFolder + L"\\" + fileName(target) + L"."
        + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::wstring aside = stem + L"-" + std::to_wstring(attempt);
        if (MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH))
            return aside;
        const DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS)
            return {};
    }
    return {};
}

// Moves the open file itself, whatever name it has now.
bool renameByHandle(HANDLE file, const std::wstring &target)
{
    const size_t nameBytes = target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes, 0);
    auto *rename = reinterpret_cast<FILE_RENAME_INFO *>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = DWORD(nameBytes);
    std::memcpy(rename->FileName, target.c_str(), nameBytes);
    return SetFileInformationByHandle(file, FileRenameInfo, rename, DWORD(buffer.size()));
}

} // namespace

FileStamp fileStamp(const std::wstring &path)
{
    // Attributes only, and every kind of sharing, so that neither a running
    // program nor a writer stands in the way; backup semantics let a folder
    // open too, to be told apart below rather than failing oddly.
    const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {};
    const FileStamp stamp = fileStamp(file);
    CloseHandle(file);
    return stamp;
}

FileStamp fileStamp(HANDLE file)
{
    BY_HANDLE_FILE_INFORMATION information = {};
    FILE_BASIC_INFO basic = {};
    const bool read = GetFileType(file) == FILE_TYPE_DISK
        && GetFileInformationByHandle(file, &information)
        && GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof(basic));
    if (!read || (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return {};

    FileStamp stamp;
    stamp.size
        = (static_cast<long long>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    stamp.modifiedNs = unixNanoseconds(basic.LastWriteTime);
    stamp.changedNs = unixNanoseconds(basic.ChangeTime);
    stamp.volume = information.dwVolumeSerialNumber;
    stamp.fileId = (static_cast<unsigned long long>(information.nFileIndexHigh) << 32)
        | information.nFileIndexLow;
    stamp.valid = true;
    return stamp;
}

Kind kindOf(const std::wstring &path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return notFound(GetLastError()) ? Kind::Missing : Kind::Other;
    return kindOfAttributes(attributes);
}

Folder::Folder(std::wstring path, HANDLE handle, std::shared_ptr<const Folder> parent)
    : path(std::move(path))
    , handle(handle)
    , parent(std::move(parent))
{
}

Folder::~Folder()
{
    CloseHandle(handle);
}

namespace {

constexpr DWORD folderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
// Others may read and write inside, but not rename or remove the folder.
constexpr DWORD folderSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

} // namespace

FolderRef openFolder(const std::wstring &path)
{
    const HANDLE handle = CreateFileW(path.c_str(), folderAccess, folderSharing, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    if (kindOfHandle(handle) != Kind::Folder) {
        CloseHandle(handle);
        return nullptr;
    }
    return std::make_shared<const Folder>(path, handle, nullptr);
}

FolderRef openFolderIn(const FolderRef &folder, const std::wstring &name, Kind *found)
{
    const std::wstring path = pathIn(*folder, name);
    const HANDLE handle = openOwn(
        path, folderAccess, folderSharing, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, found);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    if (*found != Kind::Folder) {
        CloseHandle(handle);
        return nullptr;
    }
    return std::make_shared<const Folder>(path, handle, folder);
}

bool makeFolderIn(const Folder &folder, const std::wstring &name)
{
    return CreateDirectoryW(pathIn(folder, name).c_str(), nullptr);
}

HANDLE openFileIn(const Folder &folder, const std::wstring &name, Access access, Kind *found)
{
    DWORD rights = GENERIC_READ | GENERIC_WRITE | DELETE;
    DWORD sharing = FILE_SHARE_READ;
    DWORD disposition = OPEN_ALWAYS;
    switch (access) {
    case Access::Read:
        rights = GENERIC_READ;
        sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        disposition = OPEN_EXISTING;
        break;
    case Access::ReadWrite:
        disposition = OPEN_EXISTING;
        break;
    case Access::Create:
        break;
    case Access::Append:
        // Another instance may write its lines too, and the file is renamed
        // when it is full.
        rights = GENERIC_WRITE;
        sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        break;
    }
    const HANDLE handle
        = openOwn(pathIn(folder, name), rights, sharing, disposition, FILE_ATTRIBUTE_NORMAL, found);
    if (handle != INVALID_HANDLE_VALUE && *found != Kind::File) {
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

std::vector<Entry> entries(const Folder &folder)
{
    std::vector<Entry> listed;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(pathIn(folder, L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return listed;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        const Kind kind = kindOfAttributes(found.dwFileAttributes);
        const long long size = kind == Kind::File
            ? (static_cast<long long>(found.nFileSizeHigh) << 32) | found.nFileSizeLow
            : 0;
        listed.push_back({ name, kind, size });
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return listed;
}

bool removeIn(const Folder &folder, const std::wstring &name)
{
    return removePath(pathIn(folder, name), 0);
}

bool renameIn(const Folder &folder, const std::wstring &name, const std::wstring &newName)
{
    const std::wstring from = pathIn(folder, name);
    const std::wstring to = pathIn(folder, newName);
    constexpr DWORD replacing = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (MoveFileExW(from.c_str(), to.c_str(), replacing))
        return true;
    // A folder in the way is no file of ours: it goes, and the move is tried again.
    return kindOf(to) == Kind::Folder && removePath(to, 0)
        && MoveFileExW(from.c_str(), to.c_str(), replacing);
}

bool installFile(HANDLE staged, const Folder &target, const std::wstring &targetName,
    const Folder *aside, FileStamp *installed)
{
    const std::wstring path = pathIn(target, targetName);
    if (!renameByHandle(staged, path)) {
        const DWORD refusal = GetLastError();
        // A running program's file cannot be replaced or removed, but it can
        // be renamed on its volume. A folder in the way is never set aside.
        const bool inUse = refusal == ERROR_ACCESS_DENIED || refusal == ERROR_SHARING_VIOLATION;
        const std::wstring setAside
            = inUse && aside && isFile(path) ? moveAside(path, aside->path) : L"";
        if (setAside.empty()) {
            SetLastError(refusal);
            return false;
        }
        if (!renameByHandle(staged, path)) {
            const DWORD failure = GetLastError();
            // Without replacing, so that nothing that appeared meanwhile is lost.
            MoveFileExW(setAside.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH);
            SetLastError(failure);
            return false;
        }
    }
    *installed = fileStamp(staged);
    return true;
}

} // namespace win32files
