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
    // The newest folder that holds the client; empty when none does.
    static QString newestWithClient(const QStringList &folders, const QDir &dataDirectory);
    // What pruning removes: all but the started folder and the newest ones,
    // three folders kept in all.
    static QStringList outdated(const QStringList &folders, const QString &started);
};
