#pragma once

// The per-user uninstall registration, the self-copy into the data directory
// and the delayed removal of the installation folder after an uninstall.
bool writeUninstallEntries();
void removeUninstallEntries();
void copySelfToDataDirectory();
void scheduleFolderRemoval();
