/*
 * Groups the listed files by directory, reads each directory once and deletes the names that look
 * like a QSaveFile temporary of a file listed there.
 */
#include "leftoverfiles.h"

#include "schemareader.h"

#include <QDir>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

namespace {

// QSaveFile's template: the target's name, a dot, six letters or digits.
bool isTemporaryOf(const QString &name, const QSet<QString> &listed)
{
    static const QRegularExpression suffix(R"(\.[A-Za-z0-9]{6}$)");
    // The 7 is the dot and six characters: "app.dll.a1B2c3" is cut to "app.dll", which must be
    // listed. A file listed under such a name itself is kept.
    return !listed.contains(name) && suffix.match(name).hasMatch()
        && listed.contains(name.left(name.size() - 7));
}

} // namespace

int LeftoverFiles::remove(const QList<SchemaEntry> &entries)
{
    QHash<QString, QSet<QString>> listedByDirectory;
    for (const SchemaEntry &entry : entries)
        listedByDirectory[entry.localDirectory].insert(entry.fileName);

    int removed = 0;
    for (auto it = listedByDirectory.cbegin(); it != listedByDirectory.cend(); ++it) {
        QDir directory(it.key());
        const QStringList names = directory.entryList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QString &name : names) {
            // A file that cannot be deleted is passed over and not counted.
            if (isTemporaryOf(name, it.value()) && directory.remove(name))
                ++removed;
        }
    }
    return removed;
}
