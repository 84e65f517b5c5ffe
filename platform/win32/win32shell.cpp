#include "platform/win32/win32shell.h"

#include <objbase.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <shobjidl.h>

#include <algorithm>
#include <cwchar>
#include <iterator>
#include <vector>

namespace win32shell {

namespace {

std::wstring csidlFolder(int csidl)
{
    // Zeroed because S_FALSE (folder missing) counts as success and may leave
    // the buffer untouched.
    wchar_t buffer[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer)))
        return {};
    return buffer;
}

std::wstring systemFolder()
{
    wchar_t buffer[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryW(buffer, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return {};
    return std::wstring(buffer, length);
}

// Names under which the removal's paths reach cmd.exe. Expanded late
// (!NAME!), a value is never parsed again: '%', '^', '&', '!' and blanks in a
// path stay what they are.
constexpr wchar_t folderVariable[] = L"TALVIX_REMOVAL_FOLDER";
constexpr wchar_t markerVariable[] = L"TALVIX_REMOVAL_MARKER";
constexpr wchar_t asideVariable[] = L"TALVIX_REMOVAL_ASIDE";

bool usablePath(const std::wstring &path)
{
    // '"' would end the quotes around the expanded value; a line break or
    // NUL cannot be in an environment value. None is in a Windows path.
    static constexpr wchar_t refused[] = L"\"\r\n";
    return !path.empty()
        && path.find_first_of(refused, 0, std::size(refused)) == std::wstring::npos;
}

// This process's environment with the removal's names set, as a block for
// CreateProcessW (CREATE_UNICODE_ENVIRONMENT); our own stays as it is.
std::vector<wchar_t> removalEnvironment(const std::wstring &folder, const std::wstring &marker,
    const std::wstring &aside)
{
    std::vector<wchar_t> block;
    const auto append = [&block](const std::wstring &entry) {
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back(L'\0');
    };
    if (wchar_t *strings = GetEnvironmentStringsW()) {
        // Names are compared without case, as Windows does.
        static constexpr wchar_t ours[] = L"TALVIX_REMOVAL_";
        for (const wchar_t *entry = strings; *entry; entry += wcslen(entry) + 1) {
            if (_wcsnicmp(entry, ours, std::size(ours) - 1) != 0)
                append(entry);
        }
        FreeEnvironmentStringsW(strings);
    }
    append(std::wstring(folderVariable) + L"=" + folder);
    append(std::wstring(markerVariable) + L"=" + marker);
    append(std::wstring(asideVariable) + L"=" + aside);
    block.push_back(L'\0');
    return block;
}

bool plainToken(const std::wstring &token)
{
    // ASCII letters and digits only, so that the aside stays a sibling of folder.
    return !token.empty() && std::all_of(token.begin(), token.end(), [](wchar_t c) {
        return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
    });
}

std::wstring asideOf(const std::wstring &folder, const std::wstring &token)
{
    return folder + L".removed-" + token;
}

} // namespace

std::wstring roamingAppDataFolder()
{
    return csidlFolder(CSIDL_APPDATA);
}

std::wstring desktopFolder()
{
    return csidlFolder(CSIDL_DESKTOPDIRECTORY);
}

std::wstring startMenuFolder()
{
    PWSTR path = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_StartMenu, 0, nullptr, &path);
    const std::wstring folder = SUCCEEDED(result) && path ? std::wstring(path) : std::wstring();
    // The caller frees the path even on failure; freeing null is harmless.
    CoTaskMemFree(path);
    return folder;
}

std::wstring programFilesFolder()
{
    wchar_t buffer[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(nullptr, buffer, CSIDL_PROGRAM_FILES, FALSE))
        return {};
    return buffer;
}

std::wstring appendPath(const std::wstring &folder, const std::wstring &component)
{
    wchar_t buffer[MAX_PATH] = {};
    if (folder.size() >= MAX_PATH)
        return {};
    std::copy(folder.begin(), folder.end(), buffer);
    if (!PathAppendW(buffer, component.c_str()))
        return {};
    return buffer;
}

HRESULT writeShellLink(const std::wstring &linkFile, const std::wstring &target,
    const std::wstring &arguments, const std::wstring &description)
{
    IShellLinkW *link = nullptr;
    HRESULT result = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
        IID_IShellLinkW, reinterpret_cast<void **>(&link));
    if (FAILED(result))
        return result;

    // Only saving decides: a link lacking one of these still starts the target.
    link->SetPath(target.c_str());
    link->SetDescription(description.c_str());
    link->SetArguments(arguments.c_str());

    IPersistFile *file = nullptr;
    result = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void **>(&file));
    if (SUCCEEDED(result)) {
        result = file->Save(linkFile.c_str(), TRUE);
        file->Release();
    }
    link->Release();
    return result;
}

namespace {

std::wstring folderRemovalCommandLine()
{
    const std::wstring folder = L"\"!" + std::wstring(folderVariable) + L"!\"";
    const std::wstring marker = L"\"!" + std::wstring(markerVariable) + L"!\"";
    const std::wstring aside = L"\"!" + std::wstring(asideVariable) + L"!\"";
    // /s makes cmd strip exactly the outer pair of quotes, so the paths keep
    // their own; /d skips AutoRun commands and /v:on expands the paths late.
    // ping rather than timeout, which fails at once when its input is no console.
    // The move renames the folder whole; onto an existing aside it would move
    // the folder into it, and the removal would take what was there.
    return L"cmd.exe /d /v:on /s /c \"ping -n 6 127.0.0.1 >nul & if exist " + marker
        + L" if not exist " + aside + L" (move " + folder + L" " + aside
        + L" >nul && rmdir /s /q " + aside + L")\"";
}

} // namespace

bool startFolderRemoval(
    const std::wstring &folder, const std::wstring &marker, const std::wstring &token)
{
    const std::wstring system = systemFolder();
    if (!plainToken(token) || !usablePath(folder) || !usablePath(marker) || system.empty())
        return false;
    std::wstring commandLine = folderRemovalCommandLine();
    std::vector<wchar_t> environment = removalEnvironment(folder, marker, asideOf(folder, token));

    // The full path keeps a cmd.exe in the current folder from being run.
    const std::wstring shell = system + L"\\cmd.exe";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    // Started in the system folder: our current folder may lie inside the one
    // being removed, and cmd looks for ping in its current folder first.
    if (!CreateProcessW(shell.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
            CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, environment.data(), system.c_str(),
            &startup, &process)) {
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

bool restoreAndRaiseWindow(const char *title)
{
    const HWND window = FindWindowA(nullptr, title);
    if (!window)
        return false;
    ShowWindowAsync(window, SW_RESTORE);
    SetForegroundWindow(window);
    return true;
}

} // namespace win32shell
