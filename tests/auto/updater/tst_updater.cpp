/*
 * Runs a real Updater in the test's own event loop and judges it from outside: by its signals, by
 * the requests the server received and by the files on disk. init() prepares an isolated profile
 * and a fresh server. A test then publishes a release, places files in the install directory and
 * calls startUpdater(), which turns signals into lines of a shared log. After synchronize() the
 * test waits until the log shows a result or the retry timer is running, and then compares. The
 * order matters: the install directory is known only once the profile applies, and startUpdater()
 * needs a listening server for its address.
 */
#include "common/fixedtexts.h"
#include "common/owntexts.h"
#include "httpstestserver.h"
#include "isolatedprofile.h"
#include "messagecapture.h"
#include "testbytes.h"
#include "releasefixture.h"
#include "updater/release/ed25519.h"
#include "updater/state/installrecord.h"
#include "updater/state/startedclient.h"
#include "updater/updater.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>

// The update check against a real HTTPS server: what it downloads, in which
// order, what it reports, and what is on disk afterwards.
class tst_Updater : public QObject {
    Q_OBJECT

public:
    // What offlineStart() arranges between its first and second run. HostDown and NeverStarted
    // both take the server away; they differ only in whether the first run noted a started client.
    enum class Failure { HostDown, Expired, FileInTheWay, NeverStarted, ClientChanged };
    Q_ENUM(Failure)
    enum class Change {
        // These values name what recordedDigests() does between its first and second check; this
        // one leaves file, record and updater as they are.
        None,
        BytesWithTimesRestored,
        ReplacedBySameSizeAndTimes,
        DamagedRecord,
        VerifyAll
    };
    Q_ENUM(Change)

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void upToDate();
    void oneMissingFile();
    void keyOrder();
    void quietCheck();
    void noSchemaUrl();
    void corruptDownloadKeepsOldFile();
    void failedFileAmongThree();
    void failureReportedInTurn();
    void unsafePaths_data();
    void unsafePaths();
    void retryWaitsForRunningSequence();
    void filesBesideListedFilesSurvive();
    void brokenInstallIsNoSuccess_data();
    void brokenInstallIsNoSuccess();
    void offlineStart_data();
    void offlineStart();
    void expiryIsWarnedOfAWeekAhead_data();
    void expiryIsWarnedOfAWeekAhead();
    void recordedDigests_data();
    void recordedDigests();
    void manyFilesInFlight();
    void sameBytesFetchedOnce_data();
    void sameBytesFetchedOnce();

private:
    // Input of publish(). Tests that need a signing key or an expiry date go to ReleaseFixture
    // directly.
    struct Release {
        // QMap iterates in key order, and several tests walk it to build the order in which files
        // should be reported.
        QMap<QString, QByteArray> files; // relative path -> content
        // Used when a test gives no version, which is why oneMissingFile() expects "version: 1.5".
        double version = 1.5;
    };

    void publish(const Release &release);
    void install(const QString &relativePath, const QByteArray &content);
    QByteArray installed(const QString &relativePath) const;
    QStringList events(bool withPercentages = false) const;
    void startUpdater();
    static QString digest(const QByteArray &data);
    // Whether the install record holds the file's digest for the file as it is now.
    bool recorded(const QString &relativePath, const QByteArray &content) const;
    // An event of the status line, as events() lists it.
    static QString status(const char *text, const QString &argument = QString());

    std::unique_ptr<IsolatedProfile> profile;
    std::unique_ptr<HttpsTestServer> server;
    std::unique_ptr<Updater> updater;
    // Signals of the updater in the order they were emitted, one line each. Tests with more than
    // one run clear it in between, so that an earlier "completed" cannot satisfy a later wait.
    QStringList log;
    // Joined to relative paths by plain concatenation, so those must begin with a slash.
    QString installDirectory;
};

