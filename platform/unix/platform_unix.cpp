#include "platform/platform.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

// The freedesktop counterparts: XDG folders, Desktop Entry files, an INI file
// for the registration and /bin/sh for the delayed removal.
namespace {

using platform::EntryKind;
using platform::FileStamp;
using platform::FolderHandle;

// A hostile tree may nest folders without end; each level holds a descriptor.
constexpr int deepestRemoval = 128;

qint64 nanoseconds(const timespec &time)
{
    return qint64(time.tv_sec) * 1000000000 + time.tv_nsec;
}

FileStamp stampOf(const struct stat &status)
{
    if (!S_ISREG(status.st_mode))
        return {};
    FileStamp stamp;
    stamp.size = status.st_size;
    stamp.modifiedNs = nanoseconds(status.st_mtim);
    stamp.changedNs = nanoseconds(status.st_ctim);
    stamp.volume = status.st_dev;
    stamp.fileId = status.st_ino;
    stamp.valid = true;
    return stamp;
}

bool sameFile(const struct stat &one, const struct stat &other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

int descriptorOf(const FolderHandle &folder)
{
    return int(folder.native());
}

EntryKind kindOf(const struct stat &status)
{
    if (S_ISLNK(status.st_mode))
        return EntryKind::Link;
    static const uid_t self = ::geteuid();
    if (status.st_uid != self)
        return EntryKind::Other;
    if (S_ISREG(status.st_mode))
        return EntryKind::File;
    return S_ISDIR(status.st_mode) ? EntryKind::Folder : EntryKind::Other;
}

EntryKind kindAt(int folder, const char *name)
{
    struct stat status;
    if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? EntryKind::Missing : EntryKind::Other;
    return kindOf(status);
}

// What copyRange falls back to: plain reads and writes at the offsets.
bool copyThroughBuffer(const QFile &from, qint64 fromOffset, const QFile &to, qint64 toOffset,
    qint64 length)
{
    constexpr qint64 bufferSize = 1 << 20;
    const std::unique_ptr<char[]> buffer(new char[bufferSize]);
    while (length > 0) {
        const qint64 got
            = platform::readAt(from, fromOffset, buffer.get(), qMin(length, bufferSize));
        if (got <= 0 || !platform::writeAt(to, toOffset, buffer.get(), got))
            return false;
        fromOffset += got;
        toOffset += got;
        length -= got;
    }
    return true;
}

bool isDot(const char *name)
{
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// unlinkat() takes a link itself, and a folder is opened without following
// a link, so nothing outside folder is ever reached.
bool removeAt(int folder, const char *name, int depth)
{
    if (::unlinkat(folder, name, 0) == 0 || errno == ENOENT)
        return true;
    if ((errno != EISDIR && errno != EPERM) || depth >= deepestRemoval)
        return false;
    const int inner = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0)
        return false;
    DIR *listing = ::fdopendir(inner);
    if (!listing) {
        ::close(inner);
        return false;
    }
    bool emptied = true;
    while (const dirent *entry = ::readdir(listing)) {
        if (!isDot(entry->d_name))
            emptied = removeAt(inner, entry->d_name, depth + 1) && emptied;
    }
    ::closedir(listing);
    return emptied && ::unlinkat(folder, name, AT_REMOVEDIR) == 0;
}

QString existingFolder(const QString &folder)
{
    return QFileInfo(folder).isDir() ? folder : QString();
}

// Desktop Entry "Exec" quoting: the argument in double quotes with ", `, $
// and \ escaped; then \ doubled again for the string value; % doubled.
QString quotedExecArgument(const QString &argument)
{
    QString quoted;
    for (const QChar c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted = '"' + quoted + '"';
    return quoted.replace('\\', "\\\\").replace('%', "%%");
}

QString desktopEntry(const QString &target, const QString &arguments, const QString &description)
{
    return QString("[Desktop Entry]\n"
                   "Type=Application\n"
                   "Version=1.0\n"
                   "Name=%1\n"
                   "Comment=%1\n"
                   "Exec=%2 %3\n"
                   "Terminal=false\n"
                   "Categories=Game;\n")
        .arg(description, quotedExecArgument(target), arguments);
}

// $1 folder, $2 marker, $3 token, $4 the instance guard's lock file. Under
// the lock no instance runs, and none starts. mktemp makes a sibling only
// this script knows; moving the folder into it on the same volume is one
// rename, so the folder is either whole or gone. mv and rm act on a link
// itself, never on what it points to. The marker is read without following
// a link and without waiting on a FIFO, which would hold the lock for ever.
const char folderRemovalScript[] = R"sh(sleep 5
[ -f "$4" ] && [ ! -L "$4" ] || exit 1
exec 9<"$4"
flock 9 || exit 1
[ "$(dd if="$2" iflag=nofollow,nonblock bs=64 count=1 2>/dev/null)" = "$3" ] || exit 0
aside=$(mktemp -d -- "$1.removed.XXXXXX") || exit 1
if [ "$(stat -c %d -- "$1")" = "$(stat -c %d -- "$aside")" ] && mv -- "$1" "$aside"; then
    exec 9<&-
    exec rm -rf -- "$aside"
fi
rmdir -- "$aside"
)sh";

} // namespace

namespace platform {

QString roamingAppDataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QString startMenuFolder()
{
    // The menu folder is ours to create, like Windows' own Start Menu folder.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
    return QDir().mkpath(folder) ? folder : QString();
}

QString desktopFolder()
{
    return existingFolder(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
}

QString programFilesFolder()
{
    return existingFolder("/opt");
}

QString appendPath(const QString &folder, const QString &component)
{
    return folder.endsWith('/') ? folder + component : folder + '/' + component;
}

QString shortcutFileName(const QString &baseName)
{
    return baseName + ".desktop";
}

Result writeShortcut(const QString &linkFile, const QString &target, const QString &arguments,
    const QString &description)
{
    QSaveFile file(linkFile);
    if (!file.open(QIODevice::WriteOnly))
        return resultFail;
    file.write(desktopEntry(target, arguments, description).toUtf8());
    if (!file.commit())
        return resultFail;
    // Desktops only trust launchers that are executable.
    makeExecutable(linkFile);
    return resultOk;
}

std::unique_ptr<QSettings> openUninstallSettings()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    QDir().mkpath(folder + "/Talvix");
    return std::make_unique<QSettings>(folder + "/Talvix/Uninstall.ini", QSettings::NativeFormat);
}

bool startFolderRemoval(const FolderRemoval &removal)
{
    const QString folder = QDir::cleanPath(removal.folder);
    if (!QDir::isAbsolutePath(folder) || folder == "/" || removal.token.isEmpty()
        || removal.instanceLock.isEmpty()) {
        return false;
    }
    // The values travel as $1 to $4, never as part of the script text.
    return QProcess::startDetached("/bin/sh",
        { "-c", folderRemovalScript, "sh", folder, removal.marker, removal.token,
            removal.instanceLock });
}

void keepFreedBlocks()
{
#ifdef __GLIBC__
    // Blocks up to this size come from the heap, not from mmap(); the heap
    // gives back its top only beyond the second size.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
#endif
}

void makeExecutable(const QString &file)
{
    // Only when a bit is missing: any chmod moves the file's change time,
    // which the install record's stamp of it holds.
    const QFileDevice::Permissions now = QFile::permissions(file);
    const QFileDevice::Permissions wanted = now | QFileDevice::ExeOwner | QFileDevice::ExeUser
        | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    if (wanted != now)
        QFile::setPermissions(file, wanted);
}

void makeExecutable(QFile &file)
{
    struct stat status {};
    if (::fstat(file.handle(), &status) == 0)
        ::fchmod(file.handle(), status.st_mode | S_IXUSR | S_IXGRP | S_IXOTH);
}

bool flushBeforeReplace(QFile &)
{
    // One syncfs() after many files costs what one fsync() per file costs
    // each; until then a crash leaves at worst an empty or short file, which
    // no record vouches for yet.
    return true;
}

bool flushVolume(const QString &folder)
{
    const int fd
        = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool flushed = ::syncfs(fd) == 0;
    ::close(fd);
    return flushed;
}

FileStamp fileStamp(const QString &path)
{
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return {};
    return stampOf(status);
}

FileStamp fileStamp(const QFile &file)
{
    struct stat status;
    if (!file.isOpen() || ::fstat(file.handle(), &status) != 0)
        return {};
    return stampOf(status);
}

EntryKind entryKind(const QString &path)
{
    struct stat status;
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return errno == ENOENT ? EntryKind::Missing : EntryKind::Other;
    return kindOf(status);
}

void closeFolder(qintptr native)
{
    ::close(int(native));
}

FolderHandle openFolder(const QString &path)
{
    const int folder
        = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return folder < 0 ? FolderHandle() : FolderHandle(folder, path);
}

FolderHandle openFolderIn(const FolderHandle &folder, const QString &name, EntryKind *found)
{
    const QByteArray encoded = QFile::encodeName(name);
    // O_NONBLOCK: a FIFO that O_DIRECTORY somehow let through never waits.
    const int inner = ::openat(descriptorOf(folder), encoded.constData(),
        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (inner < 0) {
        *found = kindAt(descriptorOf(folder), encoded.constData());
        return {};
    }
    struct stat status;
    *found = ::fstat(inner, &status) == 0 ? kindOf(status) : EntryKind::Other;
    if (*found != EntryKind::Folder) {
        ::close(inner);
        return {};
    }
    return FolderHandle(inner, folder.path() + '/' + name);
}

bool stillNamed(const FolderHandle &folder)
{
    struct stat held;
    struct stat named;
    return ::fstat(descriptorOf(folder), &held) == 0
        && ::lstat(QFile::encodeName(folder.path()).constData(), &named) == 0
        && sameFile(held, named);
}

bool makeFolderIn(const FolderHandle &folder, const QString &name)
{
    return ::mkdirat(descriptorOf(folder), QFile::encodeName(name).constData(), 0777) == 0;
}

bool restrictToOwner(const FolderHandle &folder)
{
    return ::fchmod(descriptorOf(folder), S_IRWXU) == 0;
}

bool openFileIn(QFile &file, const FolderHandle &folder, const QString &name, FileAccess access,
    EntryKind *found)
{
    // Never through a link, and without waiting for a FIFO's other end.
    int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    QIODevice::OpenMode mode = QIODevice::Unbuffered;
    switch (access) {
    case FileAccess::Read:
        flags |= O_RDONLY;
        mode |= QIODevice::ReadOnly;
        break;
    case FileAccess::ReadWrite:
        flags |= O_RDWR;
        mode |= QIODevice::ReadWrite;
        break;
    case FileAccess::Create:
        flags |= O_RDWR | O_CREAT;
        mode |= QIODevice::ReadWrite;
        break;
    case FileAccess::Append:
        flags |= O_WRONLY | O_APPEND | O_CREAT;
        mode |= QIODevice::WriteOnly | QIODevice::Append;
        break;
    }
    const QByteArray encoded = QFile::encodeName(name);
    if (access == FileAccess::Create) {
        // A file this call makes is a regular one of this user's: no look at
        // what was opened. Most files of a download are made this way.
        const int made = ::openat(
            descriptorOf(folder), encoded.constData(), (flags & ~O_NONBLOCK) | O_EXCL, 0666);
        if (made >= 0) {
            if (file.open(made, mode, QFileDevice::AutoCloseHandle))
                return true;
            ::close(made);
            return false;
        }
    }
    const int opened = ::openat(descriptorOf(folder), encoded.constData(), flags, 0666);
    if (opened < 0) {
        *found = kindAt(descriptorOf(folder), encoded.constData());
        return false;
    }
    struct stat status;
    *found = ::fstat(opened, &status) == 0 ? kindOf(status) : EntryKind::Other;
    // Only a regular file is read or written: its reads and writes never wait.
    if (*found != EntryKind::File || ::fcntl(opened, F_SETFL, flags & ~O_NONBLOCK) != 0
        || !file.open(opened, mode, QFileDevice::AutoCloseHandle)) {
        ::close(opened);
        return false;
    }
    return true;
}

QList<FolderEntry> folderEntries(const FolderHandle &folder)
{
    const int copy = ::fcntl(descriptorOf(folder), F_DUPFD_CLOEXEC, 0);
    DIR *listing = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!listing) {
        if (copy >= 0)
            ::close(copy);
        return {};
    }
    // The copy shares its position with the folder's own descriptor.
    ::rewinddir(listing);
    QList<FolderEntry> entries;
    while (const dirent *entry = ::readdir(listing)) {
        if (isDot(entry->d_name))
            continue;
        struct stat status;
        const bool found = ::fstatat(copy, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0;
        const EntryKind kind = found ? kindOf(status) : EntryKind::Missing;
        entries.append({ QFile::decodeName(entry->d_name), kind,
            kind == EntryKind::File ? qint64(status.st_size) : 0 });
    }
    ::closedir(listing);
    return entries;
}

bool removeIn(const FolderHandle &folder, const QString &name)
{
    return removeAt(descriptorOf(folder), QFile::encodeName(name).constData(), 0);
}

bool renameIn(const FolderHandle &folder, const QString &name, const QString &newName)
{
    const int at = descriptorOf(folder);
    const QByteArray from = QFile::encodeName(name);
    const QByteArray to = QFile::encodeName(newName);
    if (::renameat(at, from.constData(), at, to.constData()) == 0)
        return true;
    // A folder in the way is no file of ours: it goes, and the move is tried again.
    if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST)
        return false;
    return removeAt(at, to.constData(), 0)
        && ::renameat(at, from.constData(), at, to.constData()) == 0;
}

int duplicateDescriptor(const QFile &file)
{
    return file.isOpen() ? ::fcntl(file.handle(), F_DUPFD_CLOEXEC, 0) : -1;
}

void closeDescriptor(int descriptor)
{
    ::close(descriptor);
}

bool syncFile(QFile &file)
{
    return file.flush() && ::fsync(file.handle()) == 0;
}

qint64 readAt(const QFile &file, qint64 offset, char *buffer, qint64 length)
{
    ssize_t got;
    do
        got = ::pread(file.handle(), buffer, size_t(length), off_t(offset));
    while (got < 0 && errno == EINTR);
    return got;
}

bool writeAt(const QFile &file, qint64 offset, const char *data, qint64 length)
{
    while (length > 0) {
        const ssize_t put = ::pwrite(file.handle(), data, size_t(length), off_t(offset));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        data += put;
        offset += put;
        length -= put;
    }
    return true;
}

bool copyRange(
    const QFile &from, qint64 fromOffset, const QFile &to, qint64 toOffset, qint64 length)
{
    loff_t source = fromOffset;
    loff_t target = toOffset;
    while (length > 0) {
        const ssize_t copied
            = ::copy_file_range(from.handle(), &source, to.handle(), &target, size_t(length), 0);
        if (copied > 0) {
            length -= copied;
            continue;
        }
        if (copied < 0 && errno == EINTR)
            continue;
        // Another file system, a kernel without the call, or files it will not
        // pair: the rest goes through a buffer. A 0 means the source ended early.
        if (copied < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
            return copyThroughBuffer(from, source, to, target, length);
        return false;
    }
    return true;
}

InstallResult installFile(QFile &staged, const FolderHandle &stagingFolder,
    const QString &stagedName, const FileStamp &verified, const FolderHandle &targetFolder,
    const QString &targetName, const FolderHandle &, FileStamp *installed)
{
    // A running program's file can be renamed over here; nothing is set aside.
    const QByteArray from = QFile::encodeName(stagedName);
    const QByteArray to = QFile::encodeName(targetName);
    struct stat held;
    struct stat named;
    // What was verified, unchanged, and still what the name holds: a file
    // swapped in by another program, or written to, is never installed.
    if (!staged.isOpen() || ::fstat(staged.handle(), &held) != 0 || stampOf(held) != verified
        || ::fstatat(descriptorOf(stagingFolder), from.constData(), &named, AT_SYMLINK_NOFOLLOW)
            != 0
        || !sameFile(held, named)) {
        return InstallResult::Changed;
    }
    if (::renameat(descriptorOf(stagingFolder), from.constData(), descriptorOf(targetFolder),
            to.constData())
        != 0) {
        return InstallResult::Failed;
    }
    // Another program could still have put its file under the name between
    // the look and the move: the installed name must hold the verified file.
    struct stat placed;
    if (::fstatat(descriptorOf(targetFolder), to.constData(), &placed, AT_SYMLINK_NOFOLLOW) != 0
        || !sameFile(held, placed)) {
        return InstallResult::Changed;
    }
    // The held file's own stamp, as the move left it.
    *installed = stampOf(placed);
    return InstallResult::Installed;
}

} // namespace platform
