#include "common/fixedtexts.h"
#include "common/statefolder.h"
#include "httpstestserver.h"
#include "isolatedprofile.h"
#include "releasefixture.h"
#include "testbytes.h"
#include "platform/platform.h"
#include "updater/release/sha256.h"
#include "updater/state/chunklists.h"
#include "updater/transfer/chunkindex.h"
#include "updater/transfer/deltatransfer.h"
#include "updater/updater.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

// Only what is missing crosses the network: a large file that changed is put
// together from the chunks of the installed copy and ranges of the new one,
// and an interrupted download goes on where it stopped. Whatever the server
// or its index do, the installed file is the old one or the verified new one.
class tst_PartialDownloads : public QObject {
    Q_OBJECT

public:
    enum class Index { Listed, None, OtherBytes, OfTheOldFile };
    Q_ENUM(Index)
    // What happens to an installed file or its kept chunk list before the update.
    enum class Alteration { None, FileRewritten, ListCutOff, ListDamaged, ListLies };
    Q_ENUM(Alteration)

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void changedParts_data();
    void changedParts();
    void scatteredChangesFetchedAtOnce();
    void nearRangesMerged_data();
    void nearRangesMerged();
    void keptChunkList_data();
    void keptChunkList();
    void resume_data();
    void resume();
    void keptPartsOfOtherReleasesGo();
    void resumeNeedsRoomOnlyForTheRest();

private:
    void publish(const QString &relativePath, const QByteArray &content, Index index,
        const QByteArray &oldContent = QByteArray());
    void install(const QString &relativePath, const QByteArray &content);
    QByteArray installed(const QString &relativePath) const;
    void runCheck();
    void cutOffHalfway(const QString &relativePath, const QByteArray &content);
    QStringList stagingFiles() const;

    std::unique_ptr<IsolatedProfile> profile;
    std::unique_ptr<HttpsTestServer> server;
    std::unique_ptr<Updater> updater;
    QTemporaryDir scratch;
    QString dataDirectory;
    bool completed = false;
    QStringList statuses;
    QList<int> installPercentages; // shown once a file is being installed
    int percentBeforeWriting = 0; // the most shown before the file is written
};