QString tst_Updater::digest(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

QString tst_Updater::status(const char *text, const QString &argument)
{
    // The prefix matches what startUpdater() puts before each status, so results compare directly
    // with log lines. A null argument leaves the text as it is; an empty but non-null one would
    // still be filled in.
    return "status: " + (argument.isNull() ? QString(text) : QString(text).arg(argument));
}

void tst_Updater::initTestCase()
{
    // Qt Test calls this once, before the first init(), so the certificate is trusted before a
    // server or updater exists.
    HttpsTestServer::trustTestCa();
}

// Runs before each test function and again before each data row, so rows share neither files nor
// server state.
void tst_Updater::init()
{
    profile = std::make_unique<IsolatedProfile>();
    profile->applyToCurrentProcess();
    // Must follow applyToCurrentProcess(): asked earlier, the path would be that of the real user
    // profile.
    installDirectory = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    server = std::make_unique<HttpsTestServer>();
    QVERIFY(server->listen());
    // One tst_Updater object serves the whole run, so lines of the previous test would otherwise
    // still be here.
    log.clear();
}

void tst_Updater::cleanup()
{
    // The updater goes first, while the server and folders it works with still exist; the profile
    // goes last. A test may already have reset the server, in which case that reset does nothing.
    updater.reset();
    server.reset();
    profile.reset();
}

// Needs a listening server. A second call in the same test stands for the next program start: it
// replaces the updater but keeps the log, the profile and the files on disk.
void tst_Updater::startUpdater()
{
    updater = std::make_unique<Updater>();
    // The connections come before synchronize() because that call emits its first signals before
    // it returns. Sender and receiver share a thread, so the lines are logged in the order of
    // emission.
    connect(updater.get(), &Updater::synchronizeUpdatesProgress, this,
        [this](const QString &status) { log << "status: " + status; });
    connect(updater.get(), &Updater::synchronizeDownloadAndInstallPercentage, this,
        [this](int value) { log << QString("percent: %1").arg(value); });
    // A double goes through arg() in its shortest form: 1.5 becomes "version: 1.5" and 2 becomes
    // "version: 2".
    connect(updater.get(), &Updater::synchronizeApplicationVersion, this,
        [this](double version) { log << QString("version: %1").arg(version); });
    connect(
        updater.get(), &Updater::synchronizeUpdatesCompleted, this, [this] { log << "completed"; });
    updater->setSchemaUrl(server->baseUrl() + "/schema.json");
    updater->setType(2);
    // No test here is about the 5 s between checks (tst_faults is).
    updater->setRetryIntervals(RetryPolicy::Intervals::scaledTo(500));
}

void tst_Updater::publish(const Release &release)
{
    ReleaseFixture fixture(release.version);
    for (auto it = release.files.cbegin(); it != release.files.cend(); ++it)
        fixture.add(it.key(), it.value());
    fixture.publishOn(*server);
}

// Puts a file in place without the updater, as if it had been there before the check. An existing
// file is overwritten. A failed QVERIFY leaves only this helper; the calling test goes on, already
// marked as failed.
void tst_Updater::install(const QString &relativePath, const QByteArray &content)
{
    const QString path = installDirectory + relativePath;
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    // The file is closed when this object goes out of scope, so the content is written out before
    // a check can look at it.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QByteArray tst_Updater::installed(const QString &relativePath) const
{
    QFile file(installDirectory + relativePath);
    // The marker keeps an absent file apart from an empty one, which gives an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Percentages are left out by default, so a test can compare a whole sequence without depending on
// the progress steps of a download.
QStringList tst_Updater::events(bool withPercentages) const
{
    QStringList filtered;
    for (const QString &event : log) {
        if (withPercentages || !event.startsWith("percent: "))
            filtered << event;
    }
    return filtered;
}

void tst_Updater::upToDate()
{
    publish(
        { { { "/talvix-1.0.0/Talvix.exe", "client" }, { "/talvix-1.0.0/data/a.pak", "pak" } }, 2 });
    install("/talvix-1.0.0/Talvix.exe", "client");
    install("/talvix-1.0.0/data/a.pak", "pak");
    startUpdater();
    updater->synchronize(false);
    QTRY_VERIFY(log.contains("completed"));
    // The two "checking" lines have different sources: synchronize(false) emits one before it
    // returns, and the check itself emits another later. quietCheck() shows the second one alone.
    QCOMPARE(events(true),
        (QStringList { "percent: 0", status(fixed::status::checking),
            status(fixed::status::checking), "version: 2", status(fixed::status::upToDate),
            "percent: 100", "completed" }));
    // Both files already match the release, so the schema is the only thing asked for.
    QCOMPARE(server->requests(), QStringList { "/schema.json" });
}

void tst_Updater::oneMissingFile()
{
    publish(
        { { { "/talvix-1.0.0/Talvix.exe", "client" }, { "/talvix-1.0.0/sub/new.dll", "new" } } });
    install("/talvix-1.0.0/Talvix.exe", "client");
    startUpdater();
    updater->synchronize(false);
    QTRY_VERIFY(log.contains("completed"));
    // One of the expected status lines shows this full path; the others name just the file.
    const QString local = installDirectory + "/talvix-1.0.0/sub/new.dll";
    QCOMPARE(events(),
        (QStringList { status(fixed::status::checking), status(fixed::status::checking),
            "version: 1.5", status(fixed::status::installingFile, "new.dll"),
            status(fixed::status::writingFile, "new.dll"),
            status(fixed::status::installedPath, local),
            status(fixed::status::finishedFile, "new.dll"), status(fixed::status::upToDate),
            "completed" }));
    QCOMPARE(log.mid(log.size() - 2), (QStringList { "percent: 100", "completed" }));
    QVERIFY(log.contains("percent: 100"));
    QCOMPARE(installed("/talvix-1.0.0/sub/new.dll"), QByteArray("new"));
    // A release path is served below "/release". The client is missing from the list because its
    // content already matched.
    QCOMPARE(
        server->requests(), (QStringList { "/schema.json", "/release/talvix-1.0.0/sub/new.dll" }));
    // Nothing but the installed files is left in the folder.
    QCOMPARE(QDir(installDirectory + "/talvix-1.0.0/sub").entryList(QDir::Files | QDir::Hidden),
        QStringList { "new.dll" });
}

void tst_Updater::keyOrder()
{
    // Given out of order on purpose. By character code 'Z' comes before 'a', so the key order is
    // /Z.txt, /a.txt, /b.txt, /plugins/codec.dll.
    publish({ { { "/plugins/codec.dll", "c" }, { "/b.txt", "b" }, { "/Z.txt", "z" },
        { "/a.txt", "a" } } });
    // Present but outdated: it has to be fetched and replaced like the missing ones.
    install("/a.txt", "old a");
    startUpdater();
    updater->synchronize(false);
    QTRY_VERIFY(log.contains("completed"));
    // Requests may overlap, but files are installed and reported in key order.
    QCOMPARE(log.filter("status: Finished installing"),
        (QStringList { status(fixed::status::finishedFile, "Z.txt"),
            status(fixed::status::finishedFile, "a.txt"),
            status(fixed::status::finishedFile, "b.txt"),
            status(fixed::status::finishedFile, "codec.dll") }));
    // The schema must come first, since it names the files. The rest is sorted before comparing
    // because the order in which overlapping requests arrive is not fixed.
    QStringList requests = server->requests();
    QCOMPARE(requests.takeFirst(), QString("/schema.json"));
    requests.sort();
    QCOMPARE(requests,
        (QStringList {
            "/release/Z.txt", "/release/a.txt", "/release/b.txt", "/release/plugins/codec.dll" }));
    QCOMPARE(installed("/a.txt"), QByteArray("a"));
    QCOMPARE(log.count("completed"), 1);
}

void tst_Updater::quietCheck()
{
    publish({ { { "/a.txt", "a" } } });
    install("/a.txt", "a");
    startUpdater();
    updater->synchronize(true);
    // Compared before the event loop runs again, so this is what synchronize(true) emits by
    // itself: the percentage, but no "checking" line.
    QCOMPARE(log, QStringList { "percent: 0" });
    QTRY_VERIFY(log.contains("completed"));
    QCOMPARE(events().first(), status(fixed::status::checking));
    QCOMPARE(events().count(status(fixed::status::checking)), 1);
}

void tst_Updater::noSchemaUrl()
{
    startUpdater();
    // Replaces the address that startUpdater() has just set.
    updater->setSchemaUrl(QString());
    updater->synchronize(false);
    QCOMPARE(log, (QStringList { "percent: 0", status(fixed::status::checking) }));
    QTest::qWait(300); // nothing may follow; there is no event to wait for
    QCOMPARE(log.size(), 2);
    // An inactive timer means that no retry is planned: without an address, another attempt would
    // end the same way.
    QVERIFY(!updater->findChild<QTimer *>()->isActive());
    QVERIFY(server->requests().isEmpty());
}

void tst_Updater::corruptDownloadKeepsOldFile()
{
    publish({ { { "/game.pak", "new content" } } });
    install("/game.pak", "old content");
    // The reply arrives in full but with other bytes, so the digest from the release, not a
    // network error, has to catch it.
    server->setFault("/release/game.pak", HttpsTestServer::Fault::WrongBody);
    startUpdater();
    updater->synchronize(false);
    QTRY_VERIFY(log.contains(status(fixed::status::corruptFile, "game.pak")));
    QCOMPARE(installed("/game.pak"), QByteArray("old content"));
    QVERIFY(!log.contains("completed"));
    QVERIFY(!events().join('\n').contains("Installation completed"));
    // The failed check has armed its retry, which the second half of this test relies on:
    // synchronize() is not called again.
    QVERIFY(updater->findChild<QTimer *>()->isActive());
    // No partial download lies beside the old file, hidden names included. The listing covers
    // files only, so the updater's own folder does not show up.
    QCOMPARE(
        QDir(installDirectory).entryList(QDir::Files | QDir::Hidden), QStringList { "game.pak" });

    // Once the server serves the right bytes, the retry repairs the file.
    server->setFault("/release/game.pak", HttpsTestServer::Fault::None);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains("completed"), 15000);
    QCOMPARE(installed("/game.pak"), QByteArray("new content"));
    QCOMPARE(log.count("completed"), 1);
}

void tst_Updater::failedFileAmongThree()
{
    publish({ { { "/1.bin", "one" }, { "/2.bin", "two" }, { "/3.bin", "three" } } });
    // The first file in order fails, which shows that the sequence goes on to the other two.
    server->setFault("/release/1.bin", HttpsTestServer::Fault::NotFound404);
    startUpdater();
    updater->synchronize(false);
    QTRY_COMPARE(server->requestCount("/release/3.bin"), 1);
    QTRY_VERIFY(log.contains(status(fixed::status::finishedFile, "3.bin")));
    QCOMPARE(installed("/2.bin"), QByteArray("two"));
    QCOMPARE(installed("/1.bin"), QByteArray("<missing>"));
    QVERIFY(log.contains(status(fixed::status::connectionIssue)));
    QVERIFY(!log.contains("completed"));

    // Lifted as soon as the third file is done, before the retry asks again. The later count of
    // two requests for 1.bin depends on this: one that failed and one that worked.
    server->setFault("/release/1.bin", HttpsTestServer::Fault::None);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains("completed"), 15000);
    QCOMPARE(installed("/1.bin"), QByteArray("one"));
    // The repair downloads only what is missing.
    QCOMPARE(server->requestCount("/release/2.bin"), 1);
    QCOMPARE(server->requestCount("/release/1.bin"), 2);
    QCOMPARE(log.count("completed"), 1);
}

void tst_Updater::failureReportedInTurn()
{
    // The second file fails at once while the first still arrives: the status
    // line reports it when its turn comes, not before the first is installed.
    publish({ { { "/1.bin", QByteArray(100 * 1024, '1') }, { "/2.bin", "two" },
        { "/3.bin", "three" } } });
    server->setFault("/release/2.bin", HttpsTestServer::Fault::NotFound404);
    // At this rate the 100 KiB of 1.bin take about half a second, while the 404 for 2.bin comes
    // back almost at once.
    server->setBytesPerSecond(200 * 1024);
    startUpdater();
    updater->synchronize(false);
    // The running timer marks the end of a check that did not succeed; "completed" would not come
    // here.
    QTRY_VERIFY(updater->findChild<QTimer *>("updateTimer")->isActive());
    QStringList statuses = events().filter("status: ");
    // Retry notices are taken out so that the line before the connection issue belongs to a file.
    statuses.removeAll(status(fixed::status::retrying));
    const qsizetype issue = statuses.indexOf(status(fixed::status::connectionIssue));
    // Greater than zero covers two cases: the issue was reported at all (indexOf gives -1
    // otherwise), and there is a line before it for the next comparison.
    QVERIFY2(issue > 0, qPrintable(statuses.join('\n')));
    QCOMPARE(statuses.at(issue - 1), status(fixed::status::installingFile, "2.bin"));
    QVERIFY(statuses.indexOf(status(fixed::status::finishedFile, "1.bin")) < issue);
    QCOMPARE(installed("/3.bin"), QByteArray("three"));
}

void tst_Updater::unsafePaths_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("refused"); // the whole release, or only the path

    // The format drops a path that climbs out, and the rest installs.
    QTest::newRow("climbs out with ..") << "/../up/y.dll" << false;
    // With backslashes read as separators, this enters "a", leaves it again and then climbs one
    // level above the root.
    QTest::newRow("climbs out with .. after a backslash") << "/a\\..\\..\\y.dll" << false;
    // Any other path the installer will not write makes the release a failure.
    QTest::newRow("no leading slash") << "Evil/x.dll" << true;
    QTest::newRow("a /./ segment") << "/a/./b/z.dll" << true;
    QTest::newRow("a colon in a name") << "/a:b" << true;
    QTest::newRow("a backslash in a name") << "/c\\d" << true;
    // The updater keeps its staging folder and install record in this folder, so a release must
    // not be able to write there.
    QTest::newRow("the installer's own folder") << "/.talvix-installer/highest-release" << true;
}

