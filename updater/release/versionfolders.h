#pragma once

#include <QDir>
#include <QStringList>

// The client's version folders ("talvix-1.2.3") in a data directory, ordered
// by version number so that talvix-1.10.0 comes after talvix-1.9.0.
class VersionFolders {
public:
    // Folder names, oldest version first.
    static QStringList list(const QDir &dataDirectory);
    // The same folder names, oldest version first.
    static QStringList sorted(QStringList folders);
    // The newest folder, when it holds the client; empty otherwise. An older
    // client is never started in its place: it may not fit the files
    // installed beside it.
    static QString newestWithClient(const QStringList &folders, const QDir &dataDirectory);
    // What pruning removes: all but the three newest folders, so that no
    // folder is removed while an older one stays.
    static QStringList outdated(const QStringList &folders);
};
