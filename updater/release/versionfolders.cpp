/*
 * Sorts version folders by the number behind their prefix and picks from the result by position.
 * newestWithClient takes the last element and outdated the front ones without sorting, so both
 * need a list already in that order.
 */
#include "updater/release/versionfolders.h"

#include "common/fixedtexts.h"

#include <QVersionNumber>

#include <algorithm>

namespace {

constexpr int foldersKept = 3;

QVersionNumber versionOf(const QString &folder)
{
    return QVersionNumber::fromString(folder.mid(int(qstrlen("talvix-"))));
}

} // namespace

QStringList VersionFolders::list(const QDir &dataDirectory)
{
    return sorted(
        dataDirectory.entryList({ fixed::name::versionFolderPattern }, QDir::Dirs, QDir::Name));
}

QStringList VersionFolders::sorted(QStringList folders)
{
    folders.sort();
    // Stable, so equal versions keep their name order.
    std::stable_sort(folders.begin(), folders.end(),
        [](const QString &a, const QString &b) { return versionOf(a) < versionOf(b); });
    return folders;
}

QString VersionFolders::newestWithClient(const QStringList &folders, const QDir &dataDirectory)
{
    if (folders.isEmpty()
        || !QFileInfo(dataDirectory.filePath(folders.last() + '/' + fixed::name::client)).isFile())
        return {};
    return folders.last();
}

QStringList VersionFolders::outdated(const QStringList &folders)
{
    // Five folders give the first two; with two, the difference of -1 is raised to 0, since mid
    // takes a negative length as everything.
    return folders.mid(0, qMax<qsizetype>(0, folders.size() - foldersKept));
}