void tst_Updater::unsafePaths()
{
    QFETCH(QString, path);
    QFETCH(bool, refused);

    ReleaseFixture(1.5).add("/ok.txt", "ok").add(path, "unsafe").publishOn(*server);
    startUpdater();
    updater->synchronize(false);
    if (refused) {
        // A refused release still ends in a planned retry, so the timer is the sign that the check
        // is over.
        QTRY_VERIFY(updater->findChild<QTimer *>("updateTimer")->isActive());
        QVERIFY(!log.contains("completed"));
        QCOMPARE(events().last(), status(own::status::releaseListsUnsafePath, path));
        // One bad path stops the valid file too: the release is refused before anything is
        // installed.
        QCOMPARE(installed("/ok.txt"), QByteArray("<missing>"));
    } else {
        QTRY_VERIFY(log.contains("completed"));
        QCOMPARE(installed("/ok.txt"), QByteArray("ok"));
    }
    // A refused release is asked for again, but none of its files.
    QStringList requests = server->requests();
    // The schema may have been fetched several times by now, depending on how many retries ran.
    // Removing duplicates keeps the first of each and so the order.
    requests.removeDuplicates();
    const QStringList expected = refused ? QStringList { "/schema.json" }
                                         : QStringList { "/schema.json", "/release/ok.txt" };
    QCOMPARE(requests, expected);
    // Nothing beside the data folder.
    QStringList beside = QFileInfo(installDirectory)
                             .dir()
                             .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    // The data folder ends in the application name set in main(). Had "/../up/y.dll" been written,
    // "up" would remain in this list.
    beside.removeAll("Talvix");
    QCOMPARE(beside, QStringList());
}

