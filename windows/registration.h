#pragma once

#include <QString>

// The per-user uninstall registration, the self-copy into the data directory
// and the delayed removal of the installation folder after an uninstall.
bool writeUninstallEntries();
void removeUninstallEntries();
void copySelfToDataDirectory();

// Leaves a marker in the data folder and starts its delayed removal, which
// goes ahead only while the marker is still there. instanceLock is where the
// instance guard is held (InstanceGuard::location()).
bool scheduleFolderRemoval(const QString &instanceLock);
// Removes the marker of an earlier uninstall, so that its pending removal
// spares the install being made now. Called with the instance guard held.
void cancelFolderRemoval();
