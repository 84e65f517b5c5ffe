#pragma once

#include <QList>
#include <QPair>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

// A throw-away home and XDG folders, so a test never reads or writes the
// real user's files. Everything is removed with the object.
class IsolatedProfile {
public:
    IsolatedProfile();

    bool isValid() const;
    QString path() const;
    QString home() const;
    QString desktop() const;
    QString dataHome() const;
    QString configHome() const;
    QString cacheHome() const;
    QString runtimeDir() const;

    // What a test build of the program reads from its environment: the
    // schema it checks, so that each test serves it on a free port, and a
    // shorter retry interval where a test is not about the 5 s.
    void setSchemaUrl(const QString &url);
    void setRetryInterval(int milliseconds);
    void setOfflineStart(int seconds);

    // The current environment with the variables above pointing into this profile.
    QProcessEnvironment environment() const;

    // QStandardPaths and QDir::homePath() read these at each call on Linux, so
    // this takes effect at once. The profile must outlive their use.
    void applyToCurrentProcess() const;

private:
    QList<QPair<QString, QString>> variables() const;

    QTemporaryDir m_dir;
    QString m_schemaUrl;
    int m_retryMs = 0;
    int m_offlineStart = -1;
};
