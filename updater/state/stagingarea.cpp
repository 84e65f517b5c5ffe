#include "updater/state/stagingarea.h"

#include "common/statefolder.h"
#include "updater/state/linksaferemoval.h"

#include <QDir>

namespace {
const char partSuffix[] = ".part";
const char resumeSuffix[] = ".resume";
const char assemblySuffix[] = ".assembly";
} // namespace

StagingArea::StagingArea(const StateFolder &state)
    : path(state.stagingPath())
    , aside(state.trashPath())
{
}

QString StagingArea::folder() const
{
    return path;
}

QString StagingArea::asideFolder() const
{
    return aside;
}

QString StagingArea::partPath(const QString &digest) const
{
    return path + '/' + digest + partSuffix;
}

QString StagingArea::resumePath(const QString &digest) const
{
    return path + '/' + digest + resumeSuffix;
}

QString StagingArea::assemblyPath(const QString &digest) const
{
    return path + '/' + digest + assemblySuffix;
}

QHash<QString, qint64> StagingArea::keptParts() const
{
    QHash<QString, qint64> kept;
    const QFileInfoList parts = QDir(path).entryInfoList(
        { QString("*") + partSuffix }, QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    for (const QFileInfo &part : parts)
        kept.insert(part.completeBaseName(), part.size());
    return kept;
}

int StagingArea::sweep(const QSet<QString> &wantedDigests) const
{
    int removed = 0;
    const QStringList names = QDir(path).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const QString digest = name.section('.', 0, 0);
        const bool kept = wantedDigests.contains(digest)
            && (name == digest + partSuffix || name == digest + resumeSuffix);
        if (!kept && LinkSafeRemoval::remove(path + '/' + name))
            ++removed;
    }
    return removed;
}
