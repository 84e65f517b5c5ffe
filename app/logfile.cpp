#include "app/logfile.h"

#include <QFileInfo>

namespace {

QString previousName(const QString &name)
{
    return name + QStringLiteral(".1");
}

} // namespace

LogFile::LogFile(const QString &path, qint64 capacity)
    : capacity(capacity)
    , filePath(path)
{
}

QString LogFile::path() const
{
    return filePath;
}

QString LogFile::previousPath() const
{
    return previousName(path());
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
    if (!folder.isValid())
        folder = OwnFolder::holding(path(), OwnFolder::Missing::Make);
    return folder.openFile(file, QFileInfo(path()).fileName(), platform::FileAccess::Append);
}

void LogFile::startNewFile()
{
    file.close();
    const QString name = QFileInfo(path()).fileName();
    // When the old lines cannot be set aside (something holds the previous
    // file) they are dropped: the cap holds.
    const bool setAside = folder.rename(name, previousName(name));
    if (folder.openFile(file, name, platform::FileAccess::Append) && !setAside)
        file.resize(0);
}
