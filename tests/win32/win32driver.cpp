// Runs each win32shell operation once and prints "key<TAB>value" lines in
// UTF-8, for a test that runs it under Wine and checks the output.

#include "win32shell.h"

#include <objbase.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <string>

namespace {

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

void print(const char *key, const std::wstring &value)
{
    std::printf("%s\t%s\n", key, utf8(value).c_str());
}

void printResult(const char *key, HRESULT result)
{
    std::printf("%s\t0x%08lx\n", key, static_cast<unsigned long>(result));
}

void printFlag(const char *key, bool value)
{
    std::printf("%s\t%d\n", key, value ? 1 : 0);
}

std::wstring tempFolder()
{
    wchar_t buffer[MAX_PATH + 1] = {};
    return std::wstring(buffer, GetTempPathW(MAX_PATH + 1, buffer));
}

std::wstring ownProgram()
{
    wchar_t buffer[MAX_PATH] = {};
    return std::wstring(buffer, GetModuleFileNameW(nullptr, buffer, MAX_PATH));
}

std::wstring makeFolder(const std::wstring &parent, const std::wstring &name)
{
    const std::wstring folder = win32shell::appendPath(parent, name);
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

} // namespace

int main()
{
    // Plain "\n" line ends, so the reading side needs no CR handling.
    _setmode(_fileno(stdout), _O_BINARY);

    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    printResult("comInitialize", com);
    if (FAILED(com))
        return 1;

    print("roamingAppData", win32shell::roamingAppDataFolder());
    print("desktop", win32shell::desktopFolder());
    print("startMenu", win32shell::startMenuFolder());
    print("programFiles", win32shell::programFilesFolder());
    print("appendPath", win32shell::appendPath(L"C:\\Users\\Player", L"Talvix"));
    print("appendPathTooLong", win32shell::appendPath(L"C:\\", std::wstring(MAX_PATH, L'x')));

    const std::wstring work = makeFolder(tempFolder(), L"talvix-win32driver");
    const std::wstring link = win32shell::appendPath(work, L"Talvix.lnk");
    print("linkFile", link);
    printResult("writeShellLink",
        win32shell::writeShellLink(link, ownProgram(), L"--from-link", L"Talvix driver"));
    printFlag("linkExists", GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES);

    print("removalCommandLine",
        win32shell::folderRemovalCommandLine(L"C:\\Users\\A b&c (x)\\Talvix"));
    print("removalCommandLineQuote", win32shell::folderRemovalCommandLine(L"C:\\a\"b"));
    print("removalCommandLinePercent", win32shell::folderRemovalCommandLine(L"C:\\a%PATH%b"));

    const std::wstring doomed = makeFolder(work, L"removed & (gone)");
    print("removalFolder", doomed);
    printFlag("removalStarted", win32shell::startFolderRemoval(doomed));

    printFlag("windowRaised", win32shell::restoreAndRaiseWindow("Talvix driver: no such window"));

    CoUninitialize();
    return 0;
}
