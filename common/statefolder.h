#pragma once

#include <QString>

// The one folder inside the data directory that holds what the program keeps
// for itself: unfinished and resumable downloads, files set aside while they
// were in use, the install record, the highest installed release, the log.
// Nothing outside it is ever removed by a pattern, and a release may never
// list a file inside it.
class StateFolder {
public:
    explicit StateFolder(const QString &dataDirectory);

    // The folder's name inside the data directory.
    static QString name();

    QString path() const;
    // Downloads in progress and kept parts, named by the digest they must reach.
    QString stagingPath() const;
    // Files that were in use when they were replaced; removed at a later start.
    QString trashPath() const;
    QString filePath(const QString &fileName) const;

    // Creates the folder (and its staging and trash folders), owner-only.
    bool create() const;
    // Removes the files in the trash folder; one still in use stays there
    // for a later start. Returns how many went.
    int emptyTrash() const;

private:
    QString folder;
};