void tst_Updater::retryWaitsForRunningSequence()
{
    // A failure early in a slow sequence arms the retry, which falls due while
    // later files still download; it must run after the sequence, not inside it.
    publish({ { { "/1.bin", "one" }, { "/2.bin", QByteArray(400 * 1024, 'x') } } });
    server->setFault("/release/1.bin", HttpsTestServer::Fault::ServerError500);
    // 400 KiB at 50 KiB a second take about eight seconds, long enough for the retry to fall due
    // in the middle.
    server->setBytesPerSecond(50 * 1024);
    startUpdater();
    // Counts checks that are open at the same time: a schema request adds one, the end of 2.bin
    // takes one away. A retry started inside the running sequence would bring it to two, and
    // deepest keeps that peak.
    int depth = 0;
    int deepest = 0;
    connect(server.get(), &HttpsTestServer::requestReceived, this, [&](const QString &path) {
        if (path == "/schema.json") {
            deepest = qMax(deepest, ++depth);
        }
    });
    connect(updater.get(), &Updater::synchronizeUpdatesProgress, this, [&](const QString &status) {
        if (status.startsWith("Finished installing update for 2.bin"))
            --depth;
    });
    updater->synchronize(false);
    // The limit has to cover the slow download of about eight seconds plus the wait for the retry.
    QTRY_VERIFY_WITH_TIMEOUT(server->requestCount("/schema.json") == 2, 30000);
    // The second check was asked for only after the slow file had been installed.
    QCOMPARE(deepest, 1);
    server->setFault("/release/1.bin", HttpsTestServer::Fault::None);
    server->setBytesPerSecond(0);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains("completed"), 20000);
    QCOMPARE(installed("/1.bin"), QByteArray("one"));
}

