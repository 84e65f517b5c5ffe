/*
 * Runs an Updater inside this process against two local HTTPS servers, one for the schema and one
 * for the game files, makes a download fail and then checks what the user is told and what is on
 * disk. init() gives each test a new profile holding an old game.pak and two servers that do not
 * listen yet. A test then starts the servers, publishes a schema that carries the file server's
 * address, creates the updater and calls synchronize(), in that order. startUpdater() turns
 * signals and schema requests into time-stamped entries in events, which the tests search together
 * with the captured debug lines.
 */
#include "common/fixedtexts.h"
#include "common/owntexts.h"
#include "httpstestserver.h"
#include "isolatedprofile.h"
#include "releasefixture.h"
#include "updater/updater.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

// Every way a download can go wrong: the installed file stays as it was, the
// user sees the connection issue and the retry, and the run completes once
// the fault is gone.
class tst_Faults : public QObject {
    Q_OBJECT

public:
    // Decides how faultThenRecovery() breaks and later repairs a server. The first two are
    // switched on the server object, NothingListening is repaired by starting the server on the
    // refused port, and UnknownHost by publishing a schema with a reachable address.
    enum class Breakage {
        ServerFault, // the server answers badly (404, 500, cut, stall, other bytes)
        BadCertificate, // the server presents a certificate that must not be accepted
        NothingListening, // connection refused
        UnknownHost, // the host name does not resolve
    };
    Q_ENUM(Breakage)

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void faultThenRecovery_data();
    void faultThenRecovery();
    void timelineOfOneFailure();
    void timelineOfTwoFailures();
    void fullDisk();

private:
    void publish(const QString &baseUrl);
    QByteArray installed() const;
    QStringList leftovers() const;
    qint64 firstTime(const QString &event, qint64 after = -1) const;
    void startUpdater();

    std::unique_ptr<IsolatedProfile> profile;
    std::unique_ptr<HttpsTestServer> schemaServer;
    std::unique_ptr<HttpsTestServer> fileServer;
    std::unique_ptr<Updater> updater;
    QString installDirectory;
    QElapsedTimer clock;
    // Holds status texts, "completed" and "GET " plus a path. Only requests to the schema server
    // are recorded, so file downloads do not appear as GET entries.
    QList<QPair<qint64, QString>> events; // time since start, what happened
};

namespace {

const QByteArray oldContent = "the installed game data, version 1";
// 29 bytes repeated 4000 times, 116000 in all: too much for the 64k disk in fullDisk(), yet small
// enough for its later 1m.
const QByteArray newContent = QByteArray("the new game data, version 2 ").repeated(4000);
const char gamePath[] = "/release/talvix-1.0.0/game.pak";
QStringList debugLines;

// Replaces the handler in use and passes nothing on, so captured messages are seen only where a
// check prints debugLines.
void recordDebugLine(QtMsgType, const QMessageLogContext &, const QString &message)
{
    debugLines << message;
}

// Qt's coarse timers may fire up to 5% early; late firing is bounded
// generously for a loaded machine.
constexpr qint64 earliestRetryNotice = 2000 * 95 / 100;
// 4750 ms, against 1900 ms for the notice above. Both are measured from the moment the failure is
// reported.
constexpr qint64 earliestRecheck = 5000 * 95 / 100;

// Listening without naming a port lets the system choose a free one. The number has to be read
// while the probe still listens.
quint16 unusedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort(); // free again once the probe is gone
}

} // namespace

void tst_Faults::initTestCase()
{
    HttpsTestServer::trustTestCa();
    qInstallMessageHandler(recordDebugLine);
}

void tst_Faults::init()
{
    profile = std::make_unique<IsolatedProfile>();
    profile->applyToCurrentProcess();
    // Asked only after the profile is applied, because the answer depends on the environment of
    // this process.
    installDirectory = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QVERIFY(QDir().mkpath(installDirectory + "/talvix-1.0.0"));
    QFile file(installDirectory + "/talvix-1.0.0/game.pak");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(oldContent);
    // Neither server listens yet. Each test starts the ones it needs, which is what makes a
    // refused connection possible.
    schemaServer = std::make_unique<HttpsTestServer>();
    fileServer = std::make_unique<HttpsTestServer>();
    fileServer->addFile(gamePath, newContent);
    // The same test object serves all tests and rows, so an old "completed" or log line left here
    // would satisfy a later check.
    events.clear();
    debugLines.clear();
    clock.start();
}