namespace {

constexpr qint64 mebibyte = 1 << 20;

QString digest(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

} // namespace

void tst_PartialDownloads::initTestCase()
{
    HttpsTestServer::trustTestCa();
}

void tst_PartialDownloads::init()
{
    profile = std::make_unique<IsolatedProfile>();
    profile->applyToCurrentProcess();
    dataDirectory = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    server = std::make_unique<HttpsTestServer>();
    QVERIFY(server->listen());
    completed = false;
    statuses.clear();
}

void tst_PartialDownloads::cleanup()
{
    updater.reset();
    server.reset();
    profile.reset();
}

// The schema lists the file with its size and, unless told otherwise, the
// digest of its chunk index, which the server holds where installers look.
void tst_PartialDownloads::publish(const QString &relativePath, const QByteArray &content,
    Index index, const QByteArray &oldContent)
{
    ReleaseFixture fixture(2);
    fixture.add(relativePath, content).listSizes();
    if (index != Index::None)
        fixture.indexFilesFrom(0);
    // An index that lies: every chunk of the new file is one the old copy has.
    if (index == Index::OfTheOldFile)
        fixture.indexAs(relativePath, oldContent);
    if (index == Index::OtherBytes)
        fixture.listIndexDigest(relativePath, digest("other bytes"));
    fixture.publishOn(*server);
}

void tst_PartialDownloads::install(const QString &relativePath, const QByteArray &content)
{
    const QString path = dataDirectory + relativePath;
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QByteArray tst_PartialDownloads::installed(const QString &relativePath) const
{
    QFile file(dataDirectory + relativePath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void tst_PartialDownloads::runCheck()
{
    completed = false;
    updater = std::make_unique<Updater>();
    connect(
        updater.get(), &Updater::synchronizeUpdatesCompleted, this, [this] { completed = true; });
    connect(updater.get(), &Updater::synchronizeUpdatesProgress, this,
        [this](const QString &status) { statuses << status; });
    installPercentages.clear();
    percentBeforeWriting = 0;
    connect(updater.get(), &Updater::synchronizeDownloadAndInstallPercentage, this,
        [this](int percent) {
            const QString installing = QString(fixed::status::installingFile).arg("game.pak");
            if (!statuses.contains(installing))
                return;
            installPercentages << percent;
            if (!statuses.contains(QString(fixed::status::writingFile).arg("game.pak")))
                percentBeforeWriting = qMax(percentBeforeWriting, percent);
        });
    updater->setSchemaUrl(server->baseUrl() + "/schema.json");
    updater->setType(2);
    updater->synchronize(false);
}

// The first attempt is cut off halfway; its bytes stay for the next one.
void tst_PartialDownloads::cutOffHalfway(const QString &relativePath, const QByteArray &content)
{
    publish(relativePath, content, Index::None);
    server->setFault("/release" + relativePath, HttpsTestServer::Fault::CloseMidBody);
    runCheck();
    QTRY_VERIFY_WITH_TIMEOUT(statuses.contains(fixed::status::connectionIssue), 30000);
    updater.reset();
}

QStringList tst_PartialDownloads::stagingFiles() const
{
    return QDir(StateFolder(dataDirectory).stagingPath()).entryList(QDir::Files | QDir::Hidden);
}

void tst_PartialDownloads::changedParts_data()
{
    QTest::addColumn<QString>("oldPath");
    QTest::addColumn<int>(
        "change"); // 0: a mebibyte changed in the middle; 1: inserted at the start
    QTest::addColumn<Index>("index");
    QTest::addColumn<HttpsTestServer::Fault>("fault");
    QTest::addColumn<bool>("pieced"); // only the changed parts cross the network
    // The new file keeps a chunk list for its next update: whenever the
    // release's index matched its digest, pieced or downloaded whole.
    QTest::addColumn<bool>("listKept");

    const QString same = "/talvix-2.0.0/game.pak";
    const auto none = HttpsTestServer::Fault::None;
    QTest::newRow("changed in the middle") << same << 0 << Index::Listed << none << true << true;
    QTest::newRow("inserted at the start") << same << 1 << Index::Listed << none << true << true;
    QTest::newRow("older copy in the previous version folder")
        << QString("/talvix-1.0.0/game.pak") << 0 << Index::Listed << none << true << true;
    QTest::newRow("no index listed") << same << 0 << Index::None << none << false << false;
    QTest::newRow("index of other bytes than listed")
        << same << 0 << Index::OtherBytes << none << false << false;
    QTest::newRow("index that describes the old file")
        << same << 0 << Index::OfTheOldFile << none << false << true;
    QTest::newRow("server without ranges")
        << same << 0 << Index::Listed << HttpsTestServer::Fault::IgnoreRange << false << true;
}

void tst_PartialDownloads::changedParts()
{
    QFETCH(QString, oldPath);
    QFETCH(int, change);
    QFETCH(Index, index);
    QFETCH(HttpsTestServer::Fault, fault);
    QFETCH(bool, pieced);
    QFETCH(bool, listKept);

    const QByteArray old = testbytes::random(32 * mebibyte, 1);
    QByteArray updated = old;
    if (change == 0)
        updated.replace(16 * mebibyte, mebibyte, testbytes::random(mebibyte, 2));
    else
        updated.prepend(testbytes::random(mebibyte, 3));
    const QString path = "/talvix-2.0.0/game.pak";
    install(oldPath, old);
    publish(path, updated, index, old);
    server->setFault("/release" + path, fault);
    runCheck();
    QTRY_VERIFY_WITH_TIMEOUT(completed, 60000);

    QCOMPARE(installed(path) == updated, true);
    const qint64 sent = server->bodyBytesSent("/release" + path);
    qInfo("%lld KiB of the file crossed the network", sent / 1024);
    if (pieced)
        QVERIFY2(sent <= 2 * mebibyte, qPrintable(QString::number(sent)));
    else
        QVERIFY2(sent >= updated.size(), qPrintable(QString::number(sent)));
    // The bar tells the truth through ranges and assembly: it starts near its
    // beginning (few bytes cross the network), only moves forward and is full
    // once the file is put together and hashed, before it is written. A
    // delta that gives up starts it again for the whole download.
    QStringList shown;
    for (const int percent : std::as_const(installPercentages))
        shown << QString::number(percent);
    QVERIFY2(!installPercentages.isEmpty() && installPercentages.first() < 10
            && (!pieced || std::is_sorted(installPercentages.cbegin(), installPercentages.cend()))
            && percentBeforeWriting == 100,
        qPrintable(shown.join(' ')));
    // The index is fetched once, even when the delta gave up.
    QCOMPARE(server->requestCount("/release" + ChunkIndex::relativePath(digest(updated))),
        index == Index::None ? 0 : 1);
    const ChunkLists lists { StateFolder(dataDirectory) };
    QCOMPARE(lists.load(path, platform::fileStamp(dataDirectory + path)).has_value(), listKept);
    QCOMPARE(stagingFiles(), QStringList());
}

void tst_PartialDownloads::keptChunkList_data()
{
    QTest::addColumn<Alteration>("alteration");
    QTest::addColumn<bool>("listUsed"); // the old copy is not read to find its chunks
    QTest::addColumn<bool>("pieced"); // only the changed parts cross the network

    QTest::newRow("kept list") << Alteration::None << true << true;
    QTest::newRow("file rewritten since") << Alteration::FileRewritten << false << true;
    QTest::newRow("list cut off") << Alteration::ListCutOff << false << true;
    QTest::newRow("list damaged") << Alteration::ListDamaged << false << true;
    QTest::newRow("list that lies, with the file's stamp")
        << Alteration::ListLies << true << false;
}

// A large file installed whole keeps its chunk list, and its update reads
// of the old copy only the parts it reuses. A list that no longer fits the
// file is not used; one that lies costs a whole download, never a wrong file.
void tst_PartialDownloads::keptChunkList()
{
    QFETCH(Alteration, alteration);
    QFETCH(bool, listUsed);
    QFETCH(bool, pieced);

    const QByteArray old = testbytes::random(32 * mebibyte, 1);
    QByteArray updated = old;
    updated.replace(16 * mebibyte, mebibyte, testbytes::random(mebibyte, 2));
    const QString oldPath = "/talvix-1.0.0/game.pak";
    const QString path = "/talvix-2.0.0/game.pak";
    publish(oldPath, old, Index::Listed);
    runCheck();
    QTRY_VERIFY_WITH_TIMEOUT(completed, 60000);
    QCOMPARE(installed(oldPath) == old, true);
    const ChunkLists lists { StateFolder(dataDirectory) };
    const platform::FileStamp stamp = platform::fileStamp(dataDirectory + oldPath);
    QVERIFY(lists.load(oldPath, stamp).has_value());

    const QDir listFolder(StateFolder(dataDirectory).filePath("chunk-lists"));
    const QString listFile = listFolder.filePath(listFolder.entryList(QDir::Files).value(0));
    QFile list(listFile);
    switch (alteration) {
    case Alteration::None:
        break;
    case Alteration::FileRewritten: {
        // Its first mebibyte other bytes: the list's chunks there are no longer its own.
        QByteArray rewritten = old;
        rewritten.replace(0, mebibyte, testbytes::random(mebibyte, 3));
        install(oldPath, rewritten);
        break;
    }
    case Alteration::ListCutOff:
        QVERIFY(list.resize(list.size() - 1));
        break;
    case Alteration::ListDamaged: {
        QVERIFY(list.open(QIODevice::ReadWrite));
        QVERIFY(list.seek(list.size() / 2));
        const char byte = list.peek(1).at(0);
        QVERIFY(list.putChar(char(byte ^ 0x01)));
        list.close();
        break;
    }
    case Alteration::ListLies: {
        // The new file's chunks claimed for the old copy, under its own stamp.
        const QString scratchFile = scratch.filePath("updated");
        QFile copy(scratchFile);
        QVERIFY(copy.open(QIODevice::WriteOnly));
        copy.write(updated);
        copy.close();
        bool ok = false;
        const ChunkIndex lie = ChunkIndex::ofFile(scratchFile, &ok);
        QVERIFY(ok);
        QVERIFY(lists.save(oldPath, stamp, lie));
        break;
    }
    }

    publish(path, updated, Index::Listed);
    const qint64 readBefore = testbytes::readByThisProcess();
    runCheck();
    QTRY_VERIFY_WITH_TIMEOUT(completed, 60000);
    qint64 read = testbytes::readByThisProcess() - readBefore;

    QCOMPARE(installed(path) == updated, true);
    const qint64 sent = server->bodyBytesSent("/release" + path);
    qInfo("%lld KiB of the file crossed the network, %lld KiB read", sent / 1024, read / 1024);
    if (pieced)
        QVERIFY2(sent <= 4 * mebibyte, qPrintable(QString::number(sent)));
    else
        QVERIFY2(sent >= updated.size(), qPrintable(QString::number(sent)));
    // Less what came over the network, the reused bytes are read to be
    // copied and to be hashed; reading the whole old copy to find its chunks
    // adds its size again.
    read -= sent;
    if (listUsed)
        QVERIFY2(read < 5 * updated.size() / 2, qPrintable(QString::number(read)));
    else
        QVERIFY2(read > 5 * updated.size() / 2, qPrintable(QString::number(read)));
    // The new file keeps the release's list, pieced or downloaded whole; the
    // old copy, no longer listed, keeps none.
    QVERIFY(lists.load(path, platform::fileStamp(dataDirectory + path)).has_value());
    QCOMPARE(listFolder.entryList(QDir::Files).size(), 1);
    QCOMPARE(stagingFiles(), QStringList());
}

void tst_PartialDownloads::resume_data()
{
    QTest::addColumn<HttpsTestServer::Fault>("secondFault");
    QTest::addColumn<bool>("fileChangesOnServer");
    QTest::addColumn<bool>("resumes");

    QTest::newRow("goes on where it stopped") << HttpsTestServer::Fault::None << false << true;
    QTest::newRow("a 200 instead of 206 starts over")
        << HttpsTestServer::Fault::IgnoreRange << false << false;
    QTest::newRow("the server's file changed: starts over")
        << HttpsTestServer::Fault::None << true << false;
    QTest::newRow("a 416 starts over at once")
        << HttpsTestServer::Fault::RefuseRange << false << false;
}

void tst_PartialDownloads::resume()
{
    QFETCH(HttpsTestServer::Fault, secondFault);
    QFETCH(bool, fileChangesOnServer);
    QFETCH(bool, resumes);

    const QByteArray content = testbytes::random(8 * mebibyte, 4);
    const QString path = "/talvix-1.0.0/game.pak";
    cutOffHalfway(path, content);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(stagingFiles().size(), 2); // the bytes and what names their version
    const qint64 firstAttempt = server->bodyBytesSent("/release" + path);

    server->setFault("/release" + path, secondFault);
    if (fileChangesOnServer)
        server->setETag("/release" + path, "\"another version\"");
    statuses.clear();
    runCheck();
    QTRY_VERIFY_WITH_TIMEOUT(completed, 60000);
    QCOMPARE(installed(path) == content, true);
    QVERIFY(!statuses.contains("Connection issue detected ..."));
    QList<HttpsTestServer::RequestRecord> secondAttempt;
    for (const HttpsTestServer::RequestRecord &record : server->requestRecords()) {
        if (record.path == "/release" + path)
            secondAttempt.append(record);
    }
    secondAttempt.removeFirst();
    // Asked for the rest of what the first attempt kept (the last bytes sent
    // may not have arrived), and only while the server's file is unchanged.
    const QByteArray range = secondAttempt.first().headers.value("range");
    QVERIFY2(range.startsWith("bytes=") && range.endsWith('-'), range.constData());
    const qint64 kept = range.mid(6, range.size() - 7).toLongLong();
    QVERIFY2(kept > 0 && kept <= firstAttempt, range.constData());
    QVERIFY(!secondAttempt.first().headers.value("if-range").isEmpty());
    // A range the server refuses is followed by the whole file, once.
    QCOMPARE(secondAttempt.size(), secondFault == HttpsTestServer::Fault::RefuseRange ? 2 : 1);
    qint64 received = 0;
    for (const HttpsTestServer::RequestRecord &record : secondAttempt)
        received += record.status / 100 == 2 ? record.bodyBytesSent : 0;
    QCOMPARE(received, resumes ? content.size() - kept : content.size());
    // The bar starts from the bytes kept.
    QVERIFY(!installPercentages.isEmpty());
    if (resumes)
        QVERIFY2(installPercentages.first() >= kept * 100 / content.size() - 1,
            qPrintable(QString("%1 % shown, %2 of %3 bytes kept")
                           .arg(installPercentages.first())
                           .arg(kept)
                           .arg(content.size())));
    QCOMPARE(stagingFiles(), QStringList());
}

void tst_PartialDownloads::keptPartsOfOtherReleasesGo()
{
    const QByteArray content = "the current release";
    publish("/talvix-1.0.0/game.pak", content, Index::None);
    const StateFolder state(dataDirectory);
    QVERIFY(state.create());
    const QString stale = digest("a release no longer listed");
    for (const QString &name : { stale + ".part", stale + ".resume", QString("unknown.tmp") }) {
        QFile file(state.stagingPath() + '/' + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // A link in the staging folder goes as a link: what it points to is not ours.
    QTemporaryDir elsewhere;
    QFile own(elsewhere.filePath("keep.txt"));
    QVERIFY(own.open(QIODevice::WriteOnly));
    own.close();
    QVERIFY(QFile::link(elsewhere.path(), state.stagingPath() + '/' + stale + ".part.link"));
    runCheck();
    QTRY_VERIFY_WITH_TIMEOUT(completed, 30000);
    QCOMPARE(stagingFiles(), QStringList());
    QVERIFY(!QFileInfo(state.stagingPath() + '/' + stale + ".part.link").isSymLink());
    QVERIFY(QFileInfo::exists(elsewhere.filePath("keep.txt")));
    QCOMPARE(installed("/talvix-1.0.0/game.pak"), content);
}

// The free space a download asks for is what it still misses: one that holds
// half its file on a nearly full volume goes on.
void tst_PartialDownloads::resumeNeedsRoomOnlyForTheRest()
{
    QVERIFY(QDir().mkpath(dataDirectory));
    if (QProcess::execute("mount", { "-t", "tmpfs", "-o", "size=32m", "tmpfs", dataDirectory })
        != 0)
        QSKIP("mounting a tmpfs needs root (CAP_SYS_ADMIN); the small volume is not shown");
    const auto unmount = qScopeGuard([this] {
        updater.reset();
        QProcess::execute("umount", { dataDirectory });
    });
    const QByteArray content = testbytes::random(8 * mebibyte, 5);
    const QString path = "/talvix-1.0.0/game.pak";
    cutOffHalfway(path, content);
    if (QTest::currentTestFailed())
        return;
    const QStringList parts = stagingFiles().filter(".part");
    QCOMPARE(parts.size(), 1);
    const qint64 kept
        = QFileInfo(StateFolder(dataDirectory).stagingPath() + '/' + parts.first()).size();
    QVERIFY2(kept > 2 * mebibyte, qPrintable(QString::number(kept)));

    // Room for the rest and a mebibyte more, not for the whole file.
    const QStorageInfo volume(dataDirectory);
    const qint64 size = volume.bytesTotal() - volume.bytesFree() + content.size() - kept + mebibyte;
    QCOMPARE(QProcess::execute("mount",
                 { "-o", QString("remount,size=%1k").arg(size / 1024 + 1), dataDirectory }),
        0);
    QVERIFY(QStorageInfo(dataDirectory).bytesAvailable() < content.size());
    server->setFault("/release" + path, HttpsTestServer::Fault::None);
    runCheck();
    QTRY_VERIFY_WITH_TIMEOUT(completed, 30000);
    QCOMPARE(installed(path) == content, true);
}

void tst_PartialDownloads::scatteredChangesFetchedAtOnce()
{
    const QByteArray old = testbytes::random(32 * mebibyte, 4);
    QByteArray updated = old;
    // Far apart: each its own range, none merged with another.
    constexpr int edits = 16;
    for (int i = 0; i < edits; ++i)
        updated.replace(i * 2 * mebibyte + mebibyte, 4096, testbytes::random(4096, 10 + i));
    const QString path = "/talvix-2.0.0/game.pak";
    install(path, old);
    publish(path, updated, Index::Listed);
    // Slow enough for requests to overlap if they are sent together.
    server->setBytesPerSecond(512 * 1024);
    runCheck();
    QTRY_VERIFY_WITH_TIMEOUT(completed, 60000);

    QCOMPARE(installed(path) == updated, true);
    QCOMPARE(server->requestCount("/release" + path), edits);
    QVERIFY2(server->mostRequestsAtOnce() > 4,
        qPrintable(QString::number(server->mostRequestsAtOnce())));
    QVERIFY2(server->bodyBytesSent("/release" + path) <= edits * 512 * 1024,
        qPrintable(QString::number(server->bodyBytesSent("/release" + path))));
}

void tst_PartialDownloads::nearRangesMerged_data()
{
    using Ranges = QList<std::pair<qint64, qint64>>;
    QTest::addColumn<Ranges>("ranges");
    QTest::addColumn<Ranges>("requests");
    QTest::newRow("none") << Ranges {} << Ranges {};
    QTest::newRow("gap below the limit")
        << Ranges { { 0, 10 }, { 1009, 5 } } << Ranges { { 0, 1014 } };
    QTest::newRow("gap of the limit")
        << Ranges { { 0, 10 }, { 1010, 5 } } << Ranges { { 0, 10 }, { 1010, 5 } };
    QTest::newRow("a run of near ones, then a far one") << Ranges { { 100, 50 }, { 200, 50 },
        { 300, 50 }, { 5000, 1 } } << Ranges { { 100, 250 }, { 5000, 1 } };
}

void tst_PartialDownloads::nearRangesMerged()
{
    using Ranges = QList<std::pair<qint64, qint64>>;
    QFETCH(Ranges, ranges);
    QFETCH(Ranges, requests);
    QList<DeltaTransfer::Range> planned;
    for (const auto &[offset, length] : ranges)
        planned.append({ offset, length });
    Ranges sent;
    for (const DeltaTransfer::Range &range : DeltaTransfer::requests(planned, 1000))
        sent.append({ range.offset, range.length });
    QCOMPARE(sent, requests);
}

QTEST_GUILESS_MAIN(tst_PartialDownloads)
#include "tst_partialdownloads.moc"
