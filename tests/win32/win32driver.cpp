// Runs one win32shell operation per mode and prints "key<TAB>value" lines in
// UTF-8, for tests/win32/run-wine-test, which runs it under Wine:
//   win32driver folders                   the folders the program installs into
//   win32driver links                     writes both links as the program does
//   win32driver read-link FILE            what a shell link holds
//   win32driver remove-link FILE          removes a link as the program does
//   win32driver removal FOLDER MARKER TOKEN
//                                         starts the delayed removal of FOLDER
//   win32driver window-create SECONDS     a minimised main window; exits once raised
//   win32driver window-find               restores and raises that window
//   win32driver hold SECONDS              keeps Wine's desktop open
//   win32driver stamp FILE                the file's stamp (size, times, identity)
//   win32driver replace SOURCE TARGET ASIDE  moves SOURCE over TARGET as the program does
//   win32driver lock FILE SECONDS         holds FILE open, sharing reading only

#include "platform/win32/win32files.h"
#include "platform/win32/win32shell.h"

#include <objbase.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <cstdio>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>

namespace {

const wchar_t linkName[] = L"Talvix.lnk";
const wchar_t windowTitle[] = L"Talvix Unified Installer";
const wchar_t windowClassName[] = L"TalvixDriverWindow";

std::string utf8(const std::wstring &text)
{
    if (text.empty())
        return {};
    const int length = int(text.size());
    const int size
        = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    std::string result(size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), length, result.data(), size, nullptr, nullptr);
    return result;
}

// Flushed at once: the test reads the output of a running window-create.
void printLine(const char *key, const std::string &value)
{
    std::printf("%s\t%s\n", key, value.c_str());
    std::fflush(stdout);
}

void print(const char *key, const std::wstring &value)
{
    printLine(key, utf8(value));
}

void printResult(const char *key, HRESULT result)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08lx", static_cast<unsigned long>(result));
    printLine(key, text);
}

void printNumber(const char *key, unsigned long value)
{
    printLine(key, std::to_string(value));
}

std::vector<std::wstring> arguments()
{
    int count = 0;
    LPWSTR *list = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> result;
    for (int i = 1; list && i < count; ++i)
        result.emplace_back(list[i]);
    LocalFree(list);
    return result;
}

int folders()
{
    print("roamingAppData", win32shell::roamingAppDataFolder());
    print("startMenu", win32shell::startMenuFolder());
    print("desktop", win32shell::desktopFolder());
    print("programFiles", win32shell::programFilesFolder());
    return 0;
}

// The same paths and values as the program's shortcuts.cpp.
void writeLink(const char *key, const std::wstring &folder, const std::wstring &target)
{
    const std::wstring linkFile = win32shell::appendPath(folder, linkName);
    print(key, linkFile);
    printResult((std::string(key) + "Result").c_str(),
        win32shell::writeShellLink(linkFile, target, L"--hide", L"Talvix"));
}

int links()
{
    const std::wstring target = win32shell::appendPath(
        win32shell::appendPath(win32shell::roamingAppDataFolder(), L"Talvix"), L"Talvix.exe");
    writeLink("startMenuLink", win32shell::startMenuFolder(), target);
    writeLink("desktopLink", win32shell::desktopFolder(), target);
    return 0;
}

int readLink(const std::wstring &linkFile)
{
    IShellLinkW *link = nullptr;
    HRESULT result = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
        IID_IShellLinkW, reinterpret_cast<void **>(&link));
    printResult("create", result);
    if (FAILED(result))
        return 1;
    IPersistFile *file = nullptr;
    result = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void **>(&file));
    if (SUCCEEDED(result)) {
        result = file->Load(linkFile.c_str(), STGM_READ);
        file->Release();
    }
    printResult("load", result);
    if (SUCCEEDED(result)) {
        wchar_t target[MAX_PATH] = {};
        wchar_t arguments[INFOTIPSIZE] = {};
        wchar_t description[INFOTIPSIZE] = {};
        link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH);
        link->GetArguments(arguments, INFOTIPSIZE);
        link->GetDescription(description, INFOTIPSIZE);
        print("target", target);
        print("arguments", arguments);
        print("description", description);
    }
    link->Release();
    return SUCCEEDED(result) ? 0 : 1;
}

// What QFile::remove does on Windows; the program ignores its failure.
int removeLink(const std::wstring &linkFile)
{
    const bool removed = DeleteFileW(linkFile.c_str());
    // Taken before printing, which may change it.
    const DWORD error = removed ? ERROR_SUCCESS : GetLastError();
    printNumber("removed", removed ? 1 : 0);
    printNumber("error", error);
    return 0;
}

