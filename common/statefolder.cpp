#include "common/statefolder.h"

#include <QDir>
#include <QFile>

StateFolder::StateFolder(const QString &dataDirectory)
    : folder(QDir(dataDirectory).filePath(name()))
{
}

QString StateFolder::name()
{
    return QStringLiteral(".talvix-installer");
}

QString StateFolder::path() const
{
    return folder;
}

QString StateFolder::stagingPath() const
{
    return filePath(QStringLiteral("staging"));
}

QString StateFolder::trashPath() const
{
    return filePath(QStringLiteral("trash"));
}

QString StateFolder::filePath(const QString &fileName) const
{
    return folder + '/' + fileName;
}

bool StateFolder::create() const
{
    for (const QString &path : { folder, stagingPath(), trashPath() }) {
        if (!QDir().mkpath(path))
            return false;
    }
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return true;
}

int StateFolder::emptyTrash() const
{
    // Files only (a link counts as one and goes itself): nothing but files
    // is ever set aside, so nothing is followed or emptied recursively.
    QDir trash(trashPath());
    int removed = 0;
    for (const QString &name : trash.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (trash.remove(name))
            ++removed;
    }
    return removed;
}
