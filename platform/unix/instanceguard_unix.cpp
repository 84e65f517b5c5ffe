#include "platform/instanceguard.h"

#include "common/diagnostics.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// A shared memory segment outlives a killed owner on Unix, so the guard is an
// advisory lock on a file instead: the kernel drops it with the process. A
// local socket beside it carries the request to raise the window.
namespace {

const char lockName[] = "TalvixInstallerMutex.lock";
const char socketName[] = "TalvixInstallerMutex.socket";
const QByteArray raiseMessage = "raise\n";
constexpr int socketTimeout = 2000;

struct LockFolder {
    QString path;
    int fd = -1;
};

// Keeps fd only when it opened this type of file, owned by this user and
// writable by no one else: a lock others can reach is no guard.
int keepIfPrivate(int fd, mode_t type)
{
    if (fd < 0)
        return -1;
    struct stat info;
    if (::fstat(fd, &info) == 0 && (info.st_mode & S_IFMT) == type && info.st_uid == ::geteuid()
        && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return fd;
    }
    ::close(fd);
    errno = EPERM;
    return -1;
}

int openPrivateFolder(const QString &folder)
{
    return keepIfPrivate(::open(QFile::encodeName(folder).constData(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
        S_IFDIR);
}

// The session's runtime folder when it is usable, else a folder of ours in
// the cache, which every user has; never the current folder, which may be
// anywhere and unwritable.
LockFolder openLockFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime)) {
        const int fd = openPrivateFolder(runtime);
        if (fd >= 0)
            return { runtime, fd };
    }
    const QString cache
        = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + "/Talvix";
    QDir().mkpath(QFileInfo(cache).path());
    ::mkdir(QFile::encodeName(cache).constData(), 0700);
    return { cache, openPrivateFolder(cache) };
}

// Relative to the checked folder and never through a link. Non-blocking, so
// that a FIFO put in its place cannot stall the start.
int openLockFile(int folderFd)
{
    return keepIfPrivate(::openat(folderFd, lockName,
                             O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600),
        S_IFREG);
}

// Through the folder already opened and checked: short enough for a socket
// address however deep the folder lies, and never through a link put in
// its place since.
QString socketPath(int folderFd)
{
    return QStringLiteral("/proc/self/fd/%1/%2").arg(folderFd).arg(QLatin1String(socketName));
}

// Serves the raise requests of later starts on a socket beside the lock.
void listenForRaise(
    InstanceGuard *guard, QLocalServer &server, int folderFd, const QString &lockFile)
{
    const QString path = socketPath(folderFd);
    // Left behind by a killed instance; we hold the lock, so it is stale.
    QLocalServer::removeServer(path);
    server.setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(&server, &QLocalServer::newConnection, guard, [guard, &server] {
        QLocalSocket *peer = server.nextPendingConnection();
        QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        QObject::connect(peer, &QLocalSocket::readyRead, guard, [guard, peer] {
            if (peer->readAll().contains(raiseMessage.trimmed()))
                emit guard->raiseRequested();
        });
    });
    if (!server.listen(path))
        qCWarning(diagnostics).noquote()
            << "Cannot listen for raise requests beside" << lockFile + ':' << server.errorString();
}

} // namespace

struct InstanceGuard::Private {
    State state = State::Unavailable;
    QString lockFile;
    int folderFd = -1;
    int lockFd = -1;
    QLocalServer server;
};

InstanceGuard::InstanceGuard(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{
    const LockFolder folder = openLockFolder();
    d->folderFd = folder.fd;
    d->lockFile = folder.path + '/' + lockName;
    const int lockFd = folder.fd < 0 ? -1 : openLockFile(folder.fd);
    if (lockFd >= 0 && ::flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
        d->lockFd = lockFd;
        d->state = State::Held;
        listenForRaise(this, d->server, d->folderFd, d->lockFile);
        return;
    }
    const int error = errno;
    if (lockFd >= 0)
        ::close(lockFd);
    if (error == EWOULDBLOCK) {
        d->state = State::HeldElsewhere;
        return;
    }
    qCWarning(diagnostics).noquote()
        << "Cannot take the single-instance lock" << d->lockFile + ':' << qt_error_string(error);
}

InstanceGuard::~InstanceGuard()
{
    // Closing removes the socket file, found through the folder's descriptor.
    d->server.close();
    for (const int fd : { d->lockFd, d->folderFd }) {
        if (fd >= 0)
            ::close(fd);
    }
}

InstanceGuard::State InstanceGuard::state() const
{
    return d->state;
}

QString InstanceGuard::location() const
{
    return d->lockFile;
}

void InstanceGuard::raiseOtherInstance(const QString &) const
{
    if (d->folderFd < 0)
        return;
    QLocalSocket socket;
    socket.connectToServer(socketPath(d->folderFd));
    if (!socket.waitForConnected(socketTimeout))
        return;
    socket.write(raiseMessage);
    socket.waitForBytesWritten(socketTimeout);
    socket.disconnectFromServer();
}
