/*
 * Runs a program as a child process whose environment starts as a copy of an isolated profile's
 * and can be changed before launch. start() hands that environment over and empties the log.
 * Afterwards log() collects what the process has written so far, and the waiting methods poll
 * either that text or the process state. Output still unread is fetched once more when
 * waitForExit() returns and after a kill.
 */
#include "installerprocess.h"

#include "isolatedprofile.h"

#include <QDebug>
#include <QTest>

InstallerProcess::InstallerProcess(const QString &program, const IsolatedProfile &profile)
    : m_environment(profile.environment())
{
    m_process.setProgram(program);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

InstallerProcess::~InstallerProcess()
{
    kill();
}

void InstallerProcess::setDisplay(const QString &display)
{
    setEnvironmentVariable("DISPLAY", display);
    setEnvironmentVariable("QT_QPA_PLATFORM", "xcb");
    // libxkbcommon-x11 gives strndup atom names without a terminating NUL:
    // valid, yet reported by ASan's strict string checks.
    const QString sanitizerOptions = m_environment.value("ASAN_OPTIONS");
    if (!sanitizerOptions.isEmpty())
        setEnvironmentVariable("ASAN_OPTIONS", sanitizerOptions + ":strict_string_checks=0");
}

void InstallerProcess::setEnvironmentVariable(const QString &name, const QString &value)
{
    m_environment.insert(name, value);
}

void InstallerProcess::unsetEnvironmentVariable(const QString &name)
{
    m_environment.remove(name);
}

void InstallerProcess::setWorkingDirectory(const QString &folder)
{
    m_process.setWorkingDirectory(folder);
}

bool InstallerProcess::start(const QStringList &arguments)
{
    m_log.clear();
    // The environment is taken over at launch: variables changed while the process runs reach only
    // the next start().
    m_process.setProcessEnvironment(m_environment);
    m_process.setArguments(arguments);
    m_process.start();
    if (m_process.waitForStarted())
        return true;
    qWarning() << "Cannot start" << m_process.program() << m_process.errorString();
    return false;
}

bool InstallerProcess::isRunning() const
{
    return m_process.state() != QProcess::NotRunning;
}

QByteArray InstallerProcess::log()
{
    // readAll() empties the process's buffer, so its result is added to the text gathered before.
    m_log += m_process.readAll();
    return m_log;
}

bool InstallerProcess::waitForLog(const QByteArray &text, int timeoutMs)
{
    return QTest::qWaitFor([&] { return log().contains(text); }, timeoutMs);
}

bool InstallerProcess::waitForExit(int timeoutMs)
{
    const bool exited = QTest::qWaitFor([&] { return !isRunning(); }, timeoutMs);
    log();
    return exited;
}

bool InstallerProcess::exitedWith(int exitCode) const
{
    // A process that crashed or was killed has no meaningful exit code, so the exit status is
    // checked first.
    return !isRunning() && m_process.exitStatus() == QProcess::NormalExit
        && m_process.exitCode() == exitCode;
}

void InstallerProcess::kill()
{
    if (!isRunning())
        return;
    m_process.kill();
    m_process.waitForFinished();
    log();
}
