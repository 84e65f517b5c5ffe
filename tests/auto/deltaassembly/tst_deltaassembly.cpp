#include "common/statefolder.h"
#include "platform/platform.h"
#include "testbytes.h"
#include "updater/release/sha256.h"
#include "updater/state/chunklists.h"
#include "updater/transfer/chunkindex.h"
#include "updater/transfer/deltaassembly.h"

#include <QFile>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>

#include <optional>

// A changed large file put together from an old copy: the chunk list kept
// for the old copy holds only for the file it was saved with, reused bytes
// are copied whatever the file systems allow, and the digest is of the
// assembled bytes in their order, each read once the copy has put it in place.
class tst_DeltaAssembly : public QObject {
    Q_OBJECT

public:
    enum class Change { None, Size, Modified, Changed, Volume, FileId, Invalid };
    Q_ENUM(Change)

private slots:
    void listHoldsOnlyForItsStamp_data();
    void listHoldsOnlyForItsStamp();
    void damagedListIsNotUsed_data();
    void damagedListIsNotUsed();
    void keptListFollowsTheFile();
    void copyRange_data();
    void copyRange();
    void assembledFileIsTheWantedOne();
    void hashFollowsTheFront();
    void stoppedCopyWritesNothingMore();
};

namespace {

constexpr qint64 mebibyte = 1 << 20;

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

ChunkIndex indexOf(const QString &path)
{
    bool ok = false;
    const ChunkIndex index = ChunkIndex::ofFile(path, &ok);
    return ok ? index : ChunkIndex();
}

struct Assembled {
    bool copied = false;
    qint64 counted = -1;
    QByteArray digest;
};

// Puts "assembly" in folder together from "old" as plan says, the missing
// ranges written from wanted as range replies would be; a copy stopped
// before it starts copies nothing.
Assembled assemble(const QString &folder, const DeltaAssembly &plan, const QByteArray &wanted,
    bool stopped = false)
{
    QFile from(folder + "/old");
    QFile to(folder + "/assembly");
    if (!from.open(QIODevice::ReadOnly | QIODevice::Unbuffered)
        || !to.open(QIODevice::ReadWrite | QIODevice::Unbuffered) || !to.resize(wanted.size()))
        return {};
    for (const DeltaAssembly::Range &range : plan.missing()) {
        if (!platform::writeAt(to, range.offset, wanted.constData() + range.offset, range.length))
            return {};
    }
    const std::atomic<bool> stop { stopped };
    std::atomic<qint64> counted { 0 };
    DeltaAssembly::Front front;
    const bool copied = plan.copyReused(from, to, wanted.size(), front, stop, counted);
    if (!copied)
        front.fail();
    Sha256::Progress hashed;
    return { copied, counted.load(), DeltaAssembly::hashBehind(to, wanted.size(), front, hashed) };
}

struct ChangedFile {
    QByteArray old;
    QByteArray wanted;
    DeltaAssembly plan;
};

// An old copy of 8 MiB and the wanted file, its fifth mebibyte other bytes,
// written to folder as "old" and "wanted", and the plan between them.
std::optional<ChangedFile> changedInTheMiddle(const QString &folder, quint32 seed)
{
    ChangedFile changed { testbytes::random(8 * mebibyte, seed), {}, {} };
    changed.wanted = changed.old;
    changed.wanted.replace(4 * mebibyte, mebibyte, testbytes::random(mebibyte, seed + 1));
    if (!writeFile(folder + "/old", changed.old) || !writeFile(folder + "/wanted", changed.wanted))
        return std::nullopt;
    changed.plan = DeltaAssembly::plan(indexOf(folder + "/wanted"), indexOf(folder + "/old"));
    return changed;
}

platform::FileStamp someStamp(qint64 size)
{
    platform::FileStamp stamp;
    stamp.size = size;
    stamp.modifiedNs = 1700000000123456789;
    stamp.changedNs = 1700000000987654321;
    stamp.volume = 2049;
    stamp.fileId = 131077;
    stamp.valid = true;
    return stamp;
}

} // namespace

void tst_DeltaAssembly::listHoldsOnlyForItsStamp_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<bool>("used");
    QTest::newRow("same stamp") << Change::None << true;
    QTest::newRow("other size") << Change::Size << false;
    QTest::newRow("written since") << Change::Modified << false;
    QTest::newRow("status changed since") << Change::Changed << false;
    QTest::newRow("other volume") << Change::Volume << false;
    QTest::newRow("other file") << Change::FileId << false;
    QTest::newRow("no stamp") << Change::Invalid << false;
}

