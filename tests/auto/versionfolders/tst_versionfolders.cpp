/*
 * Each data row sets up a temporary folder with version folders in it, some holding a client, and
 * then checks what VersionFolders makes of them. list() is compared first; its result goes on to
 * newestWithClient() and outdated(), so all three answers rest on the same listing. An empty
 * "newest" column means that no client may be started.
 */
#include "updater/release/versionfolders.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Version folders are ordered by their numbers, not by their names.
class tst_VersionFolders : public QObject {
    Q_OBJECT

private slots:
    void order_data();
    void order();
};

void tst_VersionFolders::order_data()
{
    QTest::addColumn<QStringList>("folders"); // created, each with a client unless marked "!"
    QTest::addColumn<QStringList>("sorted");
    QTest::addColumn<QString>("newest");
    QTest::addColumn<QStringList>("outdated");

    QTest::newRow("none") << QStringList() << QStringList() << QString() << QStringList();
    // By name, "talvix-1.10.0" would come before "talvix-1.9.0", as '1' sorts before '9'; by
    // number, 10 follows 9.
    QTest::newRow("numeric, not by name")
        << QStringList { "talvix-1.9.0", "talvix-1.10.0" }
        << QStringList { "talvix-1.9.0", "talvix-1.10.0" } << "talvix-1.10.0" << QStringList();
    QTest::newRow("five keep three newest")
        << QStringList { "talvix-1.10.0", "talvix-1.2.0", "talvix-1.9.0", "talvix-2.0.0",
               "talvix-1.11.3" }
        << QStringList { "talvix-1.2.0", "talvix-1.9.0", "talvix-1.10.0", "talvix-1.11.3",
               "talvix-2.0.0" }
        << "talvix-2.0.0" << QStringList { "talvix-1.2.0", "talvix-1.9.0" };
    QTest::newRow("newest without a client: none is started")
        << QStringList { "talvix-1.0.0", "!talvix-1.1.0" }
        << QStringList { "talvix-1.0.0", "talvix-1.1.0" } << QString() << QStringList();
    // "talvix-2" lacks the three numbers and is left out; the folder in capitals is listed with
    // its spelling kept.
    QTest::newRow("other folders ignored, case ignored")
        << QStringList { "TALVIX-3.0.0", "talvix-2", "other-9.9.9", "talvix-1.0.0" }
        << QStringList { "talvix-1.0.0", "TALVIX-3.0.0" } << "TALVIX-3.0.0" << QStringList();
    // outdated() gets the names alone, so the oldest of four is due for removal although it holds
    // the only client.
    QTest::newRow("an older client is never started, nor a newer folder removed")
        << QStringList { "talvix-1.0.0", "!talvix-2.0.0", "!talvix-3.0.0", "!talvix-4.0.0" }
        << QStringList { "talvix-1.0.0", "talvix-2.0.0", "talvix-3.0.0", "talvix-4.0.0" }
        << QString() << QStringList { "talvix-1.0.0" };
    QTest::newRow("no client anywhere: the three newest stay")
        << QStringList { "!talvix-1.0.0", "!talvix-2.0.0", "!talvix-3.0.0", "!talvix-4.0.0" }
        << QStringList { "talvix-1.0.0", "talvix-2.0.0", "talvix-3.0.0", "talvix-4.0.0" }
        << QString() << QStringList { "talvix-1.0.0" };
}

void tst_VersionFolders::order()
{
    QFETCH(QStringList, folders);
    QFETCH(QStringList, sorted);
    QFETCH(QString, newest);
    QFETCH(QStringList, outdated);

    QTemporaryDir data;
    for (QString folder : folders) {
        // The mark is read before it is removed, since the bare name no longer tells whether a
        // client belongs there.
        const bool withClient = !folder.startsWith('!');
        folder.remove('!');
        QVERIFY(QDir(data.path()).mkdir(folder));
        if (withClient) {
            QFile client(data.filePath(folder + "/Talvix.exe"));
            QVERIFY(client.open(QIODevice::WriteOnly));
        }
    }
    // A file of a matching name is no version folder.
    QFile(data.filePath("talvix-9.9.9")).open(QIODevice::WriteOnly);

    const QDir dir(data.path());
    // A failed QCOMPARE leaves the function, so the two checks after the first run only on a list
    // in the expected order.
    const QStringList listed = VersionFolders::list(dir);
    QCOMPARE(listed, sorted);
    QCOMPARE(VersionFolders::newestWithClient(listed, dir), newest);
    QCOMPARE(VersionFolders::outdated(listed), outdated);
}

QTEST_GUILESS_MAIN(tst_VersionFolders)
#include "tst_versionfolders.moc"
