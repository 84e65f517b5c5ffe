#pragma once

// File identity and replacement for the Windows platform backend, kept free
// of Qt so that they build and run on their own (under Wine too).

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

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

// Moves source over target (same volume). When target is a file in use that
// cannot be replaced (a running program), renames it into asideFolder first;
// when source then cannot follow, renames it back. True when source is at
// target; on false, GetLastError() tells the first failure.
bool replaceFile(
    const std::wstring &source, const std::wstring &target, const std::wstring &asideFolder);

} // namespace win32files
