/*
 * Records the program for uninstalling, copies the running executable into the data folder and
 * arranges for that folder to go after an uninstall. The removal spans two processes: a marker
 * file is saved first, then a detached process is started that checks the marker before it removes
 * anything. Deleting the marker in between calls the removal off, so scheduling and cancelling
 * must agree on its name and folder.
 */
#include "windows/registration.h"

#include "common/buildconfig.h"
#include "common/datafolder.h"
#include "common/diagnostics.h"
#include "common/fixedtexts.h"
#include "common/statefolder.h"
#include "platform/platform.h"
#include "updater/state/linksaferemoval.h"
#include "windows/applicationversion.h"
#include "windows/shortcuts.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSettings>
#include <QStandardPaths>

namespace {

QString dataFolder()
{
    return DataFolder::installationFolder(platform::roamingAppDataFolder());
}

const char removalMarkerName[] = "uninstalled";

QString removalMarker(const QString &dataFolder)
{
    return StateFolder(dataFolder).filePath(QString::fromLatin1(removalMarkerName));
}

} // namespace

// True means the values were handed to QSettings, which stores them at the latest when the object
// is destroyed on return.
bool writeUninstallEntries()
{
    const std::unique_ptr<QSettings> settings = platform::openUninstallSettings();
    if (!settings->isWritable())
        return false;
    const QString appData = platform::roamingAppDataFolder();
    if (appData.isEmpty())
        return false;
    const QString executable = DataFolder::installedExecutable(appData);
    settings->setValue(fixed::name::displayIconKey, executable);
    // The quotes keep a path with spaces in one piece. Passing both values to one arg() call fills
    // them in a single pass, so a "%2" inside the path stays as it is.
    settings->setValue(fixed::name::uninstallStringKey,
        QString("\"%1\" %2").arg(executable, fixed::name::uninstallArgument));
    settings->setValue(fixed::name::publisherKey, QString(fixed::name::publisher));
    settings->setValue(fixed::name::helpLinkKey, QString(buildconfig::helpLink));
    settings->setValue(fixed::name::displayNameKey, QString(fixed::name::displayName));
    settings->setValue(fixed::name::displayVersionKey, QString::number(applicationVersion, 'f', 2));
    return true;
}

// Removing a group drops the keys beneath it, so the keys set by writeUninstallEntries must lie
// under this group to go with it.
void removeUninstallEntries()
{
    const std::unique_ptr<QSettings> settings = platform::openUninstallSettings();
    if (settings->isWritable())
        settings->remove(fixed::name::uninstallGroup);
}

void copySelfToDataDirectory()
{
    const QString dataDirectory = DataFolder::path();
    if (dataDirectory.isEmpty())
        return;
    // QFile::copy never replaces: an installed copy stays as it is.
    QFile::copy(QCoreApplication::applicationFilePath(),
        QString("%1/%2").arg(dataDirectory, fixed::name::client));
}

// The link test has to come before isDir(), which follows links and is also true for a link to a
// folder.
bool scheduleFolderRemoval(const QString &instanceLock)
{
    const QString folder = dataFolder();
    if (folder.isEmpty())
        return false;
    // A data folder that is a link (the player moved the folder elsewhere)
    // goes as a link, now: nothing is written through it, and what it
    // leads to is left alone.
    if (platform::entryKind(folder) == platform::EntryKind::Link) {
        qCDebug(diagnostics) << "The data folder is a link; removed the link only:" << folder;
        return LinkSafeRemoval::remove(folder);
    }
    // Without the folder there is nothing to remove, and writing the marker
    // would make it again.
    if (!QFileInfo(folder).isDir() || !StateFolder(folder).create())
        return false;
    // 64 random bits as hex text, so 255 would become "ff". The marker and the removal process get
    // the same token, which tells this uninstall's marker from a later one.
    const QByteArray token = QByteArray::number(QRandomGenerator::system()->generate64(), 16);
    const bool marked = StateFolder(folder).open().saveFile(QString::fromLatin1(removalMarkerName),
        [&token](QIODevice &marker) { return marker.write(token) == token.size(); });
    // The && keeps the process from starting when the marker was not saved.
    return marked
        && platform::startFolderRemoval(
            { folder, removalMarker(folder), QString::fromLatin1(token), instanceLock });
}

void cancelFolderRemoval()
{
    const QString folder = dataFolder();
    if (folder.isEmpty()
        || platform::entryKind(removalMarker(folder)) == platform::EntryKind::Missing)
        return;
    if (StateFolder(folder).open().remove(QString::fromLatin1(removalMarkerName)))
        qCDebug(diagnostics)
            << "Called off the removal of the data folder that an uninstall had scheduled";
}
