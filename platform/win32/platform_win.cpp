#include "platform/platform.h"

#include <QDir>
#include <QFile>
#include <QSettings>

#include <fcntl.h>
#include <io.h>
#include <memory>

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

FileStamp stampFrom(const win32files::FileStamp &found)
{
    FileStamp stamp;
    stamp.size = found.size;
    stamp.modifiedNs = found.modifiedNs;
    stamp.changedNs = found.changedNs;
    stamp.volume = found.volume;
    stamp.fileId = found.fileId;
    stamp.valid = found.valid;
    return stamp;
}

EntryKind entryKindOf(win32files::Kind kind)
{
    switch (kind) {
    case win32files::Kind::Missing:
        return EntryKind::Missing;
    case win32files::Kind::File:
        return EntryKind::File;
    case win32files::Kind::Folder:
        return EntryKind::Folder;
    case win32files::Kind::Link:
        return EntryKind::Link;
    case win32files::Kind::Other:
        break;
    }
    return EntryKind::Other;
}

const win32files::FolderRef &folderRefOf(const FolderHandle &folder)
{
    return *reinterpret_cast<const win32files::FolderRef *>(folder.native());
}

const win32files::Folder &folderOf(const FolderHandle &folder)
{
    return *folderRefOf(folder);
}

FolderHandle handleOf(win32files::FolderRef folder, const QString &path)
{
    if (!folder)
        return {};
    return FolderHandle(qintptr(new win32files::FolderRef(std::move(folder))), path);
}

