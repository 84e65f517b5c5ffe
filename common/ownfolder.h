#pragma once

#include "platform/platform.h"

#include <QList>
#include <QString>

#include <functional>

class QFile;
class QIODevice;

// A folder that is the program's own, and what it holds. Every path in it is
// opened without following a link and only as what it should be: a real
// folder or a regular file of the player's. Anything else in its place (a
// link, a FIFO, a file where a folder belongs, a folder where a file
// belongs, another user's entry) is input from outside: it is removed, a
// link as a link and nothing outside the folder touched, and the work goes
// on. Move-only: it holds the folder open.
class OwnFolder {
public:
    // What is done when a folder is not there as a folder of the player's.
    enum class Missing {
        Fail, // nothing: the result is invalid, and whatever is there stays
        Make, // made, anything else in its place removed first: the program's own folders
        // Made, a link in its place removed first (never written through),
        // anything else left alone: the install's folders, where the
        // player's own files stay.
        MakeReplacingLinks,
    };

    OwnFolder() = default;

    // The folders of relativePath below root, each entered without following
    // a link, and each treated as missing says; made tells whether any
    // folder was made. root is taken as it is (the data folder may be a link
    // the player made) and made with its parents when missing, unless
    // missing is Fail.
    static OwnFolder open(
        const QString &root, const QString &relativePath, Missing missing, bool *made = nullptr);
    // The folder that holds filePath, its own entry not followed.
    static OwnFolder holding(const QString &filePath, Missing missing);

    bool isValid() const;
    QString path() const;
    const platform::FolderHandle &handle() const;

    OwnFolder folder(const QString &name, Missing missing, bool *made = nullptr) const;
    bool restrictToOwner() const;
    // Opens name into file (unbuffered) when it is a regular file of the
    // player's. Anything else in its place is removed first: Read and
    // ReadWrite then fail, Create and Append make a new file.
    bool openFile(QFile &file, const QString &name, platform::FileAccess access) const;
    // When a saved file reaches the disk.
    enum class Sync {
        Now, // before it replaces the old one
        // With the next flush of the volume: for a file whose reader can tell
        // a torn copy (a digest inside) and loses nothing but time by it.
        Later,
    };
    // Replaces name in one step: write fills "<name>.new", which is synced
    // to the disk as sync says and renamed over name.
    bool saveFile(const QString &name, const std::function<bool(QIODevice &)> &write,
        Sync sync = Sync::Now) const;
    QList<platform::FolderEntry> entries() const;
    // True when nothing is left at name.
    bool remove(const QString &name) const;
    bool rename(const QString &name, const QString &newName) const;

private:
    explicit OwnFolder(platform::FolderHandle handle);

    void setAside(const QString &name, platform::EntryKind kind) const;

    platform::FolderHandle folderHandle;
};
