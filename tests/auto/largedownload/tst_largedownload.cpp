/*
 * Runs the installer as a separate process against a local HTTPS server and judges a large
 * download from outside: by exit status, files on disk, log output and memory use. init() puts a
 * small old content.pak into the data directory and points the profile at the server. Each test
 * then calls publishLargeFile(), which generates the new file, keeps its digest in expectedDigest
 * and publishes it, before an InstallerProcess starts. At the end installedDigest() is compared
 * with the kept digest.
 */
#include "httpstestserver.h"
#include "installerprocess.h"
#include "isolatedprofile.h"
#include "releasefixture.h"
#include "updater/release/sha256.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <sys/resource.h>

// Large files with the real program: memory stays flat however big a file is,
// and a process killed in the middle of a download loses nothing.
class tst_LargeDownload : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void peakMemoryStaysFlat();
    void killedMidDownload();

private:
    void publishLargeFile(qint64 size);
    QByteArray installedDigest() const;
    QStringList filesInDataDirectory() const;
    static qint64 receivedBytes(const QByteArray &log);

    // Unlike profile and server it lives for the whole run, and each publishLargeFile() overwrites
    // content.pak in it.
    QTemporaryDir releaseDir;
    std::unique_ptr<IsolatedProfile> profile;
    std::unique_ptr<HttpsTestServer> server;
    QByteArray expectedDigest;
    QString dataDirectory;
};

namespace {

// Starts with a slash because it is appended both to dataDirectory and to the server's "/release"
// path.
const char filePath[] = "/talvix-1.0.0/content.pak";
const QByteArray oldContent = "the installed content before the update";

} // namespace

void tst_LargeDownload::init()
{
    profile = std::make_unique<IsolatedProfile>();
    dataDirectory = profile->dataHome() + "/Talvix";
    QVERIFY(QDir().mkpath(dataDirectory + "/talvix-1.0.0"));
    QFile old(dataDirectory + filePath);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write(oldContent);
    server = std::make_unique<HttpsTestServer>();
    QVERIFY(server->listen());
    profile->setSchemaUrl(server->baseUrl() + "/schema.json");
}

void tst_LargeDownload::cleanup()
{
    server.reset();
    profile.reset();
}

void tst_LargeDownload::publishLargeFile(qint64 size)
{
    // Made here rather than committed; a varying pattern so no layer can compress it.
    const QString local = releaseDir.filePath("content.pak");
    QFile file(local);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QByteArray block(1 << 20, Qt::Uninitialized);
    // written advances by whole blocks and qMin trims the last write: 2.5 MiB would take three
    // rounds, the third writing half a block. round goes into each value, so successive blocks
    // differ.
    for (qint64 written = 0, round = 0; written < size; written += block.size(), ++round) {
        // Steps of eight bytes end exactly at the block's end, because 1048576 is a multiple of
        // eight.
        for (qsizetype i = 0; i < block.size(); i += 8)
            qToUnaligned<quint64>(
                quint64(round) * 0x9E3779B97F4A7C15ull + quint64(i), block.data() + i);
        file.write(block.constData(), qMin<qint64>(block.size(), size - written));
    }
    // Closed first, so that buffered bytes are in the file before it is hashed and published.
    file.close();
    expectedDigest = Sha256::hashFile(local);
    ReleaseFixture(1).addFromDisk(filePath, local).publishOn(*server);
}

QByteArray tst_LargeDownload::installedDigest() const
{
    return Sha256::hashFile(dataDirectory + filePath);
}

QStringList tst_LargeDownload::filesInDataDirectory() const
{
    QStringList files;
    QDirIterator it(dataDirectory, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = QDir(dataDirectory).relativeFilePath(it.next());
        // The program's own records count; only unfinished downloads must not remain.
        if (!file.startsWith(".talvix-installer/") || file.startsWith(".talvix-installer/staging/"))
            files << file;
    }
    // The walk has no fixed order, and the caller compares whole lists. Upper case sorts first, so
    // "Talvix.exe" comes before "talvix-1.0.0".
    files.sort();
    return files;
}

