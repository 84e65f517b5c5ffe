#include "platform/platform.h"

#include <QDir>
#include <QFile>
#include <QSettings>

#include <io.h>

#include "platform/win32/win32files.h"
#include "platform/win32/win32shell.h"

namespace platform {

namespace {

// Paths may arrive with Qt's '/' separators, which cmd.exe and shell links
// do not all accept.
std::wstring nativePath(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

} // namespace

QString roamingAppDataFolder()
{
    return QString::fromStdWString(win32shell::roamingAppDataFolder());
}

QString startMenuFolder()
{
    return QString::fromStdWString(win32shell::startMenuFolder());
}

QString desktopFolder()
{
    return QString::fromStdWString(win32shell::desktopFolder());
}

QString programFilesFolder()
{
    return QString::fromStdWString(win32shell::programFilesFolder());
}

QString appendPath(const QString &folder, const QString &component)
{
    return QString::fromStdWString(
        win32shell::appendPath(nativePath(folder), component.toStdWString()));
}

QString shortcutFileName(const QString &baseName)
{
    return baseName + QStringLiteral(".lnk");
}

Result writeShortcut(const QString &linkFile, const QString &target, const QString &arguments,
    const QString &description)
{
    return Result(win32shell::writeShellLink(nativePath(linkFile), nativePath(target),
        arguments.toStdWString(), description.toStdWString()));
}

std::unique_ptr<QSettings> openUninstallSettings()
{
    return std::make_unique<QSettings>(
        QStringLiteral(
            "HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"),
        QSettings::NativeFormat);
}

bool startFolderRemoval(const FolderRemoval &removal)
{
    // cmd.exe cannot take the instance guard (shared memory), so only the
    // marker's presence is checked, just before the move.
    return win32shell::startFolderRemoval(
        nativePath(removal.folder), nativePath(removal.marker), removal.token.toStdWString());
}

void keepFreedBlocks()
{
    // The Windows heap has no such setting to change.
}

void makeExecutable(const QString &)
{
    // Windows starts programs by their extension; files carry no mode.
}

bool flushBeforeReplace(QFile &file)
{
    // A file system without ordered data could show a renamed file of the
    // right size but without its bytes after a crash: each is flushed first.
    return _commit(file.handle()) == 0;
}

bool flushVolume(const QString &)
{
    return true; // every file was flushed before it replaced one
}

FileStamp fileStamp(const QString &path)
{
    const win32files::FileStamp found = win32files::fileStamp(nativePath(path));
    FileStamp stamp;
    stamp.size = found.size;
    stamp.modifiedNs = found.modifiedNs;
    stamp.changedNs = found.changedNs;
    stamp.volume = found.volume;
    stamp.fileId = found.fileId;
    stamp.valid = found.valid;
    return stamp;
}

bool replaceFile(const QString &source, const QString &target, const QString &asideFolder)
{
    return win32files::replaceFile(nativePath(source), nativePath(target), nativePath(asideFolder));
}

} // namespace platform
