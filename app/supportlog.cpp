#include "app/supportlog.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMutex>
#include <QThread>
#include <QTimer>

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

// Qt's own handler writes to standard error; on Windows it may write to the
// debugger instead, so there it gets every line as it comes.
#ifdef Q_OS_WIN
constexpr bool qtWritesStandardError = false;
#else
constexpr bool qtWritesStandardError = true;
#endif

// A line is held at most this long, and no more than this much is held.
constexpr int holdMs = 20;
constexpr int holdBytes = 64 * 1024;

// The time as ISO 8601 in UTC with milliseconds, written directly: QDateTime's
// formatting costs more than everything else about a line.
QByteArray utcTimestamp()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    constexpr qint64 msPerDay = 86'400'000;
    const qint64 day = now >= 0 ? now / msPerDay : (now - msPerDay + 1) / msPerDay;
    const qint64 ms = now - day * msPerDay;
    const QDate date = QDate(1970, 1, 1).addDays(day);
    char text[32];
    const int length = std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ",
        date.year(), date.month(), date.day(), int(ms / 3'600'000), int(ms / 60'000 % 60),
        int(ms / 1000 % 60), int(ms % 1000));
    return QByteArray(text, length);
}

// What Qt hands back for its own handler, whichever is installed now.
QtMessageHandler qtsOwnHandler()
{
    const QtMessageHandler current = qInstallMessageHandler(nullptr);
    const QtMessageHandler own = qInstallMessageHandler(current);
    return own;
}

} // namespace

SupportLog::SupportLog(const QString &path, qint64 capacity)
    : file(path, capacity)
{
    const QtMessageHandler own = qtsOwnHandler();
    const QMutexLocker locker(&handlerMutex);
    Q_ASSERT(!installed);
    installed = this;
    previousHandler = qInstallMessageHandler(handleMessage);
    batchesStandardError = qtWritesStandardError && previousHandler == own;
    if (auto *application = QCoreApplication::instance())
        mainThread = application->thread();
    if (mainThread == QThread::currentThread()) {
        quietTimer = std::make_unique<QTimer>();
        quietTimer->setSingleShot(true);
        quietTimer->setInterval(holdMs);
        QObject::connect(quietTimer.get(), &QTimer::timeout, [this] {
            const QMutexLocker lock(&handlerMutex);
            flush();
        });
    }
}

SupportLog::~SupportLog()
{
    const QMutexLocker locker(&handlerMutex);
    flush();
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
    if (!installed) {
        // A line that reached this handler just as the SupportLog went away
        // still goes on: the previous handler stays known.
        previousHandler(type, context, message);
        return;
    }
    const QString formatted = qFormatLogMessage(type, context, message);
    installed->hold(type, formatted);
    if (!installed->batchesStandardError)
        previousHandler(type, context, message);
}

void SupportLog::hold(QtMsgType type, const QString &formatted)
{
    if (heldForFile.isEmpty())
        heldSince.start();
    // Encoded once: where standard error is batched (not on Windows), Qt's
    // local 8-bit encoding is UTF-8.
    const QByteArray line = formatted.toUtf8() + '\n';
    heldForFile += utcTimestamp() + line;
    // Qt's own handler prints nothing for a line its pattern leaves null.
    if (batchesStandardError && !formatted.isNull())
        heldForOutput += line;
    const bool held = type == QtDebugMsg && QThread::currentThread() == mainThread
        && heldForFile.size() < holdBytes && heldSince.elapsed() < holdMs;
    if (!held)
        flush();
    else if (!quietTimer->isActive())
        quietTimer->start(); // in case no other line comes
}

void SupportLog::flush()
{
    if (!heldForFile.isEmpty()) {
        writingLine = true;
        file.append(heldForFile);
        writingLine = false;
        heldForFile.clear();
    }
    if (!heldForOutput.isEmpty()) {
        std::fwrite(heldForOutput.constData(), 1, size_t(heldForOutput.size()), stderr);
        std::fflush(stderr);
        heldForOutput.clear();
    }
}