void tst_Faults::cleanup()
{
    // The updater goes first, so that it is no longer running when its servers and its folder
    // disappear.
    updater.reset();
    fileServer.reset();
    schemaServer.reset();
    profile.reset();
}

// Publishes only the schema; the file itself was added to the file server in init(). The address
// may therefore point to a place where nothing answers, and a second call can move the download to
// a working one.
void tst_Faults::publish(const QString &baseUrl)
{
    ReleaseFixture(2)
        .add("/talvix-1.0.0/game.pak", newContent)
        .setBaseUrl(baseUrl + "/release")
        .publishSchemaOn(*schemaServer);
}

void tst_Faults::startUpdater()
{
    updater = std::make_unique<Updater>();
    // Short enough for a stalled body to fail within the test; the program keeps 30 s.
    TransferWatchdog::Limits files;
    files.windowMs = 2000;
    // Copied after the window is set, so the schema download gets the 2 second window too and
    // differs only in its deadline. At five minutes that deadline lies beyond every wait in these
    // tests, which leaves a stall to the window.
    TransferWatchdog::Limits schema = files;
    schema.deadlineMs = 5 * 60 * 1000;
    updater->setTransferLimits(files, schema);
    connect(
        updater.get(), &Updater::synchronizeUpdatesProgress, this, [this](const QString &status) {
            events.append({ clock.elapsed(), status });
        });
    connect(updater.get(), &Updater::synchronizeUpdatesCompleted, this, [this] {
        events.append({ clock.elapsed(), "completed" });
    });
    connect(
        schemaServer.get(), &HttpsTestServer::requestReceived, this, [this](const QString &path) {
            events.append({ clock.elapsed(), "GET " + path });
        });
    updater->setType(2);
}