// Returns the last progress figure in the log, or 0 when there is none. A number cut off at the
// end of the log reads too small, so a caller waiting for a threshold only waits a little longer.
qint64 tst_LargeDownload::receivedBytes(const QByteArray &log)
{
    static const QRegularExpression received("Recieved:\\s+(\\d+)");
    qint64 latest = 0;
    auto matches = received.globalMatch(QString::fromLatin1(log));
    while (matches.hasNext())
        latest = matches.next().captured(1).toLongLong();
    return latest;
}

void tst_LargeDownload::peakMemoryStaysFlat()
{
    publishLargeFile(512ll << 20);
    InstallerProcess installer(TALVIX_INSTALLER_PATH, *profile);
    QVERIFY(installer.start({ "--hide" }));
    QVERIFY(installer.waitForExit(300000));
    QVERIFY(installer.exitedWith(0));
    QCOMPARE(installedDigest(), expectedDigest);

    rusage usage {};
    // Covers only children that have ended and been waited for, so it must follow waitForExit().
    // Linux reports the largest child so far, in KiB. Qt Test runs the slots in declaration order,
    // so no other installer run counts yet.
    getrusage(RUSAGE_CHILDREN, &usage);
    const qint64 peakMiB = usage.ru_maxrss / 1024;
    qInfo("Peak resident memory of the installer for a 512 MiB download: %lld MiB", peakMiB);
#if defined(__SANITIZE_ADDRESS__)
    // The download and its digest have been checked by now; only the memory limit is skipped.
    QSKIP("AddressSanitizer's shadow memory makes the resident size meaningless");
#else
    // A program that held the whole 512 MiB in memory would go far past this limit.
    QVERIFY2(peakMiB < 100, qPrintable(QString::number(peakMiB)));
#endif
}

void tst_LargeDownload::killedMidDownload()
{
    const qint64 size = 96ll << 20;
    publishLargeFile(size);
    // At 16 MiB a second, 96 MiB take about six seconds, which leaves time to see the 90 % mark
    // and kill the process before the download ends.
    server->setBytesPerSecond(16ll << 20);
    {
        InstallerProcess installer(TALVIX_INSTALLER_PATH, *profile);
        QVERIFY(installer.start({ "--hide" }));
        // Killed at about 90 %.
        QVERIFY(
            QTest::qWaitFor([&] { return receivedBytes(installer.log()) > size * 9 / 10; }, 60000));
        // The old file stays in place while the new one arrives.
        QFile during(dataDirectory + filePath);
        QVERIFY(during.open(QIODevice::ReadOnly));
        QCOMPARE(during.readAll(), oldContent);
        installer.kill();
    }
    QFile old(dataDirectory + filePath);
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), oldContent);

    server->setBytesPerSecond(0);
    // The server's count goes on from the first run, so the second run's share is the difference.
    const qint64 sentBefore = server->bodyBytesSent(QString("/release") + filePath);
    InstallerProcess again(TALVIX_INSTALLER_PATH, *profile);
    QVERIFY(again.start({ "--hide" }));
    QVERIFY(again.waitForExit(120000));
    QVERIFY(again.exitedWith(0));
    QCOMPARE(installedDigest(), expectedDigest);
    // The second run goes on from the bytes the first one kept.
    const qint64 sentAgain = server->bodyBytesSent(QString("/release") + filePath) - sentBefore;
    qInfo("the second run fetched %lld of %lld bytes", sentAgain, size);
    // About 10 % was outstanding at the kill. The limit of 15 %, here 15099494 bytes, leaves room
    // for bytes that were received but not kept, while starting over would send the full size.
    QVERIFY2(sentAgain <= size * 15 / 100, qPrintable(QString::number(sentAgain)));
    // Only the release and the installer's own copy; no unfinished download of either run.
    QCOMPARE(filesInDataDirectory(), (QStringList { "Talvix.exe", "talvix-1.0.0/content.pak" }));
}

QTEST_GUILESS_MAIN(tst_LargeDownload)
#include "tst_largedownload.moc"
