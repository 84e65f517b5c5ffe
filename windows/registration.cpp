#include "windows/registration.h"

#include "common/buildconfig.h"
#include "common/datafolder.h"
#include "common/diagnostics.h"
#include "common/fixedtexts.h"
#include "common/statefolder.h"
#include "platform/platform.h"
#include "windows/applicationversion.h"
#include "windows/shortcuts.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

namespace {

QString dataFolder()
{
    return DataFolder::installationFolder(platform::roamingAppDataFolder());
}

QString removalMarker(const QString &dataFolder)
{
    return StateFolder(dataFolder).filePath(QStringLiteral("uninstalled"));
}

} // namespace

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
    settings->setValue(fixed::name::uninstallStringKey,
        QString("\"%1\" %2").arg(executable, fixed::name::uninstallArgument));
    settings->setValue(fixed::name::publisherKey, QString(fixed::name::publisher));
    settings->setValue(fixed::name::helpLinkKey, QString(buildconfig::helpLink));
    settings->setValue(fixed::name::displayNameKey, QString(fixed::name::displayName));
    settings->setValue(fixed::name::displayVersionKey, QString::number(applicationVersion, 'f', 2));
    return true;
}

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

bool scheduleFolderRemoval(const QString &instanceLock)
{
    const QString folder = dataFolder();
    // Without the folder there is nothing to remove, and writing the marker
    // would make it again.
    if (folder.isEmpty() || !QFileInfo(folder).isDir() || !StateFolder(folder).create())
        return false;
    const QByteArray token = QByteArray::number(QRandomGenerator::system()->generate64(), 16);
    QSaveFile marker(removalMarker(folder));
    if (!marker.open(QIODevice::WriteOnly) || marker.write(token) != token.size()
        || !marker.commit()) {
        return false;
    }
    return platform::startFolderRemoval(
        { folder, marker.fileName(), QString::fromLatin1(token), instanceLock });
}

void cancelFolderRemoval()
{
    const QString folder = dataFolder();
    if (!folder.isEmpty() && QFile::remove(removalMarker(folder)))
        qCDebug(diagnostics)
            << "Called off the removal of the data folder that an uninstall had scheduled";
}
