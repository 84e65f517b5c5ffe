#include "registration.h"

#include "applicationversion.h"
#include "buildconfig.h"
#include "platform.h"
#include "shortcuts.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>

bool writeUninstallEntries()
{
    const std::unique_ptr<QSettings> settings = platform::openUninstallSettings();
    if (!settings->isWritable())
        return false;
    const QString appData = platform::roamingAppDataFolder();
    if (appData.isEmpty())
        return false;
    const QString executable = installedExecutable(appData);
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
    const QString dataDirectory = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (dataDirectory.isEmpty())
        return;
    // QFile::copy never replaces: an installed copy stays as it is.
    QFile::copy(
        QCoreApplication::applicationFilePath(), QString("%1/Talvix.exe").arg(dataDirectory));
}

void scheduleFolderRemoval()
{
    const QString appData = platform::roamingAppDataFolder();
    if (appData.isEmpty())
        return;
    platform::startFolderRemoval(platform::appendPath(appData, "Talvix"));
}