void tst_Updater::filesBesideListedFilesSurvive()
{
    // Names that look like a download's temporary file are a player's own files.
    publish({ { { "/data/settings.ini", "ini" }, { "/data/game.pak", "pak" } } });
    // Of the two listed files only this one is in place, so game.pak is really downloaded beside
    // its lookalike.
    install("/data/settings.ini", "ini");
    install("/data/settings.ini.backup", "the player's backup");
    install("/data/settings.ini.2024ok", "another backup");
    install("/data/game.pak.Qx9k2L", "looks like a temporary file");
    startUpdater();
    updater->synchronize(false);
    QTRY_VERIFY(log.contains("completed"));
    QCOMPARE(QDir(installDirectory + "/data").entryList(QDir::Files | QDir::Hidden),
        (QStringList { "game.pak", "game.pak.Qx9k2L", "settings.ini", "settings.ini.2024ok",
            "settings.ini.backup" }));
    QCOMPARE(installed("/data/settings.ini.backup"), QByteArray("the player's backup"));
    // What the program kept for itself is gone once nothing is unfinished.
    QCOMPARE(QDir(installDirectory + "/.talvix-installer/staging")
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList());
}

namespace {

// The file's status-change time is old enough for its digest to be recorded.
bool settled(const QString &path)
{
    // Times are compared in milliseconds. A status change at 5 s and 200,000,000 ns is 5200 ms; at
    // 5600 ms the difference is 400 and the file counts as settled, at 5500 ms it is exactly 300
    // and does not. A file that cannot be examined is not settled.
    struct stat status { };
    return ::stat(QFile::encodeName(path).constData(), &status) == 0
        && QDateTime::currentMSecsSinceEpoch() - status.st_ctim.tv_sec * 1000
            - status.st_ctim.tv_nsec / 1000000
        > 300;
}

// Copies access and modification time to the nanosecond. The status-change time cannot be set this
// way; the call itself moves it to the present for the target, and that is the trace a disguised
// change leaves behind.
bool copyTimes(const QString &from, const QString &to)
{
    struct stat status { };
    if (::stat(QFile::encodeName(from).constData(), &status) != 0)
        return false;
    // utimensat() expects the access time first and the modification time second.
    const timespec times[] = { status.st_atim, status.st_mtim };
    return ::utimensat(AT_FDCWD, QFile::encodeName(to).constData(), times, 0) == 0;
}

} // namespace

void tst_Updater::brokenInstallIsNoSuccess_data()
{
    QTest::addColumn<QString>("blocker"); // what is in the way, below the install directory
    QTest::addColumn<bool>("blockerIsFolder");
    QTest::addColumn<bool>("byPlayer"); // made by the player, or a folder the release lists
    // Still holds its placeholder; the test fills in the file name when it compares.
    QTest::addColumn<QString>("cause"); // on the status line

    QTest::newRow("a folder where a listed file belongs")
        << "/data/game.pak" << true << true << QString(own::status::fileInTheWay);
    QTest::newRow("a file where a listed folder belongs")
        << "/data" << false << true << QString(own::status::folderUnusable);
    // The release lists both /data/game.pak and /data/game.pak/inner.txt, so the same name would
    // have to be a file and a folder.
    QTest::newRow("a listed folder where a listed file belongs")
        << "/data/game.pak" << true << false << QString(own::status::fileInTheWay);
}

void tst_Updater::brokenInstallIsNoSuccess()
{
    QFETCH(QString, blocker);
    QFETCH(bool, blockerIsFolder);
    QFETCH(bool, byPlayer);
    QFETCH(QString, cause);

    // Created before the updater so that its messages are captured from the start.
    const MessageCapture messages;
    const QStringList &debugLines = messages.captured;

    Release release { { { "/data/game.pak", "pak" }, { "/other.txt", "other" } } };
    // In this row nothing is placed on disk beforehand; the extra entry makes the updater create
    // the folder itself.
    if (!byPlayer)
        release.files.insert(blocker + "/inner.txt", "inner");
    publish(release);
    if (byPlayer && blockerIsFolder)
        QVERIFY(QDir().mkpath(installDirectory + blocker));
    else if (byPlayer)
        install(blocker, "the player's own file");
    startUpdater();
    updater->synchronize(false);
    QTRY_VERIFY_WITH_TIMEOUT(updater->findChild<QTimer *>("updateTimer")->isActive(), 15000);
    // Everything else was installed, but the check is not a success, says why
    // last of all, and comes again.
    QCOMPARE(installed("/other.txt"), QByteArray("other"));
    QVERIFY(!log.contains("completed"));
    // The status names the file that could not be installed, even in the row where its parent
    // folder is the obstacle.
    QCOMPARE(events().last(), status(qPrintable(cause), "game.pak"));
    // The full path of the obstacle goes to the debug output, where the short status line does not
    // give it.
    QVERIFY2(!debugLines.filter(installDirectory + blocker).isEmpty(),
        qPrintable(debugLines.join('\n')));
    // The obstacle is noticed before the download, so no bytes are fetched that could not be
    // stored.
    QCOMPARE(server->requestCount("/release/data/game.pak"), 0);
    // What was in the way is the player's: it stays.
    QCOMPARE(QFileInfo(installDirectory + blocker).isDir(), blockerIsFolder);
    if (!blockerIsFolder)
        QCOMPARE(installed(blocker), QByteArray("the player's own file"));
}