HANDLE osHandle(const QFile &file)
{
    return HANDLE(_get_osfhandle(file.handle()));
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

void takeFocus(QWindow *)
{
    // Windows takes no time with a focus request: the toolkit's own stands.
}

void makeExecutable(const QString &)
{
    // Windows starts programs by their extension; files carry no mode.
}

void makeExecutable(QFile &)
{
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
    return stampFrom(win32files::fileStamp(nativePath(path)));
}

FileStamp fileStamp(const QFile &file)
{
    return file.isOpen() ? stampFrom(win32files::fileStamp(osHandle(file))) : FileStamp();
}

EntryKind entryKind(const QString &path)
{
    return entryKindOf(win32files::kindOf(nativePath(path)));
}

void closeFolder(qintptr native)
{
    delete reinterpret_cast<win32files::FolderRef *>(native);
}

FolderHandle openFolder(const QString &path)
{
    return handleOf(win32files::openFolder(nativePath(path)), path);
}

FolderHandle openFolderIn(const FolderHandle &folder, const QString &name, EntryKind *found)
{
    win32files::Kind kind = win32files::Kind::Missing;
    win32files::FolderRef inner
        = win32files::openFolderIn(folderRefOf(folder), name.toStdWString(), &kind);
    *found = entryKindOf(kind);
    return handleOf(std::move(inner), folder.path() + '/' + name);
}

bool stillNamed(const FolderHandle &folder)
{
    // A held folder, and each one above it, is opened without delete
    // sharing: nobody can move or remove it while it is held.
    return folder.isValid();
}

bool makeFolderIn(const FolderHandle &folder, const QString &name)
{
    return win32files::makeFolderIn(folderOf(folder), name.toStdWString());
}

bool restrictToOwner(const FolderHandle &)
{
    return true; // the roaming profile's folders are the user's own by their ACLs
}

bool openFileIn(QFile &file, const FolderHandle &folder, const QString &name, FileAccess access,
    EntryKind *found)
{
    win32files::Access win32Access = win32files::Access::Read;
    int flags = _O_RDONLY;
    QIODevice::OpenMode mode = QIODevice::ReadOnly | QIODevice::Unbuffered;
    switch (access) {
    case FileAccess::Read:
        break;
    case FileAccess::ReadWrite:
    case FileAccess::Create:
        win32Access = access == FileAccess::Create ? win32files::Access::Create
                                                   : win32files::Access::ReadWrite;
        flags = _O_RDWR;
        mode = QIODevice::ReadWrite | QIODevice::Unbuffered;
        break;
    case FileAccess::Append:
        win32Access = win32files::Access::Append;
        flags = _O_WRONLY | _O_APPEND;
        mode = QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered;
        break;
    }
    win32files::Kind kind = win32files::Kind::Missing;
    const HANDLE handle
        = win32files::openFileIn(folderOf(folder), name.toStdWString(), win32Access, &kind);
    *found = entryKindOf(kind);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    const int descriptor = _open_osfhandle(intptr_t(handle), flags);
    if (descriptor < 0) {
        CloseHandle(handle);
        return false;
    }
    if (!file.open(descriptor, mode, QFileDevice::AutoCloseHandle)) {
        _close(descriptor);
        return false;
    }
    return true;
}

QList<FolderEntry> folderEntries(const FolderHandle &folder)
{
    QList<FolderEntry> listed;
    for (const win32files::Entry &entry : win32files::entries(folderOf(folder)))
        listed.append({ QString::fromStdWString(entry.name), entryKindOf(entry.kind), entry.size });
    return listed;
}

bool removeIn(const FolderHandle &folder, const QString &name)
{
    return win32files::removeIn(folderOf(folder), name.toStdWString());
}

bool renameIn(const FolderHandle &folder, const QString &name, const QString &newName)
{
    return win32files::renameIn(folderOf(folder), name.toStdWString(), newName.toStdWString());
}

int duplicateDescriptor(const QFile &file)
{
    return file.isOpen() ? _dup(file.handle()) : -1;
}

void closeDescriptor(int descriptor)
{
    _close(descriptor);
}

bool syncFile(QFile &file)
{
    return file.flush() && _commit(file.handle()) == 0;
}

qint64 readAt(const QFile &file, qint64 offset, char *buffer, qint64 length)
{
    OVERLAPPED at {};
    at.Offset = DWORD(quint64(offset));
    at.OffsetHigh = DWORD(quint64(offset) >> 32);
    DWORD got = 0;
    if (!ReadFile(osHandle(file), buffer, DWORD(qMin<qint64>(length, 1 << 30)), &got, &at))
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return got;
}

bool writeAt(const QFile &file, qint64 offset, const char *data, qint64 length)
{
    while (length > 0) {
        OVERLAPPED at {};
        at.Offset = DWORD(quint64(offset));
        at.OffsetHigh = DWORD(quint64(offset) >> 32);
        DWORD written = 0;
        if (!WriteFile(osHandle(file), data, DWORD(qMin<qint64>(length, 1 << 30)), &written, &at)
            || written == 0)
            return false;
        data += written;
        offset += written;
        length -= written;
    }
    return true;
}

bool copyRange(
    const QFile &from, qint64 fromOffset, const QFile &to, qint64 toOffset, qint64 length)
{
    // Windows has no kernel copy between open files: plain reads and writes.
    constexpr qint64 bufferSize = 1 << 20;
    const std::unique_ptr<char[]> buffer(new char[bufferSize]);
    while (length > 0) {
        const qint64 got = readAt(from, fromOffset, buffer.get(), qMin(length, bufferSize));
        if (got <= 0 || !writeAt(to, toOffset, buffer.get(), got))
            return false;
        fromOffset += got;
        toOffset += got;
        length -= got;
    }
    return true;
}

InstallResult installFile(QFile &staged, const FolderHandle &, const QString &,
    const FileStamp &verified, const FolderHandle &targetFolder, const QString &targetName,
    const FolderHandle &asideFolder, FileStamp *installed)
{
    // Held open sharing reading only since it was made, the file cannot have
    // been written, renamed or replaced by another program; compared anyway.
    // It is moved by its handle: what its name in the staging folder holds
    // does not matter.
    if (fileStamp(staged) != verified)
        return InstallResult::Changed;
    win32files::FileStamp placed;
    if (!win32files::installFile(osHandle(staged), folderOf(targetFolder),
            targetName.toStdWString(), asideFolder.isValid() ? &folderOf(asideFolder) : nullptr,
            &placed)) {
        return InstallResult::Failed;
    }
    *installed = stampFrom(placed);
    return InstallResult::Installed;
}

} // namespace platform
