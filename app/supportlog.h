#pragma once

#include "logfile.h"

#include <QtGlobal>

// While it exists, every log line of the process also goes to a capped file
// that a player can send to support; Qt's usual output (standard error, or
// the debugger on Windows) still gets each line. Lines may come from any
// thread. Each line in the file starts with the time in UTC, which matches
// the update server's and the CDN's logs, then reads as Qt's output prints
// it. Only one may exist at a time.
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

    LogFile file;
};