void tst_Updater::offlineStart_data()
{
    QTest::addColumn<Failure>("failure");
    QTest::addColumn<QString>("reason"); // empty: no offline start

    QTest::newRow("the host is down") << Failure::HostDown << QString(own::status::offlineNetwork);
    QTest::newRow("an expired schema") << Failure::Expired << QString(own::status::offlineRelease);
    // What needs the player stays on the screen: no game hides it.
    QTest::newRow("a folder where a new file belongs") << Failure::FileInTheWay << QString();
    QTest::newRow("no client ever started here") << Failure::NeverStarted << QString();
    QTest::newRow("the client changed since it was verified")
        << Failure::ClientChanged << QString();
}

// Two runs on one install directory: the first succeeds and leaves a verified client, the second
// meets a failure. The outcome depends on both the kind of failure and what the first run left
// behind.
void tst_Updater::offlineStart()
{
    QFETCH(Failure, failure);
    QFETCH(QString, reason);

    // A completed run installed release 1 and started its client.
    const Ed25519::KeyPair key = Ed25519::generate();
    const QByteArray client = "#!/bin/sh\necho the client\n";
    ReleaseFixture(1)
        .add("/talvix-1.0.0/Talvix.exe", client)
        .signWith(key.privateKeyPem)
        .publishOn(*server);
    startUpdater();
    // Has to be set before synchronize(). The pair is generated anew for each row, and both runs
    // of a row share it.
    updater->setSigningKey(key.publicKey);
    updater->synchronize(false);
    QTRY_VERIFY(log.contains("completed"));
    // Noted after the install, when the client is on disk. Leaving this out is all that sets
    // NeverStarted apart from HostDown.
    if (failure != Failure::NeverStarted)
        QVERIFY(StartedClient(installDirectory).note());

    // The next start, with an offline start after a second.
    log.clear();
    startUpdater();
    updater->setSigningKey(key.publicKey);
    updater->setOfflineStart(1);
    QStringList offline;
    // Collected in a list and not a flag, so a second offline start would also be seen.
    connect(updater.get(), &Updater::synchronizeOfflineStart, this,
        [&](const QString &why) { offline << why; });
    switch (failure) {
    case Failure::HostDown:
    case Failure::NeverStarted:
        // The updater keeps the address it was given in startUpdater(), so its requests now go to
        // a port where nothing listens.
        server.reset();
        break;
    case Failure::Expired:
        // Same version, same client and a valid signature: the expiry date, one day past, is the
        // only difference from the first run.
        ReleaseFixture(1)
            .add("/talvix-1.0.0/Talvix.exe", client)
            .setExpires(QDateTime::currentDateTimeUtc().addDays(-1))
            .signWith(key.privateKeyPem)
            .publishOn(*server);
        break;
    case Failure::FileInTheWay:
        // Release 2 lists new.pak as a file, but a folder already has that name. The server works,
        // and only the player can clear this.
        QVERIFY(QDir().mkpath(installDirectory + "/talvix-1.0.0/new.pak"));
        ReleaseFixture(2)
            .add("/talvix-1.0.0/Talvix.exe", client)
            .add("/talvix-1.0.0/new.pak", "new")
            .signWith(key.privateKeyPem)
            .publishOn(*server);
        break;
    case Failure::ClientChanged:
        // The host is down here as well. What blocks the offline start is that the client no
        // longer has the content verified in the first run.
        install("/talvix-1.0.0/Talvix.exe", "#!/bin/sh\necho another program\n");
        server.reset();
        break;
    }

    QElapsedTimer clock;
    // Started before the check, so the time measured below cannot be shorter than the updater's
    // own wait.
    clock.start();
    updater->synchronize(false);
    if (!reason.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(offline, QStringList { reason }, 10000);
        QVERIFY(clock.elapsed() >= 1000);
        // The attempt ends there: no further check.
        QVERIFY(!updater->findChild<QTimer *>("updateTimer")->isActive());
    } else {
        // Checks go on past the wait, and none ends in an offline start.
        QTRY_VERIFY_WITH_TIMEOUT(clock.elapsed() > 2500 && log.count("percent: 0") >= 3, 15000);
        // "percent: 0" marks the start of a check, so at least three have begun by now, and 2.5 s
        // have passed where an offline start would have been due after one.
        QCOMPARE(offline, QStringList());
        QVERIFY(updater->findChild<QTimer *>("updateTimer")->isActive());
    }
    QVERIFY(!log.contains("completed"));
}

void tst_Updater::expiryIsWarnedOfAWeekAhead_data()
{
    QTest::addColumn<int>("daysLeft");
    QTest::addColumn<bool>("warned");
    // The two rows lie on either side of the seven-day limit.
    QTest::newRow("three days") << 3 << true;
    QTest::newRow("a month") << 30 << false;
}

