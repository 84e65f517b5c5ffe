#pragma once

#include "common/ownfolder.h"

#include <QString>

// The one folder inside the data directory that holds what the program keeps
// for itself: unfinished and resumable downloads, files set aside while they
// were in use, the install record, the highest installed release, the log.
// Nothing outside it is ever removed by a pattern, and a release may never
// list a file inside it. Everything in it is reached through OwnFolder: never
// through a link, only as what it should be.
class StateFolder {
public:
    explicit StateFolder(const QString &dataDirectory);

    // The folder's name inside the data directory; the schema reader and the
    // publisher, which have no folder to open, need it too.
    static QString name()
    {
        return QStringLiteral(".talvix-installer");
    }

    QString path() const;
    // Downloads in progress and kept parts, named by the digest they must reach.
    QString stagingPath() const;
    // Files that were in use when they were replaced; removed at a later start.
    QString trashPath() const;
    QString filePath(const QString &fileName) const;

    // Creates the folder (and its staging and trash folders), owner-only;
    // anything in their places that is not such a folder goes first.
    bool create() const;
    // The folder, its staging folder and its trash folder as they are now;
    // invalid when one is not a folder of the player's.
    OwnFolder open() const;
    OwnFolder openStaging() const;
    OwnFolder openTrash() const;
    // Removes everything in the trash folder; a file still in use stays
    // there for a later start. Returns how many entries went.
    int emptyTrash() const;

private:
    QString dataDirectory;
    QString folder;
};
