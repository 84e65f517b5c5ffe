#include "app/logfile.h"

#include <QDir>
#include <QFileInfo>

LogFile::LogFile(const QString &path, qint64 capacity)
    : capacity(capacity)
    , file(path)
{
}

QString LogFile::path() const
{
    return file.fileName();
}

QString LogFile::previousPath() const
{
    return path() + QStringLiteral(".1");
}

void LogFile::append(const QByteArray &bytes)
{
    const QMutexLocker locker(&mutex);
    if (!file.isOpen() && !openForAppending())
        return;
    // Opened for appending, the position starts at the size an earlier run
    // left; it is kept without asking the file system at every line.
    if (file.pos() > 0 && file.pos() + bytes.size() > capacity)
        startNewFile();
    if (file.isOpen()) {
        file.write(bytes);
        // A player sends the file after something went wrong, perhaps a crash.
        file.flush();
    }
}

bool LogFile::openForAppending()
{
    QDir().mkpath(QFileInfo(path()).absolutePath());
    return file.open(QIODevice::Append);
}

void LogFile::startNewFile()
{
    file.close();
    QFile::remove(previousPath());
    // When the old lines cannot be set aside (something holds the previous
    // file, or a folder is in its place) they are dropped: the cap holds.
    const QIODevice::OpenMode mode
        = QFile::rename(path(), previousPath()) ? QIODevice::Append : QIODevice::Truncate;
    file.open(QIODevice::WriteOnly | mode);
}