void tst_Updater::expiryIsWarnedOfAWeekAhead()
{
    QFETCH(int, daysLeft);
    QFETCH(bool, warned);
    const Ed25519::KeyPair key = Ed25519::generate();
    ReleaseFixture(1)
        .add("/talvix-1.0.0/Talvix.exe", "client")
        .setExpires(QDateTime::currentDateTimeUtc().addDays(daysLeft))
        .signWith(key.privateKeyPem)
        .publishOn(*server);
    // Must exist before the updater runs, or the warning could pass unseen. The count below is
    // exact: a single line, not one per file or step.
    const MessageCapture messages;
    startUpdater();
    updater->setSigningKey(key.publicKey);
    updater->synchronize(false);
    QTRY_VERIFY(log.contains("completed"));
    // Soon to lapse or not, the release installs; support is told in time.
    QCOMPARE(messages.captured.filter("expires soon").size(), warned ? 1 : 0);
}

void tst_Updater::recordedDigests_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<bool>("downloads");
    // Whether the second check has to read the file's content, judged by the number of bytes this
    // process reads.
    QTest::addColumn<bool>("readsFile");

    QTest::newRow("unchanged: taken from the record") << Change::None << false << false;
    // Size and modification time look untouched; only the status-change time gives the edit away.
    QTest::newRow("bytes changed, size and times put back")
        << Change::BytesWithTimesRestored << true << true;
    QTest::newRow("replaced by a file of the same size and times")
        << Change::ReplacedBySameSizeAndTimes << true << true;
    QTest::newRow("damaged record: read again") << Change::DamagedRecord << false << true;
    QTest::newRow("full verification: read again") << Change::VerifyAll << false << true;
}

void tst_Updater::recordedDigests()
{
    QFETCH(Change, change);
    QFETCH(bool, downloads);
    QFETCH(bool, readsFile);

    // 16 MiB of one letter. The size makes a full read stand out clearly from the small reads of
    // schema and record.
    const QByteArray content(16 << 20, 'a');
    const QString relative = "/talvix-1.0.0/game.pak";
    const QString path = installDirectory + relative;
    publish({ { { relative, content } } });
    install(relative, content);
    // The digest of a file changed a moment ago is not recorded. Without this wait the first check
    // might leave no record, and the "unchanged" row would read the whole file.
    QVERIFY(QTest::qWaitFor([&] { return settled(path); }));
    startUpdater();
    updater->synchronize(false);
    QTRY_VERIFY(log.contains("completed"));

    QByteArray changed = content;
    changed[100] = 'b';
    switch (change) {
    case Change::None:
        break;
    case Change::BytesWithTimesRestored: {
        // The copy serves only to hold the original times while the file itself is edited.
        QVERIFY(QFile::copy(path, path + ".times"));
        QVERIFY(copyTimes(path, path + ".times"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(100));
        QCOMPARE(file.write("b", 1), 1);
        // Closed before the times go back: a write still buffered would reach the disk later and
        // move the modification time again.
        file.close();
        QVERIFY(copyTimes(path + ".times", path));
        QVERIFY(QFile::remove(path + ".times"));
        break;
    }
    case Change::ReplacedBySameSizeAndTimes: {
        QFile other(path + ".new");
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.write(changed);
        other.close();
        // Done before the rename, so the new file already has the old times when it takes the
        // name.
        QVERIFY(copyTimes(path, path + ".new"));
        // The POSIX call replaces an existing target in one step, whereas QFile::rename() refuses
        // to overwrite.
        QCOMPARE(::rename(QFile::encodeName(path + ".new").constData(),
                     QFile::encodeName(path).constData()),
            0);
        break;
    }
    case Change::DamagedRecord: {
        QFile record(installDirectory + "/.talvix-installer/install-record");
        QVERIFY(record.open(QIODevice::ReadWrite));
        QVERIFY(record.seek(record.size() / 2));
        // peek() does not move the position, so the write below hits the same byte. Flipping its
        // lowest bit always gives a different value, for example 0x61 becomes 0x60.
        const char byte = record.peek(1).at(0);
        record.write(QByteArray(1, char(byte ^ 1)));
        break;
    }
    case Change::VerifyAll:
        updater->setVerifyAll(true);
        break;
    }

    log.clear();
    // Taken right before the check, so reads made while preparing the change are not counted.
    const qint64 before = testbytes::readByThisProcess();
    updater->synchronize(false);
    QTRY_VERIFY(log.contains("completed"));
    const qint64 read = testbytes::readByThisProcess() - before;
    qInfo("the second check read %lld bytes", read);
    // The file was installed by hand, so the first check requested nothing and this count belongs
    // to the second one alone.
    QCOMPARE(server->requestCount("/release" + relative), downloads ? 1 : 0);
    QCOMPARE(installed(relative), content);
    // The limits are far apart on purpose: at least 16 MiB when the file is read, less than 4 MiB
    // when it is not. Reads of schema and record fit below the lower one.
    if (readsFile)
        QVERIFY2(read >= content.size(), qPrintable(QString::number(read)));
    else
        QVERIFY2(read < content.size() / 4, qPrintable(QString::number(read)));

    // What that check verified, or took from the record, serves the next one.
    updater->setVerifyAll(false);
    log.clear();
    const qint64 beforeThird = testbytes::readByThisProcess();
    updater->synchronize(false);
    QTRY_VERIFY(log.contains("completed"));
    const qint64 third = testbytes::readByThisProcess() - beforeThird;
    // Holds for all rows, so a damaged record has been replaced by a usable one and a repaired
    // file has its digest recorded too.
    QVERIFY2(third < content.size() / 4, qPrintable(QString::number(third)));
}

bool tst_Updater::recorded(const QString &relativePath, const QByteArray &content) const
{
    // Loaded afresh from disk, so the answer reflects what the updater saved and not what it holds
    // in memory. A record that does not load counts as not recorded. The comparison uses the raw
    // digest bytes, not hex.
    InstallRecord record(installDirectory);
    return record.load(installDirectory + "/.talvix-installer/install-record")
        && record.verifiedDigest(relativePath, platform::fileStamp(installDirectory + relativePath))
        == QCryptographicHash::hash(content, QCryptographicHash::Sha256);
}

void tst_Updater::manyFilesInFlight()
{
    // Slow replies: on a line, round trips and not bytes bound small files.
    Release release;
    // Two digits with a leading zero, as in f07.bin, keep key order equal to number order. The
    // number at the end of the content keeps files distinct: 0 and 26 both use the letter 'a', and
    // equal content would be copied instead of fetched.
    for (int i = 0; i < 40; ++i)
        release.files.insert(QString("/data/f%1.bin").arg(i, 2, 10, QChar('0')),
            QByteArray(8 * 1024, char('a' + i % 26)) + QByteArray::number(i));
    publish(release);
    // About half a second for one of these files; fetched strictly one after another, forty would
    // need some twenty seconds.
    server->setBytesPerSecond(16 * 1024);
    startUpdater();
    updater->synchronize(false);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains("completed"), 30000);
    // Six is the number of parallel requests QNetworkAccessManager makes to one host over
    // HTTP/1.1; the updater has to exceed it.
    QVERIFY2(server->mostRequestsAtOnce() > 6,
        qPrintable(QString::number(server->mostRequestsAtOnce())));
    QStringList finished;
    for (auto it = release.files.cbegin(); it != release.files.cend(); ++it) {
        QCOMPARE(installed(it.key()), it.value());
        finished << status(fixed::status::finishedFile, it.key().section('/', -1));
    }
    // However many arrive at once, they are installed and reported in list order.
    QCOMPARE(log.filter("status: Finished installing"), finished);
}