void tst_DeltaAssembly::listHoldsOnlyForItsStamp()
{
    QFETCH(Change, change);
    QFETCH(bool, used);
    QTemporaryDir dir;
    const QString path = dir.filePath("file");
    QVERIFY(writeFile(path, testbytes::random(6 * mebibyte, 1)));
    const ChunkIndex index = indexOf(path);
    const platform::FileStamp saved = someStamp(index.fileSize());
    platform::FileStamp now = saved;
    switch (change) {
    case Change::None:
        break;
    case Change::Size:
        now.size += 1;
        break;
    case Change::Modified:
        now.modifiedNs += 1;
        break;
    case Change::Changed:
        now.changedNs += 1;
        break;
    case Change::Volume:
        now.volume += 1;
        break;
    case Change::FileId:
        now.fileId += 1;
        break;
    case Change::Invalid:
        now.valid = false;
        break;
    }
    const std::optional<ChunkIndex> loaded
        = ChunkLists::parse(ChunkLists::serialize(saved, index), now);
    QCOMPARE(loaded.has_value(), used);
    if (used)
        QCOMPARE(loaded->serialize(), index.serialize());
}

void tst_DeltaAssembly::damagedListIsNotUsed_data()
{
    QTest::addColumn<int>("cut"); // bytes cut off the end
    QTest::addColumn<int>("flipped"); // offset of a byte flipped, or -1
    QTest::addColumn<int>("added"); // bytes added at the end
    QTest::newRow("last byte cut off") << 1 << -1 << 0;
    QTest::newRow("last chunk cut off") << 36 << -1 << 0;
    QTest::newRow("half cut off") << -2 << -1 << 0;
    QTest::newRow("a chunk digest changed") << 0 << 200 << 0;
    QTest::newRow("its own digest changed") << 0 << -2 << 0;
    QTest::newRow("format version changed") << 0 << 8 << 0;
    QTest::newRow("a byte added") << 0 << -1 << 1;
}

void tst_DeltaAssembly::damagedListIsNotUsed()
{
    QFETCH(int, cut);
    QFETCH(int, flipped);
    QFETCH(int, added);
    QTemporaryDir dir;
    const QString path = dir.filePath("file");
    QVERIFY(writeFile(path, testbytes::random(6 * mebibyte, 2)));
    const platform::FileStamp stamp = someStamp(6 * mebibyte);
    QByteArray bytes = ChunkLists::serialize(stamp, indexOf(path));
    QVERIFY(ChunkLists::parse(bytes, stamp).has_value());
    bytes.chop(cut == -2 ? bytes.size() / 2 : cut);
    if (flipped != -1)
        bytes[flipped == -2 ? bytes.size() - 1 : flipped] ^= 0x01;
    bytes.append(QByteArray(added, '\0'));
    QVERIFY(!ChunkLists::parse(bytes, stamp).has_value());
}

// Saved for the installed file as it is; a write to it, or another file in
// its place, and the list is not used; a list larger than any list of a file
// that size is not read.
void tst_DeltaAssembly::keptListFollowsTheFile()
{
    QTemporaryDir data;
    const StateFolder state(data.path());
    QVERIFY(state.create());
    const ChunkLists lists(state);
    const QString path = data.filePath("game.pak");
    const QByteArray content = testbytes::random(6 * mebibyte, 3);
    QVERIFY(writeFile(path, content));
    const ChunkIndex index = indexOf(path);
    QVERIFY(lists.save("/game.pak", platform::fileStamp(path), index));
    QVERIFY(lists.load("/game.pak", platform::fileStamp(path)).has_value());
    QVERIFY(!lists.load("/other.pak", platform::fileStamp(path)).has_value());

    // The same bytes written again: the stamp moved, and the list is not trusted.
    QVERIFY(writeFile(path, content));
    QVERIFY(!lists.load("/game.pak", platform::fileStamp(path)).has_value());

    QVERIFY(lists.save("/game.pak", platform::fileStamp(path), index));
    lists.forget("/game.pak");
    QVERIFY(!lists.load("/game.pak", platform::fileStamp(path)).has_value());

    // Only a list that fits a file of that size is read at all.
    QVERIFY(lists.save("/game.pak", platform::fileStamp(path), index));
    const QDir folder(state.filePath("chunk-lists"));
    const QStringList names = folder.entryList(QDir::Files);
    QCOMPARE(names.size(), 1);
    QFile list(folder.filePath(names.first()));
    QVERIFY(list.open(QIODevice::Append));
    list.write(QByteArray(ChunkLists::maximumSize(content.size()), '\0'));
    list.close();
    QVERIFY(!lists.load("/game.pak", platform::fileStamp(path)).has_value());
}

void tst_DeltaAssembly::copyRange_data()
{
    QTest::addColumn<bool>("otherVolume");
    QTest::newRow("same volume") << false;
    QTest::newRow("another volume: through a buffer") << true;
}

