#pragma once

#include <QString>
#include <QStringList>

// The folders at the top of a release root as installers will meet them in
// the data folder: the version folders (talvix-X.Y.Z), ordered by version
// number, and the names that look like a version folder but are none.
class ReleaseFolders {
public:
    explicit ReleaseFolders(const QString &root);

    // Oldest first, so talvix-1.10.0 comes after talvix-1.9.0.
    const QStringList &versions() const;
    // Such as talvix-1.2, talvix-1.2.x or Talvix-1.2.3.
    const QStringList &lookalikes() const;
    // The version folders that hold no Talvix.exe.
    QStringList withoutClient() const;

    // "talvix-" and three whole numbers, e.g. talvix-1.10.0.
    static bool isVersionFolder(const QString &name);

private:
    QString rootPath;
    QStringList versionFolders;
    QStringList lookalikeFolders;
};
