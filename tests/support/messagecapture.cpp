/*
 * Collects Qt's log messages in the living object's list, which the handler, a plain function
 * without an object, finds through a file-wide pointer guarded by a mutex.
 */
#include "messagecapture.h"

#include <QMutex>

namespace {
QMutex mutex;
QStringList *lines = nullptr;
} // namespace

MessageCapture::MessageCapture()
{
    const QMutexLocker lock(&mutex);
    lines = &captured;
    previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
        // Network threads write too.
        const QMutexLocker lock(&mutex);
        if (lines)
            *lines << text;
    });
}

MessageCapture::~MessageCapture()
{
    qInstallMessageHandler(previous);
    const QMutexLocker lock(&mutex);
    lines = nullptr;
}
