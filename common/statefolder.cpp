/*
 * Joins the paths of the program's own folder and opens it through OwnFolder. The path methods
 * only build strings, while each open method walks down again from the data directory. Only
 * create() asks for missing folders to be made; the others ask to fail.
 */
#include "common/statefolder.h"

#include <QDir>

namespace {

const char staging[] = "staging";
const char trash[] = "trash";

} // namespace

StateFolder::StateFolder(const QString &dataDirectory)
    : dataDirectory(dataDirectory)
    , folder(QDir(dataDirectory).filePath(name()))
{
}

QString StateFolder::path() const
{
    return folder;
}

QString StateFolder::stagingPath() const
{
    return filePath(staging);
}

QString StateFolder::trashPath() const
{
    return filePath(trash);
}

QString StateFolder::filePath(const QString &fileName) const
{
    return folder + '/' + fileName;
}

bool StateFolder::create() const
{
    // The order matters: the folder is restricted to its owner before the subfolders are made in
    // it, and the first failure skips the rest.
    const OwnFolder own = OwnFolder::open(dataDirectory, name(), OwnFolder::Missing::Make);
    return own.restrictToOwner() && own.folder(staging, OwnFolder::Missing::Make).isValid()
        && own.folder(trash, OwnFolder::Missing::Make).isValid();
}

OwnFolder StateFolder::open() const
{
    return OwnFolder::open(dataDirectory, name(), OwnFolder::Missing::Fail);
}

OwnFolder StateFolder::openStaging() const
{
    return open().folder(staging, OwnFolder::Missing::Fail);
}

OwnFolder StateFolder::openTrash() const
{
    return open().folder(trash, OwnFolder::Missing::Fail);
}

int StateFolder::emptyTrash() const
{
    // Only files are ever set aside; anything else there goes too, a link
    // as a link and a folder without following any link inside.
    const OwnFolder trashFolder = openTrash();
    // An entry that remove() refuses is passed over, not counted: three entries with one refused
    // give 2.
    int removed = 0;
    for (const platform::FolderEntry &entry : trashFolder.entries()) {
        if (trashFolder.remove(entry.name))
            ++removed;
    }
    return removed;
}
