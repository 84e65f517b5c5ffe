/*
 * Each test stages a download as an open file, lets installFile() move it over
 * talvix-1.5/Talvix.exe inside a fresh temporary folder, and checks the result, the bytes on
 * either side and the trash. init() builds the folders, stage() fills staged and verified, and
 * install() hands both on, so the order is fixed: whatever a test does to disturb the download or
 * the target has to come before install(). emptyTrash() stands apart and fills the trash folder by
 * hand.
 */
#include "common/statefolder.h"
#include "platform/platform.h"

#include <cstdio>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>

// Moving a verified download over the installed file, on Linux: rename(2)
// of the file held open since it was verified, only while it is still that
// file. The Windows way (moved by its handle, a running program set aside)
// runs under Wine in tests/win32.
class tst_ReplaceFile : public QObject {
    Q_OBJECT

private slots:
    void init();
    void replacesTarget();
    void createsMissingTarget();
    void replacesRunningProgram();
    void refusedWhenChanged_data();
    void refusedWhenChanged();
    void refusedForFolderAtTarget();
    void refusedAcrossVolumes();
    void emptyTrash();

private:
    QString write(const QString &path, const QByteArray &bytes);
    QByteArray read(const QString &path);
    QStringList trashEntries() const;
    // Writes bytes to the staging folder's "new", held open in staged, and
    // takes the stamp that a check would verify.
    bool stage(const QByteArray &bytes);
    platform::InstallResult install();

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<StateFolder> state;
    OwnFolder staging;
    QFile staged;
    platform::FileStamp verified;
    platform::FileStamp installed;
    QString target;
};

// Makes the parent folders first, and returns an empty string on failure so that a caller can test
// the returned path with isEmpty().
QString tst_ReplaceFile::write(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return {};
    return path;
}

// A file that cannot be opened reads the same as an empty one, so compare the result with
// non-empty text.
QByteArray tst_ReplaceFile::read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList tst_ReplaceFile::trashEntries() const
{
    // Hidden brings in names with a leading dot and System brings in links whose target is gone;
    // without them, leftovers of those kinds would go unnoticed.
    return QDir(state->trashPath())
        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

bool tst_ReplaceFile::stage(const QByteArray &bytes)
{
    if (!staging.openFile(staged, "new", platform::FileAccess::Create)
        || staged.write(bytes) != bytes.size())
        return false;
    verified = platform::fileStamp(staged);
    return verified.valid;
}

platform::InstallResult tst_ReplaceFile::install()
{
    const OwnFolder targetFolder
        = OwnFolder::open(dir->path(), "talvix-1.5", OwnFolder::Missing::Fail);
    // What openTrash() returns lives until this whole expression ends, so its handle stays usable
    // during the move.
    return platform::installFile(staged, staging.handle(), "new", verified, targetFolder.handle(),
        "Talvix.exe", state->openTrash().handle(), &installed);
}

void tst_ReplaceFile::init()
{
    // Replacing the old QTemporaryDir deletes its tree; state, staging and staged still belong to
    // that tree until the lines below renew them.
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    state = std::make_unique<StateFolder>(dir->path());
    QVERIFY(state->create());
    staging = state->openStaging();
    QVERIFY(staging.isValid());
    // The test before may have left it open, and stage() needs a closed QFile to open again.
    staged.close();
    target = dir->filePath("talvix-1.5/Talvix.exe");
    QVERIFY(QDir().mkpath(QFileInfo(target).path()));
}

void tst_ReplaceFile::replacesTarget()
{
    QVERIFY(!write(target, "old program").isEmpty());
    QVERIFY(stage("new program, longer"));

    QCOMPARE(install(), platform::InstallResult::Installed);
    QCOMPARE(read(target), "new program, longer");
    QVERIFY(!QFile::exists(state->stagingPath() + "/new"));
    // The staged file itself moved: same identity, nothing copied; the
    // stamp given back is the installed file's.
    QCOMPARE(platform::fileStamp(target).fileId, verified.fileId);
    QCOMPARE(installed, platform::fileStamp(target));
    QCOMPARE(trashEntries(), QStringList());
}

void tst_ReplaceFile::createsMissingTarget()
{
    QVERIFY(stage("new program"));
    QCOMPARE(install(), platform::InstallResult::Installed);
    QCOMPARE(read(target), "new program");
    QVERIFY(!QFile::exists(state->stagingPath() + "/new"));
}

void tst_ReplaceFile::replacesRunningProgram()
{
    // A real program is needed: Linux refuses to write into one that is running, whereas a rename
    // leaves the old file alive for its process.
    QVERIFY(QFile::copy("/bin/sleep", target));
    platform::makeExecutable(target);
    QProcess running;
    running.start(target, { "60" });
    QVERIFY(running.waitForStarted());

    QVERIFY(stage("new program"));
    QCOMPARE(install(), platform::InstallResult::Installed);
    QCOMPARE(read(target), "new program");
    QCOMPARE(running.state(), QProcess::Running);
    QCOMPARE(trashEntries(), QStringList());
    running.kill();
    QVERIFY(running.waitForFinished());
}

// What another program may do to a verified download before it is moved in.
void tst_ReplaceFile::refusedWhenChanged_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("another file renamed over its name") << "swapped";
    QTest::newRow("its bytes written, size kept") << "written";
    QTest::newRow("its name removed") << "removed";
}

