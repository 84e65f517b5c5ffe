#include "windows/registration.h"

#include "common/buildconfig.h"
#include "common/datafolder.h"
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
    settings->setValue("Talvix/DisplayIcon", executable);
    settings->setValue("Talvix/UninstallString", QString("\"%1\" --uninstall").arg(executable));
    settings->setValue("Talvix/Publisher", QString("Talvix O\u00dc"));
    settings->setValue("Talvix/HelpLink", QString(buildconfig::helpLink));
    settings->setValue("Talvix/DisplayName", QString("Talvix Gaming"));
    settings->setValue("Talvix/DisplayVersion", QString::number(applicationVersion, 'f', 2));
    return true;
}

void removeUninstallEntries()
{
    const std::unique_ptr<QSettings> settings = platform::openUninstallSettings();
    if (settings->isWritable())
        settings->remove("Talvix");
}

void copySelfToDataDirectory()
{
    const QString dataDirectory = DataFolder::path();
    if (dataDirectory.isEmpty())
        return;
    // QFile::copy never replaces: an installed copy stays as it is.
    QFile::copy(
        QCoreApplication::applicationFilePath(), QString("%1/Talvix.exe").arg(dataDirectory));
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
        qDebug() << "Called off the removal of the data folder that an uninstall had scheduled";
}