// Gives an empty array when the file cannot be opened, so a missing file matches neither the old
// nor the new content.
QByteArray tst_Faults::installed() const
{
    QFile file(installDirectory + "/talvix-1.0.0/game.pak");
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Names each file beside game.pak, hidden ones included. The pattern drops only the exact name:
// "game.pak" is left out, while "game.pak.part" would be listed.
QStringList tst_Faults::leftovers() const
{
    return QDir(installDirectory + "/talvix-1.0.0")
        .entryList(QDir::Files | QDir::Hidden)
        .filter(QRegularExpression("^(?!game\\.pak$)"));
}

// Events are appended in time order, so the first match is the earliest. The comparison is strict:
// with GET entries at 40 and 5040, passing 40 as after gives 5040. The default of -1 also admits
// an event at 0 ms, and -1 as the result means there was none.
qint64 tst_Faults::firstTime(const QString &event, qint64 after) const
{
    for (const auto &[time, what] : events) {
        if (time > after && what == event)
            return time;
    }
    return -1;
}

// Eight rows for each of the two targets and one for the unknown host, 17 in all. Rows without a
// server fault carry F::None, and rows not about certificates carry C::Trusted, so each row breaks
// one thing.
void tst_Faults::faultThenRecovery_data()
{
    QTest::addColumn<bool>("onSchema");
    QTest::addColumn<Breakage>("breakage");
    QTest::addColumn<HttpsTestServer::Fault>("fault");
    QTest::addColumn<HttpsTestServer::Certificate>("certificate");
    // Searched for as a part of a debug line, so the spelling and both spaces after the colon have
    // to be exactly those that are logged.
    QTest::addColumn<QString>("expectedLog");

    using F = HttpsTestServer::Fault;
    using C = HttpsTestServer::Certificate;
    const auto server = Breakage::ServerFault;
    const auto certificate = Breakage::BadCertificate;
    for (const bool onSchema : { true, false }) {
        const char *target = onSchema ? "schema" : "file";
        QTest::addRow("%s: 404", target) << onSchema << server << F::NotFound404 << C::Trusted
                                         << "ISUEE:  QNetworkReply::ContentNotFoundError";
        QTest::addRow("%s: 500", target) << onSchema << server << F::ServerError500 << C::Trusted
                                         << "ISUEE:  QNetworkReply::InternalServerError";
        QTest::addRow("%s: closed mid-body", target)
            << onSchema << server << F::CloseMidBody << C::Trusted
            << "ISUEE:  QNetworkReply::RemoteHostClosedError";
        // The server keeps the connection open here, so the transfer ends by being cancelled on
        // the updater's side, hence this error and not a closed connection.
        QTest::addRow("%s: stalled body", target)
            << onSchema << server << F::Stall << C::Trusted
            << "ISUEE:  QNetworkReply::OperationCanceledError";
        for (const auto &[bad, name] : { std::pair { C::Untrusted, "untrusted CA" },
                 std::pair { C::WrongHost, "other host" }, std::pair { C::Expired, "expired" } }) {
            QTest::addRow("%s: certificate of %s", target, name)
                << onSchema << certificate << F::None << bad << fixed::log::sslErrorAbort;
        }
        QTest::addRow("%s: nothing listening", target)
            << onSchema << Breakage::NothingListening << F::None << C::Trusted
            << "ISUEE:  QNetworkReply::ConnectionRefusedError";
    }
    // Exists for the file only, as the schema address in the test is always built from 127.0.0.1.
    QTest::addRow("file: unknown host") << false << Breakage::UnknownHost << F::None << C::Trusted
                                        << "ISUEE:  QNetworkReply::HostNotFoundError";
}

// Breaks one server, waits until the failure and the retry have been announced, checks that the
// old file is untouched, then repairs the server. synchronize() is called once, so the recovery
// has to come from the updater's own retry.
void tst_Faults::faultThenRecovery()
{
    QFETCH(bool, onSchema);
    QFETCH(Breakage, breakage);
    QFETCH(HttpsTestServer::Fault, fault);
    QFETCH(HttpsTestServer::Certificate, certificate);
    QFETCH(QString, expectedLog);

    HttpsTestServer &broken = onSchema ? *schemaServer : *fileServer;
    const QString brokenPath = onSchema ? QString("/schema.json") : QString(gamePath);
    const quint16 refusedPort = unusedPort();
    const bool refused = breakage == Breakage::NothingListening;
    // Only the server that is to refuse stays down. With onSchema and refused both true this line
    // skips listen(), while the next one still starts the file server.
    QVERIFY(onSchema && refused ? true : schemaServer->listen());
    QVERIFY(!onSchema && refused ? true : fileServer->listen());
    broken.setFault(brokenPath, fault);
    broken.setCertificate(certificate);

    // The top-level name .invalid is reserved and never resolves. A file server that is to refuse
    // is not listening, so its address is built from the port set aside above instead of being
    // asked from the server.
    const QString fileBase = breakage == Breakage::UnknownHost
        ? QString("https://talvix-update.invalid")
        : !onSchema && refused ? QString("https://127.0.0.1:%1").arg(refusedPort)
                               : fileServer->baseUrl();
    const quint16 schemaPort = onSchema && refused ? refusedPort : schemaServer->port();
    publish(fileBase);
    startUpdater();
    // Not about the 5 s: the timelines below are.
    updater->setRetryIntervals(RetryPolicy::Intervals::scaledTo(500));
    updater->setSchemaUrl(QString("https://127.0.0.1:%1/schema.json").arg(schemaPort));
    updater->synchronize(false);

    QTRY_VERIFY_WITH_TIMEOUT(firstTime(fixed::status::connectionIssue) >= 0, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(firstTime(fixed::status::retrying) >= 0, 5000);
    QVERIFY2(debugLines.filter(expectedLog).size() > 0, qPrintable(debugLines.join('\n')));
    if (breakage == Breakage::BadCertificate) {
        QCOMPARE(broken.requestCount(brokenPath), 0); // nothing crossed the bad connection
        if (!onSchema)
            QVERIFY(debugLines.contains(fixed::log::sslErrorsOccurred));
    }
    // The fault is still in place, so a retry that is already under way cannot change these
    // results.
    QCOMPARE(installed(), oldContent);
    QCOMPARE(leftovers(), QStringList());
    QVERIFY(firstTime("completed") < 0);

    // The fault goes away; the next quiet check repairs everything.
    broken.setFault(brokenPath, HttpsTestServer::Fault::None);
    broken.setCertificate(HttpsTestServer::Certificate::Trusted);
    // Connections opened before the repair are dropped, so the next check has to connect anew and
    // meets the new certificate and the working answer.
    broken.closeAllConnections();
    if (refused)
        QVERIFY(broken.listen(refusedPort));
    // The address inside the schema has to change in these cases. This comes after listen(),
    // because the server is asked for its address. A refused schema needs no such step: it comes
    // back on the port the updater already uses.
    if (breakage == Breakage::UnknownHost || (refused && !onSchema))
        publish(fileServer->baseUrl());
    QTRY_VERIFY_WITH_TIMEOUT(firstTime("completed") >= 0, 30000);
    QCOMPARE(installed(), newContent);
    QCOMPARE(leftovers(), QStringList());
}

// Leaves the retry intervals as the updater has them. With a failure reported at 300 ms, the retry
// notice has to come from 2200 to just before 3800 ms and the next schema request from 5050 to
// just before 7300 ms.
void tst_Faults::timelineOfOneFailure()
{
    QVERIFY(schemaServer->listen());
    QVERIFY(fileServer->listen());
    publish(fileServer->baseUrl());
    fileServer->setFault(gamePath, HttpsTestServer::Fault::ServerError500);
    startUpdater();
    updater->setSchemaUrl(schemaServer->baseUrl() + "/schema.json");
    updater->synchronize(false);
    QTRY_VERIFY_WITH_TIMEOUT(firstTime(fixed::status::connectionIssue) >= 0, 15000);
    const qint64 failed = firstTime(fixed::status::connectionIssue);
    QTRY_VERIFY_WITH_TIMEOUT(firstTime("GET /schema.json", failed) >= 0, 15000);
    // Had no notice come, firstTime() would give -1 and the difference would be negative, which
    // fails the lower bound.
    const qint64 retrying = firstTime(fixed::status::retrying) - failed;
    const qint64 recheck = firstTime("GET /schema.json", failed) - failed;
    QVERIFY2(
        retrying >= earliestRetryNotice && retrying < 3500, qPrintable(QString::number(retrying)));
    QVERIFY2(recheck >= earliestRecheck && recheck < 7000, qPrintable(QString::number(recheck)));
}

// Checks that the later failure sets the time of the re-check. With failures at 300 and 1300 ms it
// may come no earlier than 6050 ms; one timed from the first failure would arrive near 5300 ms and
// fail.
void tst_Faults::timelineOfTwoFailures()
{
    // Two files fail about a second apart: the second is cut off halfway at a
    // throttled rate.
    QVERIFY(schemaServer->listen());
    QVERIFY(fileServer->listen());
    const QByteArray second(100 * 1024, 's');
    fileServer->addFile("/release/talvix-1.0.0/second.pak", second);
    fileServer->setFault(gamePath, HttpsTestServer::Fault::ServerError500);
    fileServer->setFault("/release/talvix-1.0.0/second.pak", HttpsTestServer::Fault::CloseMidBody);
    // Half of the 102400 bytes at 51200 bytes a second takes about one second, which leaves room
    // for the 700 ms demanded between the two failures.
    fileServer->setBytesPerSecond(50 * 1024);
    // publish() names only game.pak, so the schema with both files is built here.
    ReleaseFixture(2)
        .add("/talvix-1.0.0/game.pak", newContent)
        .add("/talvix-1.0.0/second.pak", second)
        .setBaseUrl(fileServer->baseUrl() + "/release")
        .publishSchemaOn(*schemaServer);
    startUpdater();
    updater->setSchemaUrl(schemaServer->baseUrl() + "/schema.json");
    updater->synchronize(false);

    QTRY_VERIFY_WITH_TIMEOUT(schemaServer->requestCount("/schema.json") == 2, 20000);
    // The re-check fails again, as nothing was repaired; only what came before it counts.
    const qint64 recheck = firstTime("GET /schema.json", firstTime("GET /schema.json") + 1);
    QList<qint64> failures, retries;
    for (const auto &[time, what] : events) {
        if (time < recheck && what == fixed::status::connectionIssue)
            failures << time;
        if (time < recheck && what == fixed::status::retrying)
            retries << time;
    }
    QCOMPARE(failures.size(), 2);
    QVERIFY2(failures.at(1) - failures.at(0) >= 700,
        qPrintable(QString::number(failures.at(1) - failures.at(0))));
    QCOMPARE(retries.size(), 2);
    // Each notice is paired with the failure of the same position and timed from it, so the second
    // failure must bring a notice of its own.
    QVERIFY(retries.at(0) - failures.at(0) >= earliestRetryNotice);
    QVERIFY(retries.at(1) - failures.at(1) >= earliestRetryNotice);
    // One re-check, timed from the later failure.
    QVERIFY2(recheck - failures.at(1) >= earliestRecheck && recheck - failures.at(1) < 7000,
        qPrintable(QString::number(recheck - failures.at(1))));
    QCOMPARE(schemaServer->requestCount("/schema.json"), 2);
}

// A small tmpfs mounted over the install folder fills up during the download.
void tst_Faults::fullDisk()
{
    // True only for exit code 0. A mount program that cannot be started gives a negative value and
    // so counts as a failure too.
    const auto mount = [this](const QString &options) {
        return QProcess::execute(
                   "mount", { "-t", "tmpfs", "-o", options, "tmpfs", installDirectory })
            == 0;
    };
    if (!mount("size=64k"))
        QSKIP("mounting a tmpfs needs root (CAP_SYS_ADMIN); the full-disk case is not shown");
    // Runs on every way out, a failed check included, so the mount is gone before cleanup() resets
    // the profile.
    const auto unmount = qScopeGuard([this] { QProcess::execute("umount", { installDirectory }); });
    // The mount hides the folder and file that init() made, so both are created again on the small
    // disk.
    QVERIFY(QDir().mkpath(installDirectory + "/talvix-1.0.0"));
    QFile old(installDirectory + "/talvix-1.0.0/game.pak");
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write(oldContent);
    // Closed here because the updater starts within this same function and has to find the content
    // written.
    old.close();

    QVERIFY(schemaServer->listen());
    QVERIFY(fileServer->listen());
    publish(fileServer->baseUrl());
    startUpdater();
    updater->setSchemaUrl(schemaServer->baseUrl() + "/schema.json");
    updater->synchronize(false);
    // The player reads why, and goes on reading it until the next check starts.
    const QString cause = QString(own::status::cannotStage).arg("game.pak");
    QTRY_VERIFY_WITH_TIMEOUT(firstTime(cause) >= 0, 15000);
    const qint64 failed = firstTime(cause);
    // Looked at before the re-check: by then a new attempt may be staging the file again.
    QCOMPARE(QDir(installDirectory + "/.talvix-installer/staging").entryList(QDir::Files),
        QStringList());
    QTRY_VERIFY_WITH_TIMEOUT(firstTime("GET /schema.json", failed) >= 0, 15000);
    QVERIFY(firstTime("GET /schema.json", failed) - failed >= 4000);
    // Between the failure and the next schema request only GET entries may appear. With the cause
    // shown at 700 ms and the request at 5700, a retry notice at 2700 would fail here, as it would
    // replace the text the player is reading.
    for (const auto &[time, what] : std::as_const(events))
        QVERIFY2(time <= failed || what.startsWith("GET ")
                || time >= firstTime("GET /schema.json", failed),
            qPrintable(what));
    QVERIFY(firstTime(QString(fixed::status::installingFile).arg("game.pak")) >= 0);
    QCOMPARE(installed(), oldContent);
    QCOMPARE(leftovers(), QStringList());
    QVERIFY(firstTime("completed") < 0);

    // Space is freed; the retry installs the file.
    QVERIFY(mount("remount,size=1m"));
    // The larger disk has room for the new file beside the old one. Nothing calls synchronize()
    // again; the updater's own retry has to finish the job.
    QTRY_VERIFY_WITH_TIMEOUT(firstTime("completed") >= 0, 15000);
    QCOMPARE(installed(), newContent);
    QCOMPARE(leftovers(), QStringList());
}

// Provides the event loop that the timers and sockets need, without requiring a display.
QTEST_GUILESS_MAIN(tst_Faults)
#include "tst_faults.moc"
