#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

class IsolatedProfile;

// The real installer as a child process in a throw-away profile, offscreen
// unless given an X display. Its stdout and stderr are kept together in one
// log; a process still running is killed with the object.
class InstallerProcess {
public:
    InstallerProcess(const QString &program, const IsolatedProfile &profile);
    ~InstallerProcess();

    // Shows the windows on this X server instead of offscreen.
    void setDisplay(const QString &display);
    void setEnvironmentVariable(const QString &name, const QString &value);
    void unsetEnvironmentVariable(const QString &name);
    void setWorkingDirectory(const QString &folder);

    bool start(const QStringList &arguments = {});
    bool isRunning() const;
    QByteArray log();

    // These poll while serving the test's own events, so an in-process
    // server keeps answering the installer.
    bool waitForLog(const QByteArray &text, int timeoutMs = 30000);
    bool waitForExit(int timeoutMs = 30000);

    // True when the process ended by itself with this exit code.
    bool exitedWith(int exitCode) const;
    // Ends the process at once, as SIGKILL does, and reaps it.
    void kill();

private:
    QProcess m_process;
    QProcessEnvironment m_environment;
    QByteArray m_log;
};
