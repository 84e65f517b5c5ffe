#include "instanceguard.h"

#include <QSharedMemory>

#include "win32shell.h"

namespace {

QString guardKey()
{
    return QStringLiteral("TalvixInstallerMutex");
}

} // namespace

// Windows frees the shared memory with its last handle, so a crashed
// instance never leaves the guard behind.
struct InstanceGuard::Private {
    QSharedMemory memory { guardKey() };
};

InstanceGuard::InstanceGuard(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{
    // Fails only when another instance holds the guard; this one runs anyway.
    d->memory.create(1, QSharedMemory::ReadWrite);
}

InstanceGuard::~InstanceGuard() = default;

bool InstanceGuard::otherInstanceRunning()
{
    QSharedMemory probe(guardKey());
    if (!probe.attach(QSharedMemory::ReadWrite))
        return false;
    probe.detach();
    return true;
}

void InstanceGuard::raiseOtherInstance(const QString &windowTitle)
{
    // The other instance is raised directly, so raiseRequested is never
    // emitted on Windows.
    win32shell::restoreAndRaiseWindow(windowTitle.toLocal8Bit().constData());
}
