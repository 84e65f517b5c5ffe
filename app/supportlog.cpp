#include "supportlog.h"

#include <QDateTime>
#include <QMutex>

namespace {

// Held while a line is handled, so the file and Qt's output see lines in the
// same order and a SupportLog never goes away in the middle of one.
QBasicMutex handlerMutex;
SupportLog *installed = nullptr;
QtMessageHandler previousHandler = nullptr;
// Set while this thread writes a line: whatever the file code logs then goes
// to Qt's output only, instead of locking the mutex a second time.
thread_local bool writingLine = false;

} // namespace

SupportLog::SupportLog(const QString &path, qint64 capacity)
    : file(path, capacity)
{
    const QMutexLocker locker(&handlerMutex);
    Q_ASSERT(!installed);
    installed = this;
    previousHandler = qInstallMessageHandler(handleMessage);
}

SupportLog::~SupportLog()
{
    const QMutexLocker locker(&handlerMutex);
    qInstallMessageHandler(previousHandler);
    installed = nullptr;
}

void SupportLog::handleMessage(
    QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (writingLine) {
        previousHandler(type, context, message);
        return;
    }
    const QMutexLocker locker(&handlerMutex);
    if (installed) {
        writingLine = true;
        installed->file.append(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs) + ' '
            + qFormatLogMessage(type, context, message));
        writingLine = false;
    }
    // A line that reached this handler just as the SupportLog went away still
    // goes on: the previous handler stays known.
    previousHandler(type, context, message);
}
