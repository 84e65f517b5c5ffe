#pragma once

#include <QList>
#include <QString>
#include <QStringList>

class QFileInfo;

// One file to publish: where the schema lists it and where it lies on disk.
struct ReleaseFile {
    QString directory; // "/"-rooted key, as in the schema
    QString name;
    QString path;

    // "/"-rooted path below the release folder, as the installer forms it.
    QString relativePath() const;
    // The path below the release folder, quoted and on one line for messages.
    QString quotedPath() const;
};

// The files below a release folder as the installer will lay them out,
// refusing whatever would not install the same way on Windows and Linux.
class ReleaseTree {
public:
    // Lists the files below root, skipping the excluded files and folders
    // (what the publisher writes itself); false with error() set when the
    // folder cannot be published.
    bool read(const QString &root, const QStringList &excluded);
    const QList<ReleaseFile> &files() const;
    const QString &error() const;

private:
    bool readFolder(const QString &path, const QString &directory);
    bool readEntry(const QFileInfo &entry, const QString &directory);
    bool isInside(const QString &canonicalPath) const;
    bool isExcluded(const QString &canonicalPath) const;
    static bool isListable(const QFileInfo &folder);
    bool failRoot(const QString &root, const char *problem);
    bool fail(const QString &directory, const QString &name, const QString &problem);

    QString rootPath; // canonical
    QStringList excludedPaths; // canonical, of those that exist
    QStringList openFolders; // canonical folders on the way down, to stop at loops
    QList<ReleaseFile> releaseFiles;
    QString message;
};
