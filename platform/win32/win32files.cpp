#include "platform/win32/win32files.h"

namespace win32files {

namespace {

// 100 ns ticks from 1601 to 1970.
constexpr long long unixEpochTicks = 116444736000000000LL;

long long unixNanoseconds(const LARGE_INTEGER &ticks)
{
    return (ticks.QuadPart - unixEpochTicks) * 100;
}

bool isFile(const std::wstring &path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring fileName(const std::wstring &path)
{
    const size_t separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? path : path.substr(separator + 1);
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
    BY_HANDLE_FILE_INFORMATION information = {};
    FILE_BASIC_INFO basic = {};
    const bool read = GetFileType(file) == FILE_TYPE_DISK
        && GetFileInformationByHandle(file, &information)
        && GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof(basic));
    CloseHandle(file);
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

bool replaceFile(
    const std::wstring &source, const std::wstring &target, const std::wstring &asideFolder)
{
    constexpr DWORD replacing = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (MoveFileExW(source.c_str(), target.c_str(), replacing))
        return true;
    const DWORD refusal = GetLastError();
    // A running program's file cannot be replaced or removed, but it can be
    // renamed on its volume. A folder in the way is never set aside.
    const bool inUse = refusal == ERROR_ACCESS_DENIED || refusal == ERROR_SHARING_VIOLATION;
    const std::wstring aside = inUse && isFile(target) ? moveAside(target, asideFolder) : L"";
    if (aside.empty()) {
        SetLastError(refusal);
        return false;
    }
    if (MoveFileExW(source.c_str(), target.c_str(), replacing))
        return true;
    const DWORD failure = GetLastError();
    // Without replacing, so that nothing that appeared meanwhile is lost.
    MoveFileExW(aside.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
    SetLastError(failure);
    return false;
}

} // namespace win32files
