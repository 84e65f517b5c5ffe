/*
 * Sorts the folders directly below a release root into version folders, near misses and the rest,
 * which is ignored. The folder names are read once, in the constructor, while the search for the
 * client looks at the disk on each call.
 */
#include "releasefolders.h"

#include "updater/release/versionfolders.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

// What installers take for a version folder on some system: Windows ignores
// case, and the installer's pattern is talvix-*.*.*.
bool looksLikeVersionFolder(const QString &name)
{
    // A digit after the hyphen is enough (talvix-1.2), and so are two dots anywhere later
    // (talvix-a.b.c); talvix-beta has neither.
    static const QRegularExpression pattern(
        QStringLiteral("^talvix-([0-9]|.*\\..*\\.)"), QRegularExpression::CaseInsensitiveOption);
    return pattern.match(name).hasMatch();
}

} // namespace

ReleaseFolders::ReleaseFolders(const QString &root)
    : rootPath(root)
{
    const QStringList folders
        = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    for (const QString &name : folders) {
        // The strict test goes first, because every proper version folder also matches the looser
        // pattern.
        if (isVersionFolder(name))
            versionFolders.append(name);
        else if (looksLikeVersionFolder(name))
            lookalikeFolders.append(name);
    }
    versionFolders = VersionFolders::sorted(versionFolders);
}

const QStringList &ReleaseFolders::versions() const
{
    return versionFolders;
}

const QStringList &ReleaseFolders::lookalikes() const
{
    return lookalikeFolders;
}

QStringList ReleaseFolders::withoutClient() const
{
    QStringList missing;
    for (const QString &name : versionFolders) {
        if (!QFileInfo(rootPath + '/' + name + "/Talvix.exe").isFile())
            missing.append(name);
    }
    return missing;
}

bool ReleaseFolders::isVersionFolder(const QString &name)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("talvix-[0-9]+\\.[0-9]+\\.[0-9]+")));
    return pattern.match(name).hasMatch();
}