// Milliseconds since 1970 by the clock the test's shell reads too.
unsigned long long unixTimeMs()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const ULONGLONG ticks = (ULONGLONG(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    const ULONGLONG unixEpoch = 116444736000000000ULL;
    return (ticks - unixEpoch) / 10000;
}

int removal(const std::wstring &folder, const std::wstring &marker, const std::wstring &token)
{
    // Taken before the start, so the removal's delay is measured in full.
    const unsigned long long startedAt = unixTimeMs();
    const bool started = win32shell::startFolderRemoval(folder, marker, token);
    printNumber("removalStarted", started ? 1 : 0);
    printLine("startedAtMs", std::to_string(startedAt));
    return started ? 0 : 1;
}

void pumpMessages()
{
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// A hidden top-level window; null, with the error printed, on failure.
HWND createWindow(const wchar_t *title)
{
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = windowClassName;
    const HWND window = RegisterClassW(&windowClass)
        ? CreateWindowExW(0, windowClassName, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
            CW_USEDEFAULT, 400, 300, nullptr, nullptr, windowClass.hInstance, nullptr)
        : nullptr;
    if (!window)
        printNumber("createError", GetLastError());
    return window;
}

int windowCreate(unsigned long seconds)
{
    const HWND window = createWindow(windowTitle);
    if (!window)
        return 1;
    // Not active, as after the user minimised it, so that being raised shows.
    ShowWindow(window, SW_SHOWMINNOACTIVE);
    pumpMessages();
    printNumber("iconic", IsIconic(window) ? 1 : 0);
    printNumber("foregroundBefore", GetForegroundWindow() == window ? 1 : 0);
    printNumber("created", 1);

    // The restore arrives as a message from the other process, which raises
    // the window separately; polled, as no message of our own announces both.
    const ULONGLONG deadline = GetTickCount64() + seconds * 1000;
    while ((IsIconic(window) || GetForegroundWindow() != window) && GetTickCount64() < deadline) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        pumpMessages();
    }
    const bool restored = !IsIconic(window);
    printNumber("restored", restored ? 1 : 0);
    printNumber("visible", IsWindowVisible(window) ? 1 : 0);
    printNumber("foreground", GetForegroundWindow() == window ? 1 : 0);
    DestroyWindow(window);
    return restored ? 0 : 1;
}

// Wine closes a desktop a second after the last program using it quits,
// and a program starting at that moment finds no desktop window. A window
// held over the whole test keeps the desktop open.
int hold(unsigned long seconds)
{
    const HWND window = createWindow(L"");
    if (!window)
        return 1;
    printNumber("holding", 1);
    const ULONGLONG deadline = GetTickCount64() + seconds * 1000;
    for (ULONGLONG now = GetTickCount64(); now < deadline; now = GetTickCount64()) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, DWORD(deadline - now), QS_ALLINPUT);
        pumpMessages();
    }
    DestroyWindow(window);
    return 0;
}

int windowFind()
{
    // Narrow, as the program passes its title.
    const bool found = win32shell::restoreAndRaiseWindow(utf8(windowTitle).c_str());
    printNumber("windowFound", found ? 1 : 0);
    return 0;
}

int stamp(const std::wstring &file)
{
    const win32files::FileStamp stamp = win32files::fileStamp(file);
    printNumber("valid", stamp.valid ? 1 : 0);
    printLine("size", std::to_string(stamp.size));
    printLine("modifiedNs", std::to_string(stamp.modifiedNs));
    printLine("changedNs", std::to_string(stamp.changedNs));
    printLine("volume", std::to_string(stamp.volume));
    printLine("fileId", std::to_string(stamp.fileId));
    return 0;
}

int replace(const std::wstring &source, const std::wstring &target, const std::wstring &aside)
{
    const bool replaced = win32files::replaceFile(source, target, aside);
    // Taken before printing, which may change it.
    const DWORD error = replaced ? ERROR_SUCCESS : GetLastError();
    printNumber("replaced", replaced ? 1 : 0);
    printNumber("error", error);
    return 0;
}

// Another program's handle that lets nobody write, rename or remove the file.
int lock(const std::wstring &file, unsigned long seconds)
{
    const HANDLE handle = CreateFileW(
        file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        printNumber("lockError", GetLastError());
        return 1;
    }
    printNumber("locked", 1);
    Sleep(seconds * 1000);
    CloseHandle(handle);
    return 0;
}

int usage()
{
    std::fprintf(stderr,
        "usage: win32driver folders | links | read-link FILE | remove-link FILE"
        " | removal FOLDER MARKER TOKEN | window-create SECONDS | window-find | hold SECONDS"
        " | stamp FILE | replace SOURCE TARGET ASIDE | lock FILE SECONDS\n");
    return 2;
}

int run(const std::vector<std::wstring> &args)
{
    const std::wstring mode = args.empty() ? std::wstring() : args[0];
    if (args.size() == 1 && mode == L"folders")
        return folders();
    if (args.size() == 1 && mode == L"links")
        return links();
    if (args.size() == 2 && mode == L"read-link")
        return readLink(args[1]);
    if (args.size() == 2 && mode == L"remove-link")
        return removeLink(args[1]);
    if (args.size() == 4 && mode == L"removal")
        return removal(args[1], args[2], args[3]);
    if (args.size() == 2 && mode == L"window-create")
        return windowCreate(std::wcstoul(args[1].c_str(), nullptr, 10));
    if (args.size() == 1 && mode == L"window-find")
        return windowFind();
    if (args.size() == 2 && mode == L"hold")
        return hold(std::wcstoul(args[1].c_str(), nullptr, 10));
    if (args.size() == 2 && mode == L"stamp")
        return stamp(args[1]);
    if (args.size() == 4 && mode == L"replace")
        return replace(args[1], args[2], args[3]);
    if (args.size() == 3 && mode == L"lock")
        return lock(args[1], std::wcstoul(args[2].c_str(), nullptr, 10));
    return usage();
}

} // namespace

int main()
{
    // Plain "\n" line ends, so the reading side needs no CR handling.
    _setmode(_fileno(stdout), _O_BINARY);

    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com)) {
        printResult("comInitialize", com);
        return 1;
    }
    const int status = run(arguments());
    CoUninitialize();
    return status;
}
