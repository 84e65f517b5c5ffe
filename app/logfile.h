#pragma once

#include "common/ownfolder.h"

#include <QFile>
#include <QMutex>
#include <QString>

// A log file that never grows past its capacity: when a line would take it
// past, the file becomes "<name>.1", replacing the one before, and a new one
// starts, so there are at most two. Lines may come from several threads.
// Both files are opened in their folder as the program's own: never through
// a link, never a FIFO.
class LogFile {
public:
    static constexpr qint64 defaultCapacity = 1024 * 1024;

    explicit LogFile(const QString &path, qint64 capacity = defaultCapacity);

    QString path() const;
    // The file that holds the lines before the last new start.
    QString previousPath() const;

    // Writes lines, each ending in a line break, creating the folder and the
    // file when needed. Lines that cannot be written are lost without a word,
    // since saying so would log again.
    void append(const QByteArray &lines);

private:
    bool openForAppending();
    void startNewFile();

    const qint64 capacity;
    const QString filePath;
    QMutex mutex;
    OwnFolder folder;
    QFile file;
};
