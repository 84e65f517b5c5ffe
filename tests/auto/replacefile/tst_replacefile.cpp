#include "common/statefolder.h"
#include "platform/platform.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>

// Moving a finished download over the installed file, on Linux: rename(2).
// The Windows way (setting a running program aside) runs under Wine in
// tests/win32.
class tst_ReplaceFile : public QObject {
    Q_OBJECT

private slots:
    void init();
    void replacesTarget();
    void createsMissingTarget();
    void replacesRunningProgram();
    void refusedWithoutSource();
    void refusedForFolderAtTarget();
    void refusedAcrossVolumes();
    void emptyTrash();

private:
    QString write(const QString &path, const QByteArray &bytes);
    QByteArray read(const QString &path);
    QStringList trashEntries() const;

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<StateFolder> state;
    QString target;
};

QString tst_ReplaceFile::write(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return {};
    return path;
}

QByteArray tst_ReplaceFile::read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList tst_ReplaceFile::trashEntries() const
{
    return QDir(state->trashPath())
        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

void tst_ReplaceFile::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    state = std::make_unique<StateFolder>(dir->path());
    QVERIFY(state->create());
    target = dir->filePath("talvix-1.5/Talvix.exe");
}

void tst_ReplaceFile::replacesTarget()
{
    QVERIFY(!write(target, "old program").isEmpty());
    const QString source = write(state->stagingPath() + "/new", "new program, longer");
    const platform::FileStamp staged = platform::fileStamp(source);

    QVERIFY(platform::replaceFile(source, target, state->trashPath()));
    QCOMPARE(read(target), "new program, longer");
    QVERIFY(!QFile::exists(source));
    // The staged file itself moved: same identity, nothing copied.
    QCOMPARE(platform::fileStamp(target).fileId, staged.fileId);
    QCOMPARE(trashEntries(), QStringList());
}

void tst_ReplaceFile::createsMissingTarget()
{
    QVERIFY(QDir().mkpath(QFileInfo(target).path()));
    const QString source = write(state->stagingPath() + "/new", "new program");
    QVERIFY(platform::replaceFile(source, target, state->trashPath()));
    QCOMPARE(read(target), "new program");
    QVERIFY(!QFile::exists(source));
}

void tst_ReplaceFile::replacesRunningProgram()
{
    QVERIFY(QDir().mkpath(QFileInfo(target).path()));
    QVERIFY(QFile::copy("/bin/sleep", target));
    platform::makeExecutable(target);
    QProcess running;
    running.start(target, { "60" });
    QVERIFY(running.waitForStarted());

    const QString source = write(state->stagingPath() + "/new", "new program");
    QVERIFY(platform::replaceFile(source, target, state->trashPath()));
    QCOMPARE(read(target), "new program");
    QCOMPARE(running.state(), QProcess::Running);
    QCOMPARE(trashEntries(), QStringList());
    running.kill();
    QVERIFY(running.waitForFinished());
}

void tst_ReplaceFile::refusedWithoutSource()
{
    QVERIFY(!write(target, "old program").isEmpty());
    QVERIFY(!platform::replaceFile(state->stagingPath() + "/missing", target, state->trashPath()));
    QCOMPARE(read(target), "old program");
    QCOMPARE(trashEntries(), QStringList());
}

void tst_ReplaceFile::refusedForFolderAtTarget()
{
    QVERIFY(!write(target + "/inside", "kept").isEmpty());
    const QString source = write(state->stagingPath() + "/new", "new program");
    QVERIFY(!platform::replaceFile(source, target, state->trashPath()));
    QCOMPARE(read(target + "/inside"), "kept");
    QCOMPARE(read(source), "new program");
    QCOMPARE(trashEntries(), QStringList());
}

void tst_ReplaceFile::refusedAcrossVolumes()
{
    QTemporaryDir shm("/dev/shm/talvix-test-XXXXXX");
    if (!shm.isValid() || QStorageInfo(shm.path()).device() == QStorageInfo(dir->path()).device())
        QSKIP("No second file system at /dev/shm");
    QVERIFY(!write(target, "old program").isEmpty());
    const QString source = write(shm.filePath("new"), "new program");
    QVERIFY(!platform::replaceFile(source, target, state->trashPath()));
    QCOMPARE(read(target), "old program");
    QCOMPARE(read(source), "new program");
}

void tst_ReplaceFile::emptyTrash()
{
    const QString outside = write(dir->filePath("outside/keep"), "not ours");
    QVERIFY(!write(state->trashPath() + "/Talvix.exe.1-2-0", "old program").isEmpty());
    QVERIFY(!write(state->trashPath() + "/.hidden", "old").isEmpty());
    QVERIFY(QFile::link(outside, state->trashPath() + "/link"));
    QVERIFY(QFile::link(dir->filePath("nowhere"), state->trashPath() + "/dangling"));
    // Only files are ever set aside; a folder there is not ours to empty.
    QVERIFY(!write(state->trashPath() + "/folder/file", "kept").isEmpty());

    QCOMPARE(state->emptyTrash(), 4);
    QCOMPARE(trashEntries(), QStringList { "folder" });
    QCOMPARE(read(outside), "not ours");
    QCOMPARE(read(state->trashPath() + "/folder/file"), "kept");
    QCOMPARE(state->emptyTrash(), 0);
}

QTEST_GUILESS_MAIN(tst_ReplaceFile)
#include "tst_replacefile.moc"
