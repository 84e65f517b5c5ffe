#include "supportlog.h"

#include <QDateTime>
#include <QMutex>

#include <cstdio>

namespace {

// Held while a line is handled, so the file and Qt's output see lines in the
// same order and a SupportLog never goes away in the middle of one.
QBasicMutex handlerMutex;
SupportLog *installed = nullptr;
QtMessageHandler previousHandler = nullptr;
// Set while this thread writes a line: whatever the file code logs then goes
// to Qt's output only, instead of locking the mutex a second time.
thread_local bool writingLine = false;

// The time as ISO 8601 in UTC with milliseconds, written directly: QDateTime's
// formatting costs more than everything else about a line.
QString utcTimestamp()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    constexpr qint64 msPerDay = 86'400'000;
    const qint64 day = now >= 0 ? now / msPerDay : (now - msPerDay + 1) / msPerDay;
    const qint64 ms = now - day * msPerDay;
    const QDate date = QDate(1970, 1, 1).addDays(day);
    char text[32];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", date.year(),
        date.month(), date.day(), int(ms / 3'600'000), int(ms / 60'000 % 60), int(ms / 1000 % 60),
        int(ms % 1000));
    return QString::fromLatin1(text);
}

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
        installed->file.append(utcTimestamp() + ' ' + qFormatLogMessage(type, context, message));
        writingLine = false;
    }
    // A line that reached this handler just as the SupportLog went away still
    // goes on: the previous handler stays known.
    previousHandler(type, context, message);
}