void tst_DeltaAssembly::copyRange()
{
    QFETCH(bool, otherVolume);
    QTemporaryDir target;
    QString sourceFolder = target.path();
    std::optional<QTemporaryDir> shm;
    if (otherVolume) {
        // A tmpfs beside a disk: the kernel refuses to copy between them (EXDEV).
        if (QStorageInfo("/dev/shm").fileSystemType() != "tmpfs"
            || QStorageInfo("/dev/shm").device() == QStorageInfo(target.path()).device())
            QSKIP("no tmpfs at /dev/shm on another volume than the temporary folder");
        shm.emplace("/dev/shm/tst_deltaassembly-XXXXXX");
        QVERIFY(shm->isValid());
        sourceFolder = shm->path();
    }
    const QByteArray content = testbytes::random(3 * mebibyte + 4096, 4);
    QVERIFY(writeFile(sourceFolder + "/old", content));
    QFile from(sourceFolder + "/old");
    QFile to(target.filePath("new"));
    QVERIFY(from.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    QVERIFY(to.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    QVERIFY(to.resize(content.size()));
    // A source that ends early is no copy.
    QVERIFY(!platform::copyRange(from, content.size() - 10, to, 0, 20));
    // Two parts crossing over, at offsets no block boundary favours.
    const qint64 half = content.size() / 2 + 17;
    QVERIFY(platform::copyRange(from, 0, to, content.size() - half, half));
    QVERIFY(platform::copyRange(from, half, to, 0, content.size() - half));
    QCOMPARE(from.pos(), 0);
    QCOMPARE(to.pos(), 0);
    to.close();
    QCOMPARE(readFile(target.filePath("new")) == content.mid(half) + content.left(half), true);
}

// Reused parts copied, fetched parts written as a range reply would: the
// file is the wanted one, and the copy counted what it put in.
void tst_DeltaAssembly::assembledFileIsTheWantedOne()
{
    QTemporaryDir dir;
    const QByteArray old = testbytes::random(12 * mebibyte, 5);
    QByteArray wanted = old.mid(2 * mebibyte) + old.left(2 * mebibyte);
    wanted.replace(6 * mebibyte, mebibyte, testbytes::random(mebibyte, 6));
    QVERIFY(writeFile(dir.filePath("old"), old));
    QVERIFY(writeFile(dir.filePath("wanted"), wanted));
    const DeltaAssembly plan
        = DeltaAssembly::plan(indexOf(dir.filePath("wanted")), indexOf(dir.filePath("old")));
    QVERIFY(plan.reused().size() >= 2);
    QVERIFY(!plan.missing().isEmpty());
    QVERIFY(plan.reusedBytes() > 10 * mebibyte);

    const Assembled result = assemble(dir.path(), plan, wanted);
    QVERIFY(result.copied);
    QCOMPARE(result.counted, plan.reusedBytes());
    QCOMPARE(readFile(dir.filePath("assembly")) == wanted, true);
    QCOMPARE(result.digest, Sha256::hash(wanted));
}

// The hash reads no byte the front has not passed: half the file in place,
// half of it is hashed and the hash waits; the rest in place, the digest is
// the whole file's. A failed front ends the hash without a digest.
void tst_DeltaAssembly::hashFollowsTheFront()
{
    QTemporaryDir dir;
    const QByteArray wanted = testbytes::random(8 * mebibyte, 11);
    const qint64 half = wanted.size() / 2;
    QFile file(dir.filePath("assembly"));
    QVERIFY(file.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    QVERIFY(file.resize(wanted.size()));

    DeltaAssembly::Front front;
    Sha256::Progress progress;
    QFuture<QByteArray> digest = QtConcurrent::run(
        [&] { return DeltaAssembly::hashBehind(file, wanted.size(), front, progress); });
    QVERIFY(platform::writeAt(file, 0, wanted.constData(), half));
    front.advance(half);
    QTRY_COMPARE(progress.bytesDone.load(), half);
    QVERIFY(!digest.isFinished());
    QVERIFY(platform::writeAt(file, half, wanted.constData() + half, half));
    front.advance(wanted.size());
    QCOMPARE(digest.result(), Sha256::hash(wanted));

    DeltaAssembly::Front failing;
    Sha256::Progress none;
    digest = QtConcurrent::run(
        [&] { return DeltaAssembly::hashBehind(file, wanted.size(), failing, none); });
    failing.fail();
    QCOMPARE(digest.result(), QByteArray());
}

// A delta that gave up stops its copy: the assembly holds the fetched
// ranges and nothing of the old copy.
void tst_DeltaAssembly::stoppedCopyWritesNothingMore()
{
    QTemporaryDir dir;
    const std::optional<ChangedFile> changed = changedInTheMiddle(dir.path(), 9);
    QVERIFY(changed);
    const auto &[old, wanted, plan] = *changed;
    QVERIFY(plan.reusedBytes() > 0);

    const Assembled result = assemble(dir.path(), plan, wanted, true);
    QVERIFY(!result.copied);
    const QByteArray assembly = readFile(dir.filePath("assembly"));
    QCOMPARE(assembly.size(), wanted.size());
    for (const DeltaAssembly::Reuse &reuse : plan.reused())
        QCOMPARE(assembly.mid(reuse.offset, reuse.length) == QByteArray(reuse.length, '\0'), true);
    for (const DeltaAssembly::Range &range : plan.missing())
        QCOMPARE(assembly.mid(range.offset, range.length) == wanted.mid(range.offset, range.length),
            true);
}

QTEST_GUILESS_MAIN(tst_DeltaAssembly)
#include "tst_deltaassembly.moc"
