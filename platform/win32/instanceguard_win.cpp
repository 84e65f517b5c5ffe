#include "platform/instanceguard.h"

#include "common/diagnostics.h"

#include <QDebug>
#include <QSharedMemory>

#include "platform/win32/win32shell.h"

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
    State state = State::Unavailable;
};

InstanceGuard::InstanceGuard(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{
    // Creating is taking and testing in one step: it fails with
    // AlreadyExists exactly when another instance holds the guard.
    if (d->memory.create(1, QSharedMemory::ReadWrite)) {
        d->state = State::Held;
    } else if (d->memory.error() == QSharedMemory::AlreadyExists) {
        d->state = State::HeldElsewhere;
    } else {
        qCWarning(diagnostics).noquote() << "Cannot take the single-instance guard"
                                         << guardKey() + ':' << d->memory.errorString();
    }
}

InstanceGuard::~InstanceGuard() = default;

InstanceGuard::State InstanceGuard::state() const
{
    return d->state;
}

QString InstanceGuard::location() const
{
    return guardKey();
}

void InstanceGuard::raiseOtherInstance(const QString &windowTitle) const
{
    // The other instance is raised directly, so raiseRequested is never
    // emitted on Windows.
    win32shell::restoreAndRaiseWindow(windowTitle.toLocal8Bit().constData());
}
