#pragma once

#include "app/logfile.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QtGlobal>

#include <memory>

class QThread;
class QTimer;

// While it exists, every log line of the process also goes to a capped file
// that a player can send to support; Qt's usual output (standard error, or
// the debugger on Windows) still gets each line. Lines may come from any
// thread. Each line in the file starts with the time in UTC, which matches
// the update server's and the CDN's logs, then reads as Qt's output prints
// it. Only one may exist at a time.
//
// The main thread's debug lines are written in batches, at most 20 ms after
// the first line held. An install of many small files logs several lines per
// file, and a write for each line was a large part of the program's time.
// Lines of other threads, and warnings, go out at once, with everything held
// before them.
class SupportLog {
public:
    explicit SupportLog(const QString &path, qint64 capacity = LogFile::defaultCapacity);
    // Gives the lines back to the handler that was there before.
    ~SupportLog();

    SupportLog(const SupportLog &) = delete;
    SupportLog &operator=(const SupportLog &) = delete;

private:
    static void handleMessage(
        QtMsgType type, const QMessageLogContext &context, const QString &message);

    void hold(QtMsgType type, const QString &formatted);
    // Writes what is held; the caller holds the handler's lock.
    void flush();

    LogFile file;
    // Qt's own handler writes to standard error; its lines are batched here
    // instead. Any other handler gets each line as it comes.
    bool batchesStandardError = false;
    QThread *mainThread = nullptr;
    QByteArray heldForFile;
    QByteArray heldForOutput;
    QElapsedTimer heldSince;
    std::unique_ptr<QTimer> quietTimer;
};
