#pragma once

// The Win32 calls behind the Windows platform backend, kept free of Qt so
// that they build and run on their own.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace win32shell {

// Known folders of the current user (or the system); empty when unavailable.
std::wstring roamingAppDataFolder();
std::wstring desktopFolder();
std::wstring startMenuFolder();
std::wstring programFilesFolder();

// Joins component to folder with one backslash; empty when the result does
// not fit in MAX_PATH, so that callers fail instead of using a cut path.
std::wstring appendPath(const std::wstring &folder, const std::wstring &component);

// Writes (or replaces) the shell link linkFile starting target with
// arguments. COM must already be initialised on the calling thread.
HRESULT writeShellLink(const std::wstring &linkFile, const std::wstring &target,
    const std::wstring &arguments, const std::wstring &description);

// Starts, in a process that has no window and outlives us, a cmd.exe that
// waits five seconds and then, if marker still exists, renames folder to the
// sibling "<folder>.removed-<token>" and removes that with everything in it.
// The paths reach it as environment values, never as command text. False
// when token holds anything but letters and digits or a path holds '"'.
bool startFolderRemoval(
    const std::wstring &folder, const std::wstring &marker, const std::wstring &token);

// Restores and raises the top-level window with this title; false when no
// such window exists.
bool restoreAndRaiseWindow(const char *title);

} // namespace win32shell
