/*
 * Runs a copy of the client twice, one start after the other, with the log path passed in its
 * environment, then reads the log as one JSON object per line. As each start finishes before the
 * next, line i belongs to run i.
 */
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// The stand-in client is copied under the installed client's name; it must
// record where it ran from, its working folder and its arguments.
class TestTestClient : public QObject {
    Q_OBJECT

private slots:
    void appendsOneLinePerStart();
};

void TestTestClient::appendsOneLinePerStart()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Creates 1.2 as well as work; the copy below needs 1.2 to exist.
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("1.2/work")));
    const QString client = dir.filePath(QStringLiteral("1.2/Talvix.exe"));
    QVERIFY(QFile::copy(QStringLiteral(TALVIX_TESTCLIENT_PATH), client));
    const QString log = dir.filePath(QStringLiteral("starts.jsonl"));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TALVIX_TESTCLIENT_LOG"), log);
    // The blank in "a b" shows that one argument stays one, and the empty list covers a start
    // without arguments. Two runs also show that the log is appended to, not overwritten.
    const QList<QStringList> runs { { QStringLiteral("--first"), QStringLiteral("a b") }, {} };
    for (const QStringList &arguments : runs) {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(dir.filePath(QStringLiteral("1.2/work")));
        process.start(client, arguments);
        QVERIFY(process.waitForFinished());
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
    }

    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Trimming drops the last line end, which would otherwise give an extra empty entry: "x\ny\n"
    // splits into three parts, trimmed into two.
    const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
    QCOMPARE(lines.size(), runs.size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QJsonObject entry = QJsonDocument::fromJson(lines.at(i)).object();
        QCOMPARE(entry.value(QStringLiteral("argv0")).toString(), client);
        QCOMPARE(entry.value(QStringLiteral("executable")).toString(), client);
        QCOMPARE(entry.value(QStringLiteral("cwd")).toString(),
            dir.filePath(QStringLiteral("1.2/work")));
        QCOMPARE(entry.value(QStringLiteral("arguments")).toVariant().toStringList(), runs.at(i));
    }
}

QTEST_GUILESS_MAIN(TestTestClient)
#include "tst_testclient.moc"