void tst_Updater::sameBytesFetchedOnce_data()
{
    QTest::addColumn<bool>("firstDamaged");
    // One download serves thirty names; the other twenty-nine are filled from it.
    QTest::newRow("fetched once, copied") << false;
    // Bytes that fail their digest are never copied: the next file fetches its own.
    QTest::newRow("first download damaged") << true;
}

void tst_Updater::sameBytesFetchedOnce()
{
    QFETCH(bool, firstDamaged);
    const QByteArray same(64 * 1024, 's');
    Release release;
    for (int i = 0; i < 30; ++i)
        release.files.insert(QString("/same/f%1.bin").arg(i, 2, 10, QChar('0')), same);
    // Different content, and last in key order because 'o' follows 'f'. Its "finished" line
    // therefore shows that the whole sequence has been worked through.
    release.files.insert("/same/other.bin", "other");
    publish(release);
    if (firstDamaged)
        server->setFault("/release/same/f00.bin", HttpsTestServer::Fault::WrongBody);
    startUpdater();
    updater->synchronize(false);
    // Waiting for "completed" would not do: in the damaged row it could come only after a retry,
    // which would change the counts below.
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(status(fixed::status::finishedFile, "other.bin")), 30000);

    int fetched = 0;
    // Summed over all names, so it does not matter which of the equal files was chosen for the
    // download.
    for (int i = 0; i < 30; ++i)
        fetched += server->requestCount(QString("/release/same/f%1.bin").arg(i, 2, 10, QChar('0')));
    // With damage it is two: f00 brings the wrong bytes, the next file fetches its own, and the
    // remaining twenty-eight are copied from that.
    QCOMPARE(fetched, firstDamaged ? 2 : 1);
    QStringList finished;
    for (auto it = release.files.cbegin(); it != release.files.cend(); ++it) {
        if (firstDamaged && it.key() == "/same/f00.bin") {
            // Nothing was there before and the bad bytes were discarded, so the file is absent
            // until a later check.
            QCOMPARE(installed(it.key()), QByteArray("<missing>"));
            continue;
        }
        QCOMPARE(installed(it.key()), it.value());
        // A copied file needs a record entry as much as a downloaded one, or the next check would
        // have to read it again.
        QVERIFY2(recorded(it.key(), it.value()), qPrintable(it.key()));
        finished << status(fixed::status::finishedFile, it.key().section('/', -1));
    }
    QCOMPARE(log.filter("status: Finished installing"), finished);
    QCOMPARE(log.contains(status(fixed::status::corruptFile, "f00.bin")), firstDamaged);
    // No copy is left behind in the staging folder.
    QCOMPARE(QDir(installDirectory + "/.talvix-installer/staging")
                 .entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList());
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Set before the tests run: the data location that init() asks for ends in this name, and
    // unsafePaths() looks for it in the parent folder.
    QCoreApplication::setApplicationName("Talvix");
    tst_Updater test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_updater.moc"
