// Stands in for the installed client: records how it was started, so tests can
// tell which copy the installer ran, from where and with which arguments.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    const QString logPath = qEnvironmentVariable("TALVIX_TESTCLIENT_LOG");
    QFile log(logPath);
    if (logPath.isEmpty() || !log.open(QIODevice::WriteOnly | QIODevice::Append)) {
        std::fprintf(stderr, "talvix-testclient: cannot append to TALVIX_TESTCLIENT_LOG\n");
        return 1;
    }

    const QJsonObject entry {
        { QStringLiteral("argv0"), QString::fromLocal8Bit(argv[0]) },
        { QStringLiteral("executable"), QCoreApplication::applicationFilePath() },
        { QStringLiteral("cwd"), QDir::currentPath() },
        { QStringLiteral("arguments"), QJsonArray::fromStringList(app.arguments().mid(1)) },
    };
    // One write per line keeps lines whole when several copies append at once.
    log.write(QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n');
    return 0;
}
