/*
 * Polls the kernel's list of this process's threads until none bears the network manager's thread
 * name.
 */
#include "networkthreads.h"

#include <QDir>
#include <QFile>
#include <QTest>

namespace {

// Linux names a thread after the first 15 bytes of its QThread's objectName.
constexpr char ThreadNamePrefix[] = "QNetworkAccessM";

bool networkThreadRunning()
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    const QStringList ids = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &id : ids) {
        QFile name(tasks.filePath(id + QStringLiteral("/comm")));
        if (name.open(QIODevice::ReadOnly) && name.readAll().startsWith(ThreadNamePrefix))
            return true;
    }
    // Also the answer when the task folder cannot be listed, so the wait then ends at once.
    return false;
}

} // namespace

bool waitForNetworkThreadsToEnd(int timeoutMs)
{
    return QTest::qWaitFor([] { return !networkThreadRunning(); }, timeoutMs);
}
