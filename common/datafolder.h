#pragma once

#include <QString>

// The per-user folder that holds the client's version folders, the installed
// copy of the program and the program's state folder. It has two names that
// must mean one folder: Qt's (the application-data location, with forward
// slashes), which the engine, the window and the self-copy use, and the
// shell's (the roaming application-data folder and "Talvix", with the
// system's separators), which the shortcuts, the registration and the
// removal use. They agree because no organisation name is set.
class DataFolder {
public:
    // Qt's name; empty when the system has no such location.
    static QString path();
    // The shell's name, inside roamingAppData; empty when roamingAppData is.
    static QString installationFolder(const QString &roamingAppData);
    // The installed copy of the program inside the installation folder.
    static QString installedExecutable(const QString &roamingAppData);
};
