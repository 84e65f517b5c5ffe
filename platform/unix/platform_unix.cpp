#include "platform/platform.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

#include <cstdio>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

// The freedesktop counterparts: XDG folders, Desktop Entry files, an INI file
// for the registration and /bin/sh for the delayed removal.
namespace {

qint64 nanoseconds(const timespec &time)
{
    return qint64(time.tv_sec) * 1000000000 + time.tv_nsec;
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
// itself, never on what it points to.
const char folderRemovalScript[] = R"sh(sleep 5
[ -f "$4" ] && [ ! -L "$4" ] || exit 1
exec 9<"$4"
flock 9 || exit 1
[ "$(cat -- "$2" 2>/dev/null)" = "$3" ] || exit 0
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
    QFile::setPermissions(file,
        QFile::permissions(file) | QFileDevice::ExeOwner | QFileDevice::ExeUser
            | QFileDevice::ExeGroup | QFileDevice::ExeOther);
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
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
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

bool replaceFile(const QString &source, const QString &target, const QString &)
{
    // A running program's file can be renamed over here; nothing is set aside.
    return std::rename(QFile::encodeName(source).constData(), QFile::encodeName(target).constData())
        == 0;
}

} // namespace platform
