/*
 * Builds a private home and runtime folder inside a temporary directory and describes them as
 * environment variables. The constructor creates the folders. variables() gathers their paths and
 * the optional test settings in one list, which environment() lays over a copy of the system
 * environment for a child process and applyToCurrentProcess() writes into this process. Settings
 * made later do not reach an environment already handed out.
 */
#include "isolatedprofile.h"

#include <QDir>
#include <QFile>

IsolatedProfile::IsolatedProfile()
{
    // Without a temporary directory no folders are created; callers learn of it through isValid().
    if (!m_dir.isValid())
        return;
    for (const QString &folder : { desktop(), dataHome(), configHome(), cacheHome(), runtimeDir() })
        QDir().mkpath(folder);
    // Qt refuses a runtime directory that others can enter.
    QFile::setPermissions(runtimeDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // Without this file Qt falls back to $HOME/Desktop too; writing it keeps the
    // desktop fixed whatever the Qt version does.
    QFile userDirs(configHome() + QStringLiteral("/user-dirs.dirs"));
    if (userDirs.open(QIODevice::WriteOnly))
        userDirs.write("XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
}

bool IsolatedProfile::isValid() const
{
    return m_dir.isValid();
}

QString IsolatedProfile::path() const
{
    return m_dir.path();
}

QString IsolatedProfile::home() const
{
    return m_dir.filePath(QStringLiteral("home"));
}

QString IsolatedProfile::desktop() const
{
    return home() + QStringLiteral("/Desktop");
}

QString IsolatedProfile::dataHome() const
{
    return home() + QStringLiteral("/.local/share");
}

QString IsolatedProfile::configHome() const
{
    return home() + QStringLiteral("/.config");
}

QString IsolatedProfile::cacheHome() const
{
    return home() + QStringLiteral("/.cache");
}

QString IsolatedProfile::runtimeDir() const
{
    return m_dir.filePath(QStringLiteral("runtime"));
}

void IsolatedProfile::setSchemaUrl(const QString &url)
{
    m_schemaUrl = url;
}

void IsolatedProfile::setRetryInterval(int milliseconds)
{
    m_retryMs = milliseconds;
}

void IsolatedProfile::setOfflineStart(int seconds)
{
    m_offlineStart = seconds;
}

QProcessEnvironment IsolatedProfile::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // insert() replaces an inherited variable of the same name, so the user's own HOME and XDG
    // folders do not come through.
    for (const auto &[name, value] : variables())
        environment.insert(name, value);
    return environment;
}

void IsolatedProfile::applyToCurrentProcess() const
{
    for (const auto &[name, value] : variables())
        qputenv(name.toLocal8Bit().constData(), value.toLocal8Bit());
}

QList<QPair<QString, QString>> IsolatedProfile::variables() const
{
    QList<QPair<QString, QString>> variables {
        { QStringLiteral("HOME"), home() },
        { QStringLiteral("XDG_DATA_HOME"), dataHome() },
        { QStringLiteral("XDG_CONFIG_HOME"), configHome() },
        { QStringLiteral("XDG_CACHE_HOME"), cacheHome() },
        { QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir() },
        { QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen") },
    };
    if (!m_schemaUrl.isEmpty())
        variables.append({ QStringLiteral("TALVIX_TEST_SCHEMA_URL"), m_schemaUrl });
    if (m_retryMs > 0)
        variables.append({ QStringLiteral("TALVIX_TEST_RETRY_MS"), QString::number(m_retryMs) });
    // An offline start of 0 seconds is a value of its own and is passed on, so "not set" is
    // negative here, whereas for the retry interval 0 already means that.
    if (m_offlineStart >= 0)
        variables.append(
            { QStringLiteral("TALVIX_TEST_OFFLINE_START"), QString::number(m_offlineStart) });
    return variables;
}
