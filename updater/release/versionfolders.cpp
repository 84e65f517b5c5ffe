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
    return sorted(dataDirectory.entryList({ fixed::name::versionFolderPattern }, QDir::Dirs, QDir::Name));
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
    for (auto it = folders.crbegin(); it != folders.crend(); ++it) {
        if (QFileInfo(dataDirectory.filePath(*it + "/Talvix.exe")).isFile())
            return *it;
    }
    return {};
}

QStringList VersionFolders::outdated(const QStringList &folders, const QString &started)
{
    QStringList removed;
    qsizetype kept = folders.contains(started) ? 1 : 0;
    for (auto it = folders.crbegin(); it != folders.crend(); ++it) {
        if (*it == started)
            continue;
        if (kept < foldersKept)
            ++kept;
        else
            removed.prepend(*it);
    }
    return removed;
}
