#include "httpstestserver.h"
#include "installerprocess.h"
#include "isolatedprofile.h"
#include "releasefixture.h"
#include "updater/release/sha256.h"
#include "updater/transfer/chunkindex.h"
#include "windows/registration.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

// The program's own folder, and the folders it installs into, as input from
// outside: links, FIFOs and entries of the wrong kind planted where it keeps
// its state, a verified download swapped before its install, and the marker
// of an uninstall. The real program runs against a real HTTPS server in a
// throw-away profile (the uninstall's routines in this process); what is on
// the disk afterwards tells, and nothing may wait for ever.
class tst_StateFolder : public QObject {
    Q_OBJECT

public:
    enum class Plant { LinkToFile, LinkToFolder, Fifo, WrongKind };
    Q_ENUM(Plant)
    // Whole: files fetched whole, without listed sizes, so that their resume
    // notes are read. Delta: the data file pieced together from an installed
    // older copy; its plant is made when the chunk index is asked for, after
    // the start's sweep of the staging folder.
    enum class Release { Whole, Delta };
    Q_ENUM(Release)

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void plantedEntry_data();
    void plantedEntry();
    void changedBeforeItsInstall_data();
    void changedBeforeItsInstall();
    void uninstallMarker_data();
    void uninstallMarker();
    void dataFolderThatIsALinkGoesAsALink();
    void markerThatIsAFifoLetsTheRemovalEnd();

private:
    void publish(Release release, const QString &stalled = QString());
    void plant(const QString &path, Plant plant, bool folderBelongsThere) const;
    bool runUntilDone(InstallerProcess &installer);
    void checkVictims() const;
    QStringList stateTree() const;
    QStringList removalProcesses() const;
    static bool removalRunning(const QStringList &removal);
    QString dataFolder() const;
    QString statePath(const QString &relative) const;
    static QByteArray randomBytes(qint64 size, quint32 seed);
    // The bytes of a regular file; never opens a FIFO or follows a link at path.
    static QByteArray regularFile(const QString &path);
    static bool isRealFolder(const QString &path);

    static const QString client;
    static const QString data;
    static const QString first;
    std::unique_ptr<IsolatedProfile> profile;
    std::unique_ptr<HttpsTestServer> server;
    ReleaseFixture fixture;
    QString victimFile;
    QString victimFolder;
};

const QString tst_StateFolder::client = "/talvix-1.0.0/Talvix.exe";
const QString tst_StateFolder::data = "/talvix-1.0.0/data/content.pak";
const QString tst_StateFolder::first = "/talvix-1.0.0/data/a-first.pak";

QByteArray tst_StateFolder::randomBytes(qint64 size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char &byte : bytes)
        byte = char(generator.generate());
    return bytes;
}

