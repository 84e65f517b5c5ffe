/*
 * Runs a real Updater against a local HTTPS server that misbehaves in one way per data row, then
 * checks the installed file, the unfinished data on disk and the memory used. init() builds a
 * fresh profile, an installed file and a server; hostileHost() picks the fault, publishes a
 * release, starts the updater and waits for the run to end. While the event loop turns, the
 * sampler timer collects peaks in members that the final checks read. Faults and release fields
 * must be set before publish(), and the release published before synchronize().
 */
#include "common/fixedtexts.h"
#include "common/statefolder.h"
#include "connectproxy.h"
#include "httpstestserver.h"
#include "isolatedprofile.h"
#include "releasefixture.h"
#include "updater/release/ed25519.h"
#include "updater/state/highestrelease.h"
#include "updater/updater.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

// An update host that is compromised or broken: whatever it sends, the
// installer's memory stays bounded, the disk never holds more than the file's
// listed size of unfinished data, the installed file is either the old or
// the verified new one, and the installer never hangs on a reply.
class tst_HostileHost : public QObject {
    Q_OBJECT

public:
    // Each value has one data row and one case in the switch of hostileHost(), which turns it into
    // server faults, release fields or limits. A new value needs both to be tested.
    enum class Host {
        EndlessBody,
        // Bounded by the room its volume has: half of what is free on a
        // volume too small for the reserve, 32 MiB of a 64 MiB tmpfs.
        EndlessBodyNoSizes,
        InaccurateFilesize, // "Filesize" is no bound: 100 for a larger file
        WrongLength,
        CompressibleFileOfferedCompressed,
        EndlessSchema,
        EndlessSignature,
        SlowDripFile,
        SlowDripSchema,
        SchemaPastDeadline,
        Rollback,
        Expired,
        HttpBaseUrl,
        FileBaseUrl,
        SmallVolume,
        EndlessProxyHead, // the player's proxy answers CONNECT with a head that never ends
    };
    Q_ENUM(Host)

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void hostileHost_data();
    void hostileHost();

private:
    // What publish() varies in the schema. The defaults describe an honest release 2 with its
    // sizes listed, so a case changes just the field it is about. baseUrl has no default and is
    // filled in before the switch; an invalid expires leaves the fixture's own setting alone.
    struct Release {
        qint64 filesize = -1; // "Filesize"; -1: the files' true total
        double version = 2;
        QString baseUrl;
        bool listSizes = true;
        QDateTime expires;
    };

    void publish(const Release &release);
    void sample();
    qint64 stagingBytes() const;
    QByteArray installed() const;

    Ed25519::KeyPair studioKey;
    std::unique_ptr<IsolatedProfile> profile;
    std::unique_ptr<HttpsTestServer> server;
    std::unique_ptr<Updater> updater;
    QString dataDirectory;
    QByteArray newContent;
    QStringList statuses;
    bool completed = false;
    // Resident memory just before synchronize(). Growth is measured from here, so what earlier
    // rows left in the process is not counted.
    qint64 baselineRss = 0;
    qint64 peakRssGrowth = 0;
    qint64 peakStaging = 0;
    QTimer sampler;
};

namespace {

// Differs from newContent in both text and length, so one comparison tells a kept file from a
// replaced or half-written one.
const QByteArray oldContent = "the installed game data, release 1";
// The leading slash lets it be appended as it is to the data directory, to the local folder and to
// "/release" in a URL path.
const char filePath[] = "/talvix-1.0.0/game.pak";
constexpr qint64 mebibyte = 1 << 20;

// Takes the second field of statm, the resident pages, times 4096 bytes: 2560 pages give 10 MiB.
// Without a readable statm it returns 0 for the baseline and the samples alike, so the growth then
// reads as 0.
qint64 residentBytes()
{
    QFile statm("/proc/self/statm");
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    return statm.readAll().split(' ').value(1).toLongLong() * 4096;
}

} // namespace

// The key and the trusted CA serve all rows. The timer is connected here and not in init(), which
// would add one more call of sample() per tick with each row.
void tst_HostileHost::initTestCase()
{
    HttpsTestServer::trustTestCa();
    studioKey = Ed25519::generate();
    connect(&sampler, &QTimer::timeout, this, &tst_HostileHost::sample);
}

void tst_HostileHost::init()
{
    // The profile has to be in force before the data location is asked for, or the path would
    // point outside it.
    profile = std::make_unique<IsolatedProfile>();
    profile->applyToCurrentProcess();
    dataDirectory = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QVERIFY(QDir().mkpath(dataDirectory + "/talvix-1.0.0"));
    QFile old(dataDirectory + filePath);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write(oldContent);
    server = std::make_unique<HttpsTestServer>();
    QVERIFY(server->listen());
    // 20 bytes repeated 50000 times make 1,000,000 bytes. It is set anew for each row because one
    // case replaces it.
    newContent = QByteArray("release 2 game data ").repeated(50000);
    statuses.clear();
    completed = false;
}

