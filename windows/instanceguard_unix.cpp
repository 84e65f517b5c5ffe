#include "instanceguard.h"

#include <QDebug>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// A shared memory segment outlives a killed owner on Unix, so the guard is an
// advisory lock on a file instead: the kernel drops it with the process. A
// local socket beside it carries the request to raise the window.
namespace {

const char guardName[] = "TalvixInstallerMutex";
const QByteArray raiseMessage = "raise\n";
constexpr int socketTimeout = 2000;

QString runtimePath(const char *suffix)
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    QDir().mkpath(folder);
    return QDir(folder).filePath(QString::fromLatin1(guardName) + suffix);
}

// Returns the descriptor holding the lock, or -1 when someone else holds it.
int takeLock()
{
    const int fd = ::open(
        QFile::encodeName(runtimePath(".lock")).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool lockHeldElsewhere()
{
    const int fd = takeLock();
    if (fd < 0)
        return errno == EWOULDBLOCK; // not when the file cannot even be opened
    ::close(fd);
    return false;
}

} // namespace

struct InstanceGuard::Private {
    int lockFd = -1;
    QLocalServer server;
};

InstanceGuard::InstanceGuard(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{
    d->lockFd = takeLock();
    if (d->lockFd < 0)
        return;
    const QString socketPath = runtimePath(".socket");
    // Left behind by a killed instance; we hold the lock, so it is stale.
    QLocalServer::removeServer(socketPath);
    d->server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&d->server, &QLocalServer::newConnection, this, [this] {
        QLocalSocket *peer = d->server.nextPendingConnection();
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
            if (peer->readAll().contains(raiseMessage.trimmed()))
                emit raiseRequested();
        });
    });
    d->server.listen(socketPath);
}

InstanceGuard::~InstanceGuard()
{
    d->server.close();
    if (d->lockFd >= 0)
        ::close(d->lockFd);
}

bool InstanceGuard::otherInstanceRunning()
{
    return lockHeldElsewhere();
}

void InstanceGuard::raiseOtherInstance(const QString &)
{
    QLocalSocket socket;
    socket.connectToServer(runtimePath(".socket"));
    if (!socket.waitForConnected(socketTimeout))
        return;
    socket.write(raiseMessage);
    socket.waitForBytesWritten(socketTimeout);
    socket.disconnectFromServer();
}
