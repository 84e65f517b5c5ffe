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
//   win32driver install FOLDER NAME TARGET_FOLDER TARGET_NAME ASIDE
//                                         opens NAME in FOLDER as the program opens a
//                                         download and installs it by its handle
//   win32driver install-held FOLDER NAME TARGET_FOLDER TARGET_NAME ASIDE GO_FILE
//                                         writes NAME, holds it as a download, and
//                                         installs it once GO_FILE exists
//   win32driver move SOURCE TARGET        renames SOURCE over TARGET, as another program might
//   win32driver write FILE                opens FILE for writing, as another program might
//   win32driver lock FILE SECONDS         holds FILE open, sharing reading only
//   win32driver kind PATH                 what is at PATH, a link not followed
//   win32driver own-folder FOLDER NAME    opens NAME in FOLDER as the program's own folder
//   win32driver own-remove FOLDER NAME    removes NAME from FOLDER as the program does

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

const char *kindName(win32files::Kind kind)
{
    switch (kind) {
    case win32files::Kind::Missing:
        return "missing";
    case win32files::Kind::File:
        return "file";
    case win32files::Kind::Folder:
        return "folder";
    case win32files::Kind::Link:
        return "link";
    case win32files::Kind::Other:
        break;
    }
    return "other";
}

// Opens FOLDER as the start of a walk, printing why when it cannot.
win32files::FolderRef folderOrError(const char *key, const std::wstring &path)
{
    win32files::FolderRef folder = win32files::openFolder(path);
    if (!folder)
        printNumber(key, GetLastError());
    return folder;
}

// Installs the download held open as staged, as the program does.
int installHeld(HANDLE staged, const std::vector<std::wstring> &args)
{
    const win32files::FolderRef target = folderOrError("targetError", args[3]);
    const win32files::FolderRef aside = folderOrError("asideError", args[5]);
    win32files::FileStamp installed;
    const bool replaced
        = target && win32files::installFile(staged, *target, args[4], aside.get(), &installed);
    // Taken before printing, which may change it.
    const DWORD error = replaced ? ERROR_SUCCESS : GetLastError();
    CloseHandle(staged);
    printNumber("replaced", replaced ? 1 : 0);
    printNumber("error", error);
    printLine("fileId", std::to_string(installed.fileId));
    return 0;
}

// Opens NAME in FOLDER as a download; the handle, or null with the error printed.
HANDLE openStaged(const std::vector<std::wstring> &args, win32files::Access access)
{
    const win32files::FolderRef staging = folderOrError("stagingError", args[1]);
    win32files::Kind kind = win32files::Kind::Missing;
    const HANDLE staged
        = staging ? win32files::openFileIn(*staging, args[2], access, &kind) : INVALID_HANDLE_VALUE;
    if (staged == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        printNumber("opened", 0);
        printLine("kind", kindName(kind));
        printNumber("error", error);
        return nullptr;
    }
    printNumber("opened", 1);
    return staged;
}

int install(const std::vector<std::wstring> &args)
{
    const HANDLE staged = openStaged(args, win32files::Access::ReadWrite);
    return staged ? installHeld(staged, args) : 0;
}

// Writes the download and holds it until GO_FILE appears, so that another
// program can try to change it meanwhile.
int installWhenTold(const std::vector<std::wstring> &args)
{
    const HANDLE staged = openStaged(args, win32files::Access::Create);
    if (!staged)
        return 1;
    const char bytes[] = "verified download";
    DWORD written = 0;
    WriteFile(staged, bytes, DWORD(sizeof(bytes) - 1), &written, nullptr);
    printLine("stagedId", std::to_string(win32files::fileStamp(staged).fileId));
    printNumber("held", 1);
    const ULONGLONG deadline = GetTickCount64() + 60000;
    while (GetFileAttributesW(args[6].c_str()) == INVALID_FILE_ATTRIBUTES
        && GetTickCount64() < deadline) {
        Sleep(50);
    }
    return installHeld(staged, args);
}

int move(const std::wstring &source, const std::wstring &target)
{
    const bool moved = MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
    const DWORD error = moved ? ERROR_SUCCESS : GetLastError();
    printNumber("moved", moved ? 1 : 0);
    printNumber("error", error);
    return 0;
}

int write(const std::wstring &file)
{
    const HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    const DWORD error = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    printNumber("opened", handle == INVALID_HANDLE_VALUE ? 0 : 1);
    printNumber("error", error);
    return 0;
}

int kind(const std::wstring &path)
{
    printLine("kind", kindName(win32files::kindOf(path)));
    return 0;
}

int ownFolder(const std::wstring &folder, const std::wstring &name)
{
    const win32files::FolderRef parent = folderOrError("folderError", folder);
    win32files::Kind found = win32files::Kind::Missing;
    const win32files::FolderRef inner
        = parent ? win32files::openFolderIn(parent, name, &found) : nullptr;
    printNumber("opened", inner ? 1 : 0);
    printLine("kind", kindName(found));
    return 0;
}

int ownRemove(const std::wstring &folder, const std::wstring &name)
{
    const win32files::FolderRef parent = folderOrError("folderError", folder);
    const bool removed = parent && win32files::removeIn(*parent, name);
    const DWORD error = removed ? ERROR_SUCCESS : GetLastError();
    printNumber("removed", removed ? 1 : 0);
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
        " | stamp FILE | install FOLDER NAME TARGET_FOLDER TARGET_NAME ASIDE"
        " | install-held FOLDER NAME TARGET_FOLDER TARGET_NAME ASIDE GO_FILE"
        " | move SOURCE TARGET | write FILE | lock FILE SECONDS | kind PATH | own-folder FOLDER "
        "NAME"
        " | own-remove FOLDER NAME\n");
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
    if (args.size() == 6 && mode == L"install")
        return install(args);
    if (args.size() == 7 && mode == L"install-held")
        return installWhenTold(args);
    if (args.size() == 3 && mode == L"move")
        return move(args[1], args[2]);
    if (args.size() == 2 && mode == L"write")
        return write(args[1]);
    if (args.size() == 3 && mode == L"lock")
        return lock(args[1], std::wcstoul(args[2].c_str(), nullptr, 10));
    if (args.size() == 2 && mode == L"kind")
        return kind(args[1]);
    if (args.size() == 3 && mode == L"own-folder")
        return ownFolder(args[1], args[2]);
    if (args.size() == 3 && mode == L"own-remove")
        return ownRemove(args[1], args[2]);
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