QByteArray tst_StateFolder::regularFile(const QString &path)
{
    struct stat status;
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return "<no regular file>";
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool tst_StateFolder::isRealFolder(const QString &path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

QString tst_StateFolder::dataFolder() const
{
    return profile->dataHome() + "/Talvix";
}

QString tst_StateFolder::statePath(const QString &relative) const
{
    return dataFolder() + "/.talvix-installer/" + relative;
}

void tst_StateFolder::initTestCase()
{
    HttpsTestServer::trustTestCa();
}

void tst_StateFolder::init()
{
    profile = std::make_unique<IsolatedProfile>();
    QVERIFY(profile->isValid());
    server = std::make_unique<HttpsTestServer>();
    QVERIFY(server->listen());
    profile->setSchemaUrl(server->baseUrl() + "/schema.json");
    profile->setRetryInterval(100);
    fixture = ReleaseFixture();
    // What a planted link leads to: the player's own files elsewhere.
    victimFile = profile->path() + "/victim.txt";
    victimFolder = profile->path() + "/victim";
    QVERIFY(QDir().mkpath(victimFolder));
    for (const QString &path : { victimFile, victimFolder + "/keep.txt" }) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("the player's own\n");
    }
    QVERIFY(QFile::setPermissions(victimFolder,
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
            | QFile::ReadOther | QFile::ExeOther));
}

void tst_StateFolder::cleanup()
{
    // A removal still waiting (or reading a FIFO) would outlive the test.
    for (const QString &pid : removalProcesses())
        ::kill(pid_t(pid.toInt()), SIGKILL);
    server.reset();
    profile.reset();
}

// A client and a data file large enough that a FIFO's buffer cannot take it.
void tst_StateFolder::publish(Release release, const QString &stalled)
{
    const QByteArray content = randomBytes(256 << 10, 1);
    fixture.add(client, "client program").add(data, content);
    if (!stalled.isEmpty())
        fixture.add(stalled, randomBytes(64 << 10, 2));
    if (release == Release::Delta) {
        fixture.indexFilesFrom(64 << 10);
        QByteArray older = content;
        older.replace(100 << 10, 16 << 10, randomBytes(16 << 10, 3));
        QVERIFY(QDir().mkpath(QFileInfo(dataFolder() + data).path()));
        QFile installed(dataFolder() + data);
        QVERIFY(installed.open(QIODevice::WriteOnly));
        installed.write(older);
    }
    fixture.publishOn(*server);
    if (!stalled.isEmpty())
        server->setFault("/release" + stalled, HttpsTestServer::Fault::Stall);
}

void tst_StateFolder::plant(const QString &path, Plant plant, bool folderBelongsThere) const
{
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    const QByteArray encoded = QFile::encodeName(path);
    switch (plant) {
    case Plant::LinkToFile:
        QVERIFY(QFile::link(victimFile, path));
        break;
    case Plant::LinkToFolder:
        QVERIFY(QFile::link(victimFolder, path));
        break;
    case Plant::Fifo:
        QCOMPARE(::mkfifo(encoded.constData(), 0600), 0);
        break;
    case Plant::WrongKind: {
        // A file where a folder belongs, a folder with a file where a file does.
        const QString file = folderBelongsThere ? path : path + "/junk";
        QVERIFY(QDir().mkpath(QFileInfo(file).path()));
        QFile junk(file);
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write("junk");
        break;
    }
    }
}

// A run that ends by itself, complete; false when it waits for ever or
// retries without end.
bool tst_StateFolder::runUntilDone(InstallerProcess &installer)
{
    if (!installer.start({ "--hide" }))
        return false;
    const bool done = installer.waitForExit(20000) && installer.exitedWith(0);
    if (!done)
        qWarning("%s", installer.log().constData());
    return done;
}

void tst_StateFolder::checkVictims() const
{
    QCOMPARE(regularFile(victimFile), QByteArray("the player's own\n"));
    QCOMPARE(QDir(victimFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList { "keep.txt" });
    QCOMPARE(regularFile(victimFolder + "/keep.txt"), QByteArray("the player's own\n"));
    struct stat status;
    QCOMPARE(::lstat(QFile::encodeName(victimFolder).constData(), &status), 0);
    QCOMPARE(status.st_mode & 07777, mode_t(0755));
}

// Every entry of the state folder, seen without following links: a folder
// ends in '/', a link in '@', anything but a file or folder in '|'; the
// folder itself with its mode.
QStringList tst_StateFolder::stateTree() const
{
    const QString top = statePath(QString());
    struct stat status;
    if (::lstat(QFile::encodeName(top).constData(), &status) != 0 || !S_ISDIR(status.st_mode))
        return { "<no state folder>" };
    QStringList tree { QString::asprintf("./ %o", unsigned(status.st_mode & 07777)) };
    QStringList folders { QString() };
    while (!folders.isEmpty()) {
        const QString folder = folders.takeFirst();
        for (const QString &name :
            QDir(top + folder)
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            const QString relative = folder + name;
            ::lstat(QFile::encodeName(top + relative).constData(), &status);
            if (S_ISDIR(status.st_mode))
                folders << relative + '/';
            tree << relative
                    + (S_ISDIR(status.st_mode)        ? "/"
                            : S_ISLNK(status.st_mode) ? "@"
                            : S_ISREG(status.st_mode) ? ""
                                                      : "|");
        }
    }
    tree.sort();
    return tree;
}

void tst_StateFolder::plantedEntry_data()
{
    QTest::addColumn<QString>("path"); // in the data folder
    QTest::addColumn<Plant>("plant");
    QTest::addColumn<bool>("folderBelongsThere");
    QTest::addColumn<Release>("release");

    const QString digest = ReleaseFixture::digest(randomBytes(256 << 10, 1));
    const struct {
        const char *name;
        QString path;
        bool folder;
        Release release;
    } places[] = {
        { "state folder", ".talvix-installer", true, Release::Whole },
        { "staging", ".talvix-installer/staging", true, Release::Whole },
        { "trash", ".talvix-installer/trash", true, Release::Whole },
        { "install record", ".talvix-installer/install-record", false, Release::Whole },
        { "highest release", ".talvix-installer/highest-release", false, Release::Whole },
        { "log", ".talvix-installer/installer.log", false, Release::Whole },
        { "download", ".talvix-installer/staging/" + digest + ".part", false, Release::Whole },
        { "resume note", ".talvix-installer/staging/" + digest + ".resume", false, Release::Whole },
        { "assembly", ".talvix-installer/staging/" + digest + ".assembly", false, Release::Delta },
    };
    const struct {
        const char *name;
        Plant plant;
    } plants[] = {
        { "link to a file", Plant::LinkToFile },
        { "link to a folder", Plant::LinkToFolder },
        { "FIFO", Plant::Fifo },
        { "wrong kind", Plant::WrongKind },
    };
    for (const auto &place : places) {
        for (const auto &planted : plants) {
            QTest::addRow("%s: %s", place.name, planted.name)
                << place.path << planted.plant << place.folder << place.release;
        }
    }
    // A listed folder that is a link is never written through; a file or a
    // FIFO in its place is the player's and stays (tst_updater).
    QTest::newRow("version folder: link to a file")
        << "talvix-1.0.0" << Plant::LinkToFile << true << Release::Whole;
    QTest::newRow("version folder: link to a folder")
        << "talvix-1.0.0" << Plant::LinkToFolder << true << Release::Whole;
}

void tst_StateFolder::plantedEntry()
{
    QFETCH(QString, path);
    QFETCH(Plant, plant);
    QFETCH(bool, folderBelongsThere);
    QFETCH(Release, release);

    publish(release);
    const QString planted = dataFolder() + '/' + path;
    const QString index
        = "/release" + ChunkIndex::relativePath(fixture.digest(fixture.files()[data]));
    if (release == Release::Delta) {
        connect(server.get(), &HttpsTestServer::requestReceived, this, [&](const QString &url) {
            if (url == index)
                this->plant(planted, plant, folderBelongsThere);
        });
    } else {
        this->plant(planted, plant, folderBelongsThere);
    }
    InstallerProcess installer(TALVIX_INSTALLER_PATH, *profile);
    QVERIFY(runUntilDone(installer));

    QCOMPARE(regularFile(dataFolder() + client), QByteArray("client program"));
    QCOMPARE(regularFile(dataFolder() + data), fixture.files()[data]);
    checkVictims();
    // All that a finished run leaves, each as what it should be; a file put
    // together from chunks keeps its chunk list.
    QStringList left { "./ 700", "highest-release", "install-record", "installer.log", "staging/",
        "trash/" };
    if (release == Release::Delta) {
        left << "chunk-lists/"
             << "chunk-lists/" + QString::fromLatin1(Sha256::hash(data.toUtf8()).toHex());
        left.sort();
    }
    QCOMPARE(stateTree(), left);
    QVERIFY(!regularFile(statePath("installer.log")).isEmpty());
    if (folderBelongsThere)
        QVERIFY(isRealFolder(planted));
    if (release == Release::Delta)
        QCOMPARE(server->requestCount(index), 1);
}

void tst_StateFolder::changedBeforeItsInstall_data()
{
    QTest::addColumn<Release>("release");
    QTest::addColumn<bool>("folderLinked"); // else the staged file is swapped
    QTest::newRow("download swapped") << Release::Whole << false;
    QTest::newRow("assembly swapped") << Release::Delta << false;
    QTest::newRow("its folder became a link") << Release::Delta << true;
}

// The data file waits in the staging folder, verified, while the file
// before it in the release still downloads; meanwhile another program swaps
// the staged file for one of its own, or the folder it goes to for a link.
// It is installed only as it was verified, and never through a link, even
// into a folder the run has already put a file in.
void tst_StateFolder::changedBeforeItsInstall()
{
    QFETCH(Release, release);
    QFETCH(bool, folderLinked);

    const QString before = "/talvix-1.0.0/data/0-before.pak";
    fixture.add(before, randomBytes(4 << 10, 4));
    publish(release, first);
    const QByteArray content = fixture.files()[data];
    QByteArray other = content;
    for (char &byte : other)
        byte = char(~byte);
    // What the data file holds when the run after the failed one asks for
    // the schema, before it can change anything: never the swapped bytes.
    int schemaRequests = 0;
    QByteArray atNextRun;
    connect(server.get(), &HttpsTestServer::requestReceived, this, [&](const QString &url) {
        if (url == "/schema.json" && ++schemaRequests == 2)
            atNextRun = regularFile(dataFolder() + data);
    });
    InstallerProcess installer(TALVIX_INSTALLER_PATH, *profile);
    QVERIFY(installer.start({ "--hide" }));
    // All its bytes have arrived; it waits for its turn.
    const QString suffix = release == Release::Whole ? ".part" : ".assembly";
    const QString staged = statePath("staging/" + fixture.digest(content) + suffix);
    QTRY_VERIFY_WITH_TIMEOUT(regularFile(staged) == content, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(regularFile(dataFolder() + before), fixture.files()[before], 20000);
    const QString folder = QFileInfo(dataFolder() + data).path();
    const QByteArray older = regularFile(dataFolder() + data);
    if (folderLinked) {
        QVERIFY(QDir().rename(folder, folder + ".moved"));
        QVERIFY(QFile::link(victimFolder, folder));
    } else {
        const QString swapped = statePath("staging/swapped");
        QFile file(swapped);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(other), other.size());
        file.close();
        QCOMPARE(std::rename(
                     QFile::encodeName(swapped).constData(), QFile::encodeName(staged).constData()),
            0);
    }
    // The file before it fails; the data file's turn comes.
    server->setFault("/release" + first, HttpsTestServer::Fault::None);
    server->closeAllConnections();

    QVERIFY2(installer.waitForExit(20000) && installer.exitedWith(0), installer.log().constData());
    QCOMPARE(schemaRequests, 2);
    QVERIFY(atNextRun != other);
    QCOMPARE(regularFile(dataFolder() + data), content);
    QCOMPARE(regularFile(dataFolder() + first), fixture.files()[first]);
    checkVictims();
    QVERIFY(isRealFolder(QFileInfo(dataFolder() + data).path()));
    // What was moved away is left as it was: nothing lands where the path no longer leads.
    if (folderLinked)
        QCOMPARE(regularFile(folder + ".moved/" + QFileInfo(data).fileName()), older);
    // Not installed at its turn: fetched again.
    QVERIFY(server->requestCount("/release" + data) >= 2);
}

void tst_StateFolder::uninstallMarker_data()
{
    QTest::addColumn<Plant>("plant");
    QTest::newRow("link to a file") << Plant::LinkToFile;
    QTest::newRow("link to a folder") << Plant::LinkToFolder;
    QTest::newRow("wrong kind") << Plant::WrongKind;
}

void tst_StateFolder::uninstallMarker()
{
    QFETCH(Plant, plant);
    profile->applyToCurrentProcess();
    QVERIFY(QDir().mkpath(dataFolder() + "/talvix-1.0.0"));
    const QString marker = statePath("uninstalled");
    this->plant(marker, plant, false);

    // The lock is not there: the removal gives up once its wait is over.
    QVERIFY(scheduleFolderRemoval(profile->path() + "/no-lock"));
    QVERIFY(QRegularExpression("^[0-9a-f]{1,16}$")
                .match(QString::fromLatin1(regularFile(marker)))
                .hasMatch());
    checkVictims();
    cancelFolderRemoval();
    QCOMPARE(regularFile(marker), QByteArray("<no regular file>"));
    QVERIFY(!QFileInfo(marker).isSymLink());
}

void tst_StateFolder::dataFolderThatIsALinkGoesAsALink()
{
    profile->applyToCurrentProcess();
    QVERIFY(QDir().mkpath(profile->dataHome()));
    QVERIFY(QFile::link(victimFolder, dataFolder()));

    QVERIFY(scheduleFolderRemoval(profile->path() + "/no-lock"));
    QVERIFY(!QFileInfo(dataFolder()).isSymLink());
    QVERIFY(!QFileInfo::exists(dataFolder()));
    // Nothing was written into what it led to.
    checkVictims();
}

// A FIFO put where the marker was must not hold the removal, and with it the
// instance guard's lock, for ever.
void tst_StateFolder::markerThatIsAFifoLetsTheRemovalEnd()
{
    profile->applyToCurrentProcess();
    QVERIFY(QDir().mkpath(dataFolder() + "/talvix-1.0.0"));
    const QString lock = profile->runtimeDir() + "/instance.lock";
    QFile lockFile(lock);
    QVERIFY(lockFile.open(QIODevice::WriteOnly));
    lockFile.close();

    QVERIFY(scheduleFolderRemoval(lock));
    const QStringList removal = removalProcesses();
    QVERIFY(!removal.isEmpty());
    const QString marker = statePath("uninstalled");
    QVERIFY(QFile::remove(marker));
    QCOMPARE(::mkfifo(QFile::encodeName(marker).constData(), 0600), 0);

    QTRY_VERIFY_WITH_TIMEOUT(!removalRunning(removal), 20000);
    // Not the token: the folder stays.
    QVERIFY(isRealFolder(dataFolder() + "/talvix-1.0.0"));
}

// The delayed removal is a detached process whose arguments name the data
// folder (the reader of the marker too).
QStringList tst_StateFolder::removalProcesses() const
{
    const QByteArray folder = QFile::encodeName(dataFolder());
    QStringList found;
    for (const QString &pid : QDir("/proc").entryList(QDir::Dirs)) {
        QFile file("/proc/" + pid + "/cmdline");
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> arguments = file.readAll().split('\0');
        if (std::any_of(arguments.cbegin(), arguments.cend(),
                [&](const QByteArray &argument) { return argument.startsWith(folder); })) {
            found << pid;
        }
    }
    return found;
}

// Ended, or ended and not yet reaped by whoever adopted it.
bool tst_StateFolder::removalRunning(const QStringList &removal)
{
    return std::any_of(removal.cbegin(), removal.cend(), [](const QString &pid) {
        QFile file("/proc/" + pid + "/stat");
        const QByteArray stat = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        const int state = int(stat.lastIndexOf(')')) + 2;
        return state > 1 && state < stat.size() && stat.at(state) != 'Z';
    });
}

QTEST_GUILESS_MAIN(tst_StateFolder)
#include "tst_statefolder.moc"
