/*
 * Walks a release folder depth first and collects its regular files, ending at the first entry
 * that could not be published. A read fixes the canonical root and exclusions, then two steps call
 * one another: the folder step lists and checks names, and the entry step resolves links and
 * decides whether to skip, descend, record or refuse. A refusal sets the message and returns false
 * up through the whole recursion. The lists gathered on the way are not cleared at the start, so a
 * tree object is meant for one read.
 */
#include "releasetree.h"

#include "portablename.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStringDecoder>

#include <algorithm>

#include <dirent.h>

namespace {

struct FolderListing {
    QStringList names; // sorted
    QString notUtf8; // a name that is not UTF-8, decoded lossily for the message
};

// QDir silently skips names that are not UTF-8, which would drop files from
// the release unnoticed, so the folder is read directly.
FolderListing listFolder(const QString &path)
{
    FolderListing listing;
    // A folder that cannot be opened gives an empty listing, the same as an empty folder, so both
    // ways into readFolder() test isListable() first.
    DIR *folder = opendir(QFile::encodeName(path).constData());
    if (!folder)
        return listing;
    while (const dirent *entry = readdir(folder)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        // The decoder keeps state between calls, so a new one per name keeps an error in one name
        // from marking the next.
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString decoded = decoder(name);
        if (decoder.hasError())
            listing.notUtf8 = decoded;
        else
            listing.names.append(decoded);
    }
    closedir(folder);
    // readdir() returns names in no set order. Sorting makes the file list, and the entry that is
    // refused first, the same on every run.
    listing.names.sort();
    return listing;
}

QString childDirectory(const QString &directory, const QString &name)
{
    // The root key already ends in a slash: "/" and "a" give "/a", while "/a" and "b" give "/a/b".
    return directory == QLatin1String("/") ? directory + name : directory + '/' + name;
}

// Both canonical.
bool isAtOrBelow(const QString &path, const QString &folder)
{
    // Comparing with the slash appended keeps siblings apart: for the folder "/rel/out",
    // "/rel/out/x" is below it but "/rel/output" is not.
    return path == folder || path.startsWith(childDirectory(folder, ""));
}

} // namespace

QString ReleaseFile::relativePath() const
{
    return childDirectory(directory, name);
}

QString ReleaseFile::quotedPath() const
{
    QString quoted;
    // Drops the leading slash and writes control characters as hex, so a line feed in a name shows
    // as \x0a.
    for (const QChar c : relativePath().mid(1)) {
        if (c.unicode() < 0x20)
            quoted += QString("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            quoted += c;
    }
    return '"' + quoted + '"';
}

bool ReleaseTree::read(const QString &root, const QStringList &excluded)
{
    const QFileInfo rootInfo(root);
    if (!rootInfo.isDir())
        return failRoot(root, rootInfo.exists() ? "is not a folder" : "does not exist");
    if (!isListable(rootInfo))
        return failRoot(root, "cannot be read");
    rootPath = rootInfo.canonicalFilePath();
    for (const QString &path : excluded) {
        // The canonical path is empty when nothing exists there. An empty entry must stay out of
        // the list: isAtOrBelow() would turn it into the prefix "/" and exclude the whole release.
        const QString canonical = QFileInfo(path).canonicalFilePath();
        if (!canonical.isEmpty())
            excludedPaths.append(canonical);
    }
    if (!readFolder(rootPath, QStringLiteral("/")))
        return false;
    if (releaseFiles.isEmpty())
        return failRoot(root, "holds no files");
    return true;
}

const QList<ReleaseFile> &ReleaseTree::files() const
{
    return releaseFiles;
}

const QString &ReleaseTree::error() const
{
    return message;
}

bool ReleaseTree::readFolder(const QString &path, const QString &directory)
{
    // Popped again only after the whole folder succeeded; a failure ends the read, so the stack is
    // not needed then.
    openFolders.append(QFileInfo(path).canonicalFilePath());
    // Windows folds case, so two names differing only in case would be one file there.
    QHash<QString, QString> foldedNames;
    const FolderListing listing = listFolder(path);
    if (!listing.notUtf8.isEmpty())
        return fail(directory, listing.notUtf8, "is not valid UTF-8");
    for (const QString &name : listing.names) {
        const QString problem = PortableName::problem(name);
        if (!problem.isEmpty())
            return fail(directory, name, problem);
        // "Readme.txt" and "README.txt" both fold to "readme.txt", so the second one is refused.
        // The map keeps the first spelling for the message.
        const QString folded = name.toCaseFolded();
        if (foldedNames.contains(folded)) {
            return fail(directory, name,
                QString("differs only in case from \"%1\", the same name on Windows")
                    .arg(foldedNames.value(folded)));
        }
        foldedNames.insert(folded, name);
        if (!readEntry(QFileInfo(path + '/' + name), directory))
            return false;
    }
    openFolders.removeLast();
    return true;
}

bool ReleaseTree::readEntry(const QFileInfo &entry, const QString &directory)
{
    const QString name = entry.fileName();
    const QString target = entry.canonicalFilePath();
    // exists() follows the link, so it is false for dangling links and loops.
    if (entry.isSymLink() && !entry.exists())
        return fail(directory, name, "is a broken symbolic link");
    if (entry.isSymLink() && !isInside(target))
        return fail(directory, name, "is a symbolic link that leads out of the release folder");
    // Tested on the link's target, so a link to an excluded folder is skipped like the folder
    // itself. The link checks come first: a link leading outside is refused even if its target is
    // excluded.
    if (isExcluded(target))
        return true;
    if (entry.isDir()) {
        // A link inside "/a/b" that points to "/a" finds its target among the open folders. A link
        // to a folder that is not open passes, and its files are listed under the link's path too.
        if (openFolders.contains(target))
            return fail(directory, name, "is a symbolic link to a folder that contains it");
        // An unlistable folder would otherwise read as empty.
        if (!isListable(entry))
            return fail(directory, name, "is a folder that cannot be read");
        return readFolder(entry.filePath(), childDirectory(directory, name));
    }
    // Reading a FIFO or device would block or never end.
    if (!entry.isFile())
        return fail(directory, name, "is not a regular file or folder");
    if (!entry.isReadable())
        return fail(directory, name, "cannot be read");
    releaseFiles.append({ directory, name, entry.filePath() });
    return true;
}

bool ReleaseTree::isInside(const QString &canonicalPath) const
{
    return isAtOrBelow(canonicalPath, rootPath);
}

bool ReleaseTree::isExcluded(const QString &canonicalPath) const
{
    return std::any_of(excludedPaths.cbegin(), excludedPaths.cend(),
        [&](const QString &excluded) { return isAtOrBelow(canonicalPath, excluded); });
}

bool ReleaseTree::isListable(const QFileInfo &folder)
{
    return folder.isReadable() && folder.isExecutable();
}

bool ReleaseTree::failRoot(const QString &root, const char *problem)
{
    message = QString("release folder \"%1\" %2").arg(root, QString::fromUtf8(problem));
    return false;
}

bool ReleaseTree::fail(const QString &directory, const QString &name, const QString &problem)
{
    message = ReleaseFile { directory, name, {} }.quotedPath() + ' ' + problem;
    return false;
}