// Runs after a failed check too, which leaves hostileHost() early, so the proxy and the sampler
// are reset here as well. The updater goes first, while the server and the profile it works with
// still exist.
void tst_HostileHost::cleanup()
{
    QNetworkProxy::setApplicationProxy(QNetworkProxy());
    sampler.stop();
    updater.reset();
    server.reset();
    profile.reset();
}

// Reads newContent as it is at the time of the call, so a case that replaces the content must do
// so before. The schema is signed in every row; whether the updater checks that depends on the key
// it is given.
void tst_HostileHost::publish(const Release &release)
{
    ReleaseFixture fixture(release.version);
    fixture.add(filePath, newContent)
        .setBaseUrl(release.baseUrl)
        .setMember("Filesize", release.filesize >= 0 ? release.filesize : newContent.size())
        .listSizes(release.listSizes)
        .signWith(studioKey.privateKeyPem);
    if (release.expires.isValid())
        fixture.setExpires(release.expires);
    fixture.publishOn(*server);
}

// Runs on the test's own thread, so it fires only while the event loop turns, as it does inside
// the QTRY waits.
void tst_HostileHost::sample()
{
    peakRssGrowth = qMax(peakRssGrowth, residentBytes() - baselineRss);
    peakStaging = qMax(peakStaging, stagingBytes());
}

// Counts files directly in the staging folder, hidden ones included, without descending into
// subfolders. A folder that does not exist yet adds up to 0.
qint64 tst_HostileHost::stagingBytes() const
{
    qint64 total = 0;
    QDirIterator it(StateFolder(dataDirectory).stagingPath(), QDir::Files | QDir::Hidden);
    while (it.hasNext())
        total += it.nextFileInfo().size();
    return total;
}

