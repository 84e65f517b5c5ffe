#include "common/fixedtexts.h"
#include "httpstestserver.h"
#include "isolatedprofile.h"
#include "updater/updater.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

// Checking a large install hashes on worker threads: the event loop keeps
// running, the bar shows how far the check is, and quitting stops it at once.
class tst_Responsiveness : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void eventLoopKeepsRunning();
    void quitDuringCheck(); // last: it leaves the application quitting

private:
    void startUpdater();

    std::unique_ptr<IsolatedProfile> profile;
    std::unique_ptr<HttpsTestServer> server;
    std::unique_ptr<Updater> updater;
    QList<int> percentages;
    QStringList statuses;
    bool completed = false;
};

namespace {

constexpr int fileCount = 4;
constexpr qint64 fileSize = 512ll << 20;
// The SHA-256 of 512 MiB of zero bytes.
const char zeroDigest[] = "9acca8e8c22201155389f65abbf6bc9723edc7384ead80503839f49dcc56d767";

} // namespace

void tst_Responsiveness::initTestCase()
{
    HttpsTestServer::trustTestCa();
}

void tst_Responsiveness::init()
{
    profile = std::make_unique<IsolatedProfile>();
    profile->applyToCurrentProcess();
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QVERIFY(QDir().mkpath(data + "/talvix-1.0.0"));
    QJsonObject files;
    for (int i = 0; i < fileCount; ++i) {
        // Sparse: no disk writes, but every byte is read and hashed.
        QFile file(data + QString("/talvix-1.0.0/part%1.pak").arg(i));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(fileSize));
        files.insert(QString("part%1.pak").arg(i), zeroDigest);
    }
    server = std::make_unique<HttpsTestServer>();
    QVERIFY(server->listen());
    const QJsonObject schema { { "Baseurl", server->baseUrl() + "/release" },
        { "Directory", QJsonObject { { "/talvix-1.0.0", files } } } };
    server->addFile("/schema.json", QJsonDocument(schema).toJson());
    percentages.clear();
    statuses.clear();
    completed = false;
}

void tst_Responsiveness::cleanup()
{
    updater.reset();
    server.reset();
    profile.reset();
}

void tst_Responsiveness::startUpdater()
{
    updater = std::make_unique<Updater>();
    connect(updater.get(), &Updater::synchronizeDownloadAndInstallPercentage, this,
        [this](int value) { percentages << value; });
    connect(updater.get(), &Updater::synchronizeUpdatesProgress, this,
        [this](const QString &status) { statuses << status; });
    connect(
        updater.get(), &Updater::synchronizeUpdatesCompleted, this, [this] { completed = true; });
    updater->setSchemaUrl(server->baseUrl() + "/schema.json");
    updater->setType(2);
}

void tst_Responsiveness::eventLoopKeepsRunning()
{
    startUpdater();
    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this,
        [&] { longestGap = qMax(longestGap, sinceTick.restart()); });
    QElapsedTimer checking;
    // The schema's arrival starts the hashing, inside the slot that reports it.
    connect(updater.get(), &Updater::synchronizeUpdatesProgress, this, [&] {
        if (statuses.size() == 2) {
            checking.start();
            sinceTick.start();
            ticker.start(10);
        }
    });
    updater->synchronize(false);
    QTRY_VERIFY_WITH_TIMEOUT(completed, 120000);
    const qint64 checkTime = checking.elapsed();
    qInfo("checked %d x 512 MiB in %lld ms; longest event loop gap %lld ms", fileCount, checkTime,
        longestGap);
    // Hashing on the GUI thread would stall the loop for the whole check.
    QVERIFY2(
        longestGap < qMax<qint64>(200, checkTime / 4), qPrintable(QString::number(longestGap)));
    QCOMPARE(server->requests(), QStringList { "/schema.json" });

    // The bar showed the share verified, rising, under the unchanged status.
    const QList<int> during = percentages.mid(1, percentages.size() - 2);
    QVERIFY(std::is_sorted(during.cbegin(), during.cend()));
    QVERIFY(!during.isEmpty() && during.first() >= 0 && during.last() <= 100);
    QCOMPARE(percentages.first(), 0);
    QCOMPARE(percentages.last(), 100);
    QCOMPARE(statuses,
        (QStringList {
            fixed::status::checking, fixed::status::checking, fixed::status::upToDate }));
}

void tst_Responsiveness::quitDuringCheck()
{
    startUpdater();
    QElapsedTimer sinceQuit;
    // The first share verified means hashing is under way: quit right then.
    connect(updater.get(), &Updater::synchronizeDownloadAndInstallPercentage, this, [&] {
        if (statuses.size() == 2 && !sinceQuit.isValid()) {
            sinceQuit.start();
            QCoreApplication::exit(0);
        }
    });
    updater->synchronize(false);
    QTRY_VERIFY(sinceQuit.isValid());
    QTRY_VERIFY_WITH_TIMEOUT(QThreadPool::globalInstance()->activeThreadCount() == 0, 2000);
    qInfo("hashing threads stopped %lld ms after the quit", sinceQuit.elapsed());
    QVERIFY(!completed);
    QCOMPARE(server->requests(), QStringList { "/schema.json" });
}

QTEST_GUILESS_MAIN(tst_Responsiveness)
#include "tst_responsiveness.moc"