void tst_ReplaceFile::refusedWhenChanged()
{
    QFETCH(QString, change);
    QVERIFY(!write(target, "old program").isEmpty());
    QVERIFY(stage("new program"));
    const QString name = state->stagingPath() + "/new";
    if (change == "swapped") {
        // "bad program" and "new program" are both 11 bytes, so the size cannot give the swap
        // away.
        const QString other = write(state->stagingPath() + "/other", "bad program");
        // std::rename() replaces an existing name, which QFile::rename() refuses to do.
        QVERIFY(
            std::rename(QFile::encodeName(other).constData(), QFile::encodeName(name).constData())
            == 0);
    } else if (change == "written") {
        // ReadWrite keeps the old content, where WriteOnly would truncate it: "bad" lands on "new"
        // and the size stays 11. The file closes at the end of this block, so its buffered bytes
        // are out before install() runs.
        QFile other(name);
        QVERIFY(other.open(QIODevice::ReadWrite));
        QCOMPARE(other.write("bad"), 3);
    } else {
        QVERIFY(QFile::remove(name));
    }

    QCOMPARE(install(), platform::InstallResult::Changed);
    QCOMPARE(read(target), "old program");
    QCOMPARE(trashEntries(), QStringList());
}

void tst_ReplaceFile::refusedForFolderAtTarget()
{
    // Makes the target a folder with a file in it; rename(2) does not put a file over a folder.
    QVERIFY(!write(target + "/inside", "kept").isEmpty());
    QVERIFY(stage("new program"));
    QCOMPARE(install(), platform::InstallResult::Failed);
    QCOMPARE(read(target + "/inside"), "kept");
    QCOMPARE(read(state->stagingPath() + "/new"), "new program");
    QCOMPARE(trashEntries(), QStringList());
}

void tst_ReplaceFile::refusedAcrossVolumes()
{
    QTemporaryDir shm("/dev/shm/talvix-test-XXXXXX");
    // rename(2) cannot cross file systems, so with both folders on one device there would be
    // nothing to test.
    if (!shm.isValid() || QStorageInfo(shm.path()).device() == QStorageInfo(dir->path()).device())
        QSKIP("No second file system at /dev/shm");
    QVERIFY(!write(target, "old program").isEmpty());
    // Only the staging side moves to the other file system; init() opens the usual one again for
    // the next test.
    staging = OwnFolder::open(shm.path(), QString(), OwnFolder::Missing::Fail);
    QVERIFY(stage("new program"));
    QCOMPARE(install(), platform::InstallResult::Failed);
    QCOMPARE(read(target), "old program");
    QCOMPARE(read(shm.filePath("new")), "new program");
}

void tst_ReplaceFile::emptyTrash()
{
    const QString outside = write(dir->filePath("outside/keep"), "not ours");
    QVERIFY(!write(state->trashPath() + "/Talvix.exe.1-2-0", "old program").isEmpty());
    QVERIFY(!write(state->trashPath() + "/.hidden", "old").isEmpty());
    QVERIFY(QFile::link(outside, state->trashPath() + "/link"));
    QVERIFY(QFile::link(dir->filePath("nowhere"), state->trashPath() + "/dangling"));
    // Only files are ever set aside; a folder there goes too, without
    // following the link inside it.
    QVERIFY(!write(state->trashPath() + "/folder/file", "old").isEmpty());
    QVERIFY(QFile::link(dir->filePath("outside"), state->trashPath() + "/folder/link"));

    // Counts top-level entries: Talvix.exe.1-2-0, .hidden, link, dangling and folder make 5, and
    // the two entries inside folder add nothing.
    QCOMPARE(state->emptyTrash(), 5);
    QCOMPARE(trashEntries(), QStringList());
    QCOMPARE(read(outside), "not ours");
    QCOMPARE(state->emptyTrash(), 0);
}

QTEST_GUILESS_MAIN(tst_ReplaceFile)
#include "tst_replacefile.moc"
