#pragma once

#include "common/statefolder.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <memory>

// The staging folder in the program's state folder: files on their way into
// the install. A download's bytes are kept there, named by the digest they
// must reach, so an interrupted download can be resumed at a later attempt or
// run and a changed release never mixes its bytes with another's.
class StagingArea {
public:
    explicit StagingArea(const StateFolder &state);

    QString folder() const;
    // The staging folder as it is now, reached without following a link;
    // everything in it is opened through this.
    OwnFolder open() const;
    // The staging folder and the folder replaced files are set aside in,
    // opened once for all the files of a run.
    struct Folders {
        OwnFolder staging;
        OwnFolder trash;
    };
    std::shared_ptr<const Folders> openFolders() const;
    // The bytes received so far for the file with this digest.
    static QString partName(const QString &digest);
    // What a resumed request needs to know about those bytes.
    static QString resumeName(const QString &digest);
    // Where a file is put together from reused and fetched chunks.
    static QString assemblyName(const QString &digest);
    // Where the bytes of another download with this digest are copied for
    // the number'th other file that lists them; never kept between runs.
    static QString copyName(const QString &digest, int number);
    // The bytes kept so far, by digest: one listing, however many files wait.
    QHash<QString, qint64> keptParts() const;
    // The most a body of no listed size may grow to on a volume with this
    // much free of its total: what is free less a reserve the player's
    // system needs, or half of what is free where little is.
    static qint64 roomForUnlistedSize(qint64 available, qint64 total);

    // Removes everything that is not a kept part (or its note) of a wanted
    // digest: parts of releases no longer listed, and leftovers of runs that
    // ended abruptly. Returns how many entries went.
    int sweep(const QSet<QString> &wantedDigests) const;

private:
    StateFolder state;
};
