/*
 * Asks Qt for one name of the folder and builds the other from roamingAppData; installationFolder
 * passes an empty one on instead of returning "Talvix".
 */
#include "common/datafolder.h"

#include "platform/platform.h"

#include <QStandardPaths>

QString DataFolder::path()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString DataFolder::installationFolder(const QString &roamingAppData)
{
    return roamingAppData.isEmpty() ? QString() : platform::appendPath(roamingAppData, "Talvix");
}

QString DataFolder::installedExecutable(const QString &roamingAppData)
{
    return platform::appendPath(installationFolder(roamingAppData), "Talvix.exe");
}