// Returns an empty array when the file cannot be opened, which matches neither the old nor the new
// content.
QByteArray tst_HostileHost::installed() const
{
    QFile file(dataDirectory + filePath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// "installs" says whether the new file must end up in place. "fileRequested" says how far the run
// gets: false means it must stop before it asks the server for the game file at all.
void tst_HostileHost::hostileHost_data()
{
    QTest::addColumn<Host>("host");
    QTest::addColumn<bool>("installs");
    QTest::addColumn<bool>("fileRequested");

    QTest::newRow("endless file body") << Host::EndlessBody << false << true;
    QTest::newRow("endless file body, no sizes listed")
        << Host::EndlessBodyNoSizes << false << true;
    QTest::newRow("inaccurate Filesize, no sizes listed")
        << Host::InaccurateFilesize << true << true;
    QTest::newRow("wrong declared length") << Host::WrongLength << false << true;
    QTest::newRow("compressible file offered compressed")
        << Host::CompressibleFileOfferedCompressed << true << true;
    QTest::newRow("endless schema") << Host::EndlessSchema << false << false;
    QTest::newRow("endless signature") << Host::EndlessSignature << false << false;
    QTest::newRow("slow drip of the file") << Host::SlowDripFile << false << true;
    QTest::newRow("slow drip of the schema") << Host::SlowDripSchema << false << false;
    QTest::newRow("schema past its deadline") << Host::SchemaPastDeadline << false << false;
    QTest::newRow("rollback to an older signed release") << Host::Rollback << false << false;
    QTest::newRow("expired signed schema") << Host::Expired << false << false;
    QTest::newRow("http base URL") << Host::HttpBaseUrl << false << false;
    QTest::newRow("file base URL") << Host::FileBaseUrl << false << false;
    QTest::newRow("small volume") << Host::SmallVolume << false << false;
    QTest::newRow("endless answer of the proxy") << Host::EndlessProxyHead << false << false;
}

void tst_HostileHost::hostileHost()
{
    QFETCH(Host, host);
    QFETCH(bool, installs);
    QFETCH(bool, fileRequested);

    Release release;
    release.baseUrl = server->baseUrl() + "/release";
    qint64 stagingBound = -1; // the most unfinished data may take; -1: the file's size
    QTcpServer plain;
    int plainConnections = 0;
    TransferWatchdog::Limits fileLimits;
    TransferWatchdog::Limits schemaLimits;
    // Short windows, so a drip is caught within the test; the program waits 30 s.
    fileLimits.floorBytes = schemaLimits.floorBytes = 4096;
    // A transfer needs 4096 bytes in each window of 1000 ms to count as alive. The deadline of
    // 60000 ms for the schema is long enough that the floor decides first, except where a case
    // lowers it.
    fileLimits.windowMs = schemaLimits.windowMs = 1000;
    schemaLimits.deadlineMs = 60000;
    bool signedBuild = false;
    QTemporaryDir localFolder;
    const QString schemaPath = "/schema.json";
    QString schemaUrl = server->baseUrl() + schemaPath;
    const QString releasePath = QString("/release") + filePath;
    ConnectProxy proxy;
    std::function<void()> unmount;
    // Also unmounts when a QVERIFY returns early. It is declared after unmount, so it is destroyed
    // first and can still call it; until a mount has succeeded, unmount is empty and nothing
    // happens.
    const auto cleanupMount = qScopeGuard([&] {
        if (unmount)
            unmount();
    });

    switch (host) {
    case Host::EndlessBody:
        server->setFault(releasePath, HttpsTestServer::Fault::EndlessBody);
        break;
    case Host::EndlessBodyNoSizes: {
        const QString folder = dataDirectory;
        if (QProcess::execute("mount", { "-t", "tmpfs", "-o", "size=64m", "tmpfs", folder }) != 0)
            QSKIP("mounting a tmpfs needs root (CAP_SYS_ADMIN); the volume's bound is not shown");
        unmount = [folder] { QProcess::execute("umount", { folder }); };
        // The new mount hides what init() wrote, so the folder and the old file are made again on
        // the tmpfs. The braces of the case close the file, and so flush it, before the updater
        // runs.
        QVERIFY(QDir().mkpath(dataDirectory + "/talvix-1.0.0"));
        QFile old(dataDirectory + filePath);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(oldContent);
        release.listSizes = false;
        stagingBound = 32 * mebibyte;
        server->setFault(releasePath, HttpsTestServer::Fault::EndlessBody);
        break;
    }
    case Host::InaccurateFilesize:
        // With no size listed per file, "Filesize" is the one size left in the schema: 100 for a
        // file of 1,000,000 bytes. The row expects the install to succeed all the same.
        release.listSizes = false;
        release.filesize = 100;
        break;
    case Host::WrongLength:
        server->setFault(releasePath, HttpsTestServer::Fault::WrongLength);
        break;
    case Host::CompressibleFileOfferedCompressed:
        // Equal bytes shrink to a tiny part of their size, so a compressed transfer would differ
        // greatly from the 32 MiB that must be installed.
        newContent = QByteArray(32 * mebibyte, '\0');
        server->setOfferCompression(releasePath, true);
        break;
    case Host::EndlessSchema:
        server->setFault(schemaPath, HttpsTestServer::Fault::EndlessBody);
        break;
    case Host::EndlessSignature:
        // The signature is of use only to an updater with a key, so this row needs a signed build.
        signedBuild = true;
        server->setFault(schemaPath + ".sig", HttpsTestServer::Fault::EndlessBody);
        break;
    case Host::SlowDripFile:
        // Ten drips fit into one window, and the row relies on them adding up to less than the
        // 4096 byte floor.
        server->setDripInterval(100);
        server->setFault(releasePath, HttpsTestServer::Fault::SlowDrip);
        break;
    case Host::SlowDripSchema:
        server->setDripInterval(100);
        server->setFault(schemaPath, HttpsTestServer::Fault::SlowDrip);
        break;
    case Host::SchemaPastDeadline:
        // Fast enough for the progress floor, too slow for the deadline.
        schemaLimits.floorBytes = 1;
        schemaLimits.deadlineMs = 1500;
        // About 150 bytes arrive before the deadline at 1500 ms. That is well over one byte per
        // window, so the floor cannot be what ends the transfer.
        server->setBytesPerSecond(100);
        break;
    case Host::Rollback:
        signedBuild = true;
        release.version = 1;
        // The state folder must exist before the number is stored in it. With 2 recorded as the
        // highest release, the validly signed release 1 has to be turned down.
        QVERIFY(StateFolder(dataDirectory).create());
        QVERIFY(HighestRelease(StateFolder(dataDirectory).filePath("highest-release")).raiseTo(2));
        break;
    case Host::Expired:
        signedBuild = true;
        release.expires = QDateTime::currentDateTimeUtc().addDays(-1);
        break;
    case Host::HttpBaseUrl:
        // A plain listener: a clear-text request would reach it, where TLS would not.
        QVERIFY(plain.listen(QHostAddress::LocalHost));
        connect(&plain, &QTcpServer::newConnection, this, [&] { ++plainConnections; });
        release.baseUrl = QString("http://127.0.0.1:%1/release").arg(plain.serverPort());
        break;
    case Host::FileBaseUrl: {
        // The local file holds the very content the schema lists, so the updater has to refuse the
        // file URL itself and cannot count on a mismatch of content.
        QVERIFY(QDir().mkpath(localFolder.path() + "/talvix-1.0.0"));
        QFile local(localFolder.path() + filePath);
        QVERIFY(local.open(QIODevice::WriteOnly));
        local.write(newContent);
        release.baseUrl = QUrl::fromLocalFile(localFolder.path()).toString();
        break;
    }
    case Host::SmallVolume: {
        const QString folder = dataDirectory;
        if (QProcess::execute("mount", { "-t", "tmpfs", "-o", "size=256k", "tmpfs", folder }) != 0)
            QSKIP("mounting a tmpfs needs root (CAP_SYS_ADMIN); the small volume is not shown");
        unmount = [folder] { QProcess::execute("umount", { folder }); };
        // Made again on the tmpfs, as the mount hides the first copy. Its 256 KiB cannot hold the
        // 1,000,000 bytes of the new file.
        QVERIFY(QDir().mkpath(dataDirectory + "/talvix-1.0.0"));
        QFile old(dataDirectory + filePath);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(oldContent);
        break;
    }
    case Host::EndlessProxyHead: {
        QVERIFY(proxy.listen());
        proxy.setEndlessHead(true);
        const QUrl proxyUrl(proxy.url());
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, proxyUrl.host(), quint16(proxyUrl.port())));
        // Loopback is never proxied; a name is. The program waits as long as it would.
        schemaUrl = "https://updates.talvix.test" + schemaPath;
        schemaLimits = TransferWatchdog::Limits {};
        break;
    }
    }
    // Comes after the switch because the cases change release and newContent; for the same reason
    // the default bound is taken just below.
    publish(release);
    if (stagingBound < 0)
        stagingBound = newContent.size();

    updater = std::make_unique<Updater>();
    connect(updater.get(), &Updater::synchronizeUpdatesProgress, this,
        [this](const QString &status) { statuses << status; });
    connect(
        updater.get(), &Updater::synchronizeUpdatesCompleted, this, [this] { completed = true; });
    updater->setSchemaUrl(schemaUrl);
    updater->setType(2);
    updater->setTransferLimits(fileLimits, schemaLimits);
    if (signedBuild)
        updater->setSigningKey(studioKey.publicKey);

    // Baseline and peaks are set after all preparation, so the 32 MiB content and the published
    // files do not count as growth of the updater.
    baselineRss = residentBytes();
    peakRssGrowth = peakStaging = 0;
    sampler.start(20);
    updater->synchronize(false);
    // A successful run announces itself; a failed one is known by its retry timer being active
    // again. Both waits also turn the event loop that drives updater, server and sampler.
    if (installs)
        QTRY_VERIFY_WITH_TIMEOUT(completed, 60000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(
            updater->findChild<QTimer *>("updateTimer")->isActive(), 60000); // the run ended
    // One last sample by hand, for what changed since the latest 20 ms tick.
    sample();
    sampler.stop();

    qInfo("memory grew %lld KiB; at most %lld KiB unfinished", peakRssGrowth / 1024,
        peakStaging / 1024);
    QCOMPARE(installed(), installs ? newContent : oldContent);
    QCOMPARE(completed, installs);
    // Tells a refusal made from the schema alone from one made while the file was being fetched.
    QCOMPARE(server->requestCount(releasePath) > 0, fileRequested);
    // The extra MiB leaves room beside the exact bound: a file of 1,000,000 bytes may show up to
    // 2,048,576 bytes unfinished.
    QVERIFY2(peakStaging <= stagingBound + mebibyte, qPrintable(QString::number(peakStaging)));
    // What passed its bound is not kept for a later run.
    if (host == Host::EndlessBody || host == Host::EndlessBodyNoSizes)
        QCOMPARE(stagingBytes(), 0);
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in quarantine.
    QVERIFY2(peakRssGrowth < 100 * mebibyte, qPrintable(QString::number(peakRssGrowth)));
    // An endless schema costs its 64 MiB cap and little beside.
    if (host == Host::EndlessSchema)
        QVERIFY2(peakRssGrowth < 80 * mebibyte, qPrintable(QString::number(peakRssGrowth)));
#endif
    if (!installs) {
        QVERIFY(updater->findChild<QTimer *>()->isActive()); // it tries again later
        QVERIFY(!installed().isEmpty());
    }
    // Stays 0 in the other rows as well, where nothing listens in clear text.
    QCOMPARE(plainConnections, 0);
    // Exactly one such message: the shortage must be reported, and not repeated within the run.
    if (host == Host::SmallVolume)
        QVERIFY(statuses.filter("Not enough free disk space").size() == 1);
}

// The tests need an event loop but no display. The class is declared in this source file, so its
// moc output is included right here.
QTEST_GUILESS_MAIN(tst_HostileHost)
#include "tst_hostilehost.moc"
