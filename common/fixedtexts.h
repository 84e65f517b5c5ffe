#pragma once

// Texts, names and codes that players, support scripts, the system and
// earlier installs rely on exactly as they stand. They are fixed: do not
// correct their spelling ("SYNCRHONIZE", "Recieved", "ISUEE", "succes",
// "Apending"), spacing or punctuation. Log lines are char arrays, so the
// debug stream writes them unquoted. The program's own texts, which may
// change, are in owntexts.h; docs/behaviour.md lists both.
namespace fixed {

// The program's identity: it fixes the data folder and how another
// instance, the shell and the registry find it.
namespace name {
inline constexpr char organizationDomain[] = "Talvix O\u00dc";
inline constexpr char application[] = "Talvix";
inline constexpr char instanceGuard[] = "TalvixInstallerMutex";
inline constexpr char windowTitle[] = "Talvix Unified Installer";
inline constexpr char client[] = "Talvix.exe";
inline constexpr char versionFolderPattern[] = "talvix-*.*.*";
inline constexpr char shortcutBase[] = "Talvix";
inline constexpr char shortcutDescription[] = "Talvix";
inline constexpr char hideOption[] = "hide";
inline constexpr char uninstallOption[] = "uninstall";
inline constexpr char hideDescription[] = "Display Updater GUI only when updates are available.";
inline constexpr char uninstallDescription[] = "Uninstall Talvix";
inline constexpr char optionValueName[] = "type";
inline constexpr char hideArgument[] = "--hide";
inline constexpr char uninstallArgument[] = "--uninstall";
// The dynamic property of a file reply that carries its fileLocation.
inline constexpr char filePathProperty[] = "filePath";
inline constexpr char fileLocationType[] = "fileLocation";
inline constexpr char uninstallGroup[] = "Talvix";
inline constexpr char displayIconKey[] = "Talvix/DisplayIcon";
inline constexpr char uninstallStringKey[] = "Talvix/UninstallString";
inline constexpr char publisherKey[] = "Talvix/Publisher";
inline constexpr char helpLinkKey[] = "Talvix/HelpLink";
inline constexpr char displayNameKey[] = "Talvix/DisplayName";
inline constexpr char displayVersionKey[] = "Talvix/DisplayVersion";
inline constexpr char publisher[] = "Talvix O\u00dc";
inline constexpr char displayName[] = "Talvix Gaming";
} // namespace name

// Install location types of Updater::setType.
namespace installLocation {
inline constexpr int applicationFolder = 0;
inline constexpr int programFiles = 1;
inline constexpr int dataFolder = 2;
inline constexpr int applicationParent = 3;
} // namespace installLocation

// The status line. %1 is a file name or, where the name says so, a path.
namespace status {
inline constexpr char checking[] = "Checking for new updates ...";
inline constexpr char installingFile[] = "Installing update for %1 ...";
inline constexpr char writingFile[] = "Installing update for %1";
inline constexpr char installedPath[] = "Installation completed for %1";
inline constexpr char finishedFile[] = "Finished installing update for %1 ...";
inline constexpr char corruptFile[] = "File corruption detected for %1 ...";
inline constexpr char upToDate[] = "Your client version is up to date.";
inline constexpr char connectionIssue[] = "Connection issue detected ...";
inline constexpr char retrying[] = "Retrying to download update ...";
inline constexpr char initial[] = "Downloading ... 11 second(s) remaining.";
inline constexpr char integrity[] = "Checking software integrity ...";
inline constexpr char cleaningUp[] = "Cleaning up old folders.";
inline constexpr char installed[] = "Talvix is installed on your system now.";
inline constexpr char uninstalling[] = "Uninstalling Talvix ...";
inline constexpr char removingEntries[] = "Removing registry entries ...";
inline constexpr char uninstalled[] = "The application has been uninstalled.";
} // namespace status

// The second instance's message box.
namespace message {
inline constexpr char alreadyRunningTitle[] = "Talvix installer already running!";
inline constexpr char alreadyRunning[]
    = "An instance of <b>TalvixInstaller.exe</b> is already running. Please check your "
      "taskbar and process manager. This application will <b>exit</b> now.";
} // namespace message

// Debug log lines; where a value follows, it is the next item of the line.
namespace log {
inline constexpr char alreadyRunning[] = "Mutex Attach succes";
inline constexpr char destroyed[] = "dtor";
inline constexpr char setType[] = "SET TYPE: ";
inline constexpr char programFilesFailed[] = "Finding %PROGRAMDATA% failed";
inline constexpr char checking[] = "Checking for new updates ...";
inline constexpr char noSchemaUrl[] = "Schema URL is not set .. aborting";
inline constexpr char startSynchronize[] = "START SYNCRHONIZE";
inline constexpr char baseUrl[] = "base: ";
inline constexpr char upToDate[] = "Upto date";
inline constexpr char downloadStart[] = "START DL: ";
inline constexpr char downloadHash[] = "HASH: ";
inline constexpr char enteringLoop[] = "Entering in event loop";
inline constexpr char downloadFinished[] = "Dl finished slot1";
inline constexpr char completeNoErrors[] = "Complete no errors";
inline constexpr char progressReceived[] = "Downloading file Recieved: ";
inline constexpr char progressTotal[] = " Total: ";
inline constexpr char replyFinished[] = "repl..";
inline constexpr char writing[] = "_CCC: ";
inline constexpr char writingTo[] = "Writing file to: ";
inline constexpr char writtenTo[] = "File written to: ";
inline constexpr char checkingHash[] = "Checking HASH SHA256";
inline constexpr char hashEqual[] = "Hash is equal, file is correctly written";
inline constexpr char hashMismatch[] = "Hash mismatch, file not correct written";
inline constexpr char networkIssue[] = "ISUEE: ";
inline constexpr char retrying[] = "Retrying to download update ...";
inline constexpr char sslErrorAbort[] = "SSL ERROR ABORT: ";
inline constexpr char sslErrorsOccurred[] = "SSL ERRORS OCCURRED!";
inline constexpr char startedConnecting[] = "reply2 started connecting";
inline constexpr char startMenuPath[] = "Startmenu path: ";
inline constexpr char startMenuFolderFailed[] = "Failed to retrieve Start Menu folder path";
inline constexpr char startMenuAppDataFailed[] = "[START] Failed to retrieve AppData folder path";
inline constexpr char startMenuLinkPath[] = "[START] PathAppendW: ";
inline constexpr char startMenuAppending[] = "[START] Apending Talvix.lnk to Start Menu";
inline constexpr char startMenuTarget[] = "[START] FAIL AppData Path: ";
inline constexpr char startMenuLinkFile[] = "[START]  FAIL startMenuProgPath Path: ";
inline constexpr char startMenuSaveFailed[] = "[START] Error saving path to Start Menu: ";
inline constexpr char startMenuSaved[] = "[START] Shortcut created successfully in Start Menu!";
inline constexpr char desktopFolderFailed[] = "Failed to retrieve desktop folder path";
inline constexpr char desktopAppDataFailed[] = "Failed to retrieve AppData folder path";
inline constexpr char desktopSaveFailed[] = "Error saving desktop folder path";
inline constexpr char desktopSaved[] = "Shortcut created successfully!";
} // namespace log

} // namespace fixed
