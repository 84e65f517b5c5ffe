/*
 * Checks that a record of verified files gives back a SHA-256 digest just when the path and the
 * whole file stamp match, and that a damaged or foreign record file is refused and leaves the
 * record empty. Most tests fill a record with made-up stamps, save it, load it into a second
 * record and compare lookups; the last ones take stamps from real files and change those files. A
 * valid saved record is made once, before the other tests, and the damage table patches copies of
 * it byte by byte, so the layout constants and helpers here must follow the format that save
 * writes.
 */
#include "platform/platform.h"
#include "updater/release/sha256.h"
#include "updater/state/installrecord.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>
#include <QtEndian>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// QTest::addColumn and QFETCH carry a stamp through a test table by its meta type. The macro has
// to stay outside the anonymous namespace.
Q_DECLARE_METATYPE(platform::FileStamp)

namespace {

QByteArray digestOf(const QByteArray &text)
{
    return QCryptographicHash::hash(text, QCryptographicHash::Sha256);
}

// Gives a stamp that depends on the seed alone, so a test can rebuild the stamp it recorded
// instead of keeping it. Different seeds differ in size, both times and file id: seed 1 gives size
// 1001 and id 4000000001. The times have digits below a millisecond, so rounding them on the way
// through a file would show.
platform::FileStamp someStamp(qint64 seed)
{
    platform::FileStamp stamp;
    stamp.size = 1000 + seed;
    stamp.modifiedNs = 1700000000123456789LL + seed;
    stamp.changedNs = 1700000001987654321LL + seed;
    stamp.volume = 0x803ULL;
    stamp.fileId = 4000000000ULL + quint64(seed);
    stamp.valid = true;
    return stamp;
}

// A file that can't be opened reads as empty, the same as an empty file, so callers compare the
// result with known bytes or check its size.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Truncates an existing file and writes into it, so the file keeps its identity on disk;
// bytesChangedTimesRestored depends on that. The file is closed on return, which flushes what
// QFile still buffers.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Memory the process holds in RAM now.
qint64 residentBytes()
{
    QFile statm("/proc/self/statm");
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    // The second field of statm is the resident set counted in pages, hence the multiplication by
    // the page size.
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : -1;
}

// Counts the calling thread's work alone: time spent waiting for the disk or for other processes
// is left out, and so is work done on other threads. Just differences between two calls mean
// anything.
qint64 threadCpuMs()
{
    timespec time;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return qint64(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

// The record's layout, for building damaged copies that still carry a valid
// trailing digest, so that only the check under test can reject them.
constexpr int trailerSize = 32;
// Bytes 0 to 7 are the magic, 8 to 11 the version and 12 to 15 the length of the directory. The
// directory in UTF-8, the entry count, the entries and the trailer follow. Numbers are
// little-endian.
constexpr int versionOffset = 8;
constexpr int directoryLengthOffset = 12;

// The trailer is the SHA-256 of everything before it. An empty body gives a file of 32 bytes, the
// trailer alone.
QByteArray resealed(const QByteArray &body)
{
    Sha256 hash;
    hash.addData(body.constData(), body.size());
    return body + hash.result();
}

// Overwrites four bytes, drops the old trailer and computes a new one. The record is taken by
// value, so the caller's copy stays as it was. The offset isn't checked and must lie at least four
// bytes before the trailer.
QByteArray withNumber(QByteArray record, qsizetype offset, quint32 value)
{
    qToLittleEndian(value, record.data() + offset);
    return resealed(record.chopped(trailerSize));
}

// Changes one bit and leaves the trailer as it is, so the digest no longer fits the bytes. The
// offset must be inside the array.
QByteArray flipped(QByteArray bytes, qsizetype offset)
{
    bytes[offset] = char(bytes[offset] ^ 0x20);
    return bytes;
}

} // namespace

// Qt Test runs the private slots in the order declared, initTestCase first, and calls a slot
// ending in _data to fill the table of its namesake. The helpers are in a plain private section so
// that they aren't run as tests.
class tst_InstallRecord : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void roundTrip();
    void saveReplacesAndLeavesNoTemporaryFile();
    void failedSaveKeepsOldRecord();
    void damaged_data();
    void damaged();
    void missingOrFolder();
    void stampMismatch_data();
    void stampMismatch();
    void setVerifiedRefusesInvalidInput();
    void forgetAndRetainOnly();
    void concurrentLookups();
    void hundredThousandEntries();
    void hundredThousandEntriesMemory();

    void fileStampOfFile();
    void fileStampInvalid_data();
    void fileStampInvalid();
    void bytesChangedTimesRestored();
    void replacedBySameSizeAndTimes();

private:
    QString installDirectory() const;
    InstallRecord threeEntries(const QString &directory) const;
    // Paths as long as a game's, in folders of 500 files.
    InstallRecord largeRecord() const;
    static constexpr int largeRecordSize = 100000;
    int headerSize() const;
    // Writes a probe file until the file system's clock has passed timeNs,
    // so that the next change of any file gets a later change time.
    bool waitForClockPast(qint64 timeNs);

    // One folder serves the whole run, so each test needs file names of its own. It is deleted
    // with the test object.
    QTemporaryDir dir;
    // The bytes of a saved threeEntries record, set in initTestCase and just read afterwards.
    QByteArray goodRecord;
};

// The tests use this path as the record's identity and don't create the folder.
QString tst_InstallRecord::installDirectory() const
{
    return dir.filePath("install");
}

// Two calls with the same directory must save to the same bytes, because tests compare new files
// with goodRecord. The paths cover non-ASCII letters and a file directly in the install directory.
InstallRecord tst_InstallRecord::threeEntries(const QString &directory) const
{
    InstallRecord record(directory);
    record.setVerified("talvix-1.5/Talvix.exe", someStamp(1), digestOf("exe"));
    record.setVerified("talvix-1.5/data/données/ü.pak", someStamp(2), digestOf("pak"));
    // A negative time and an id with all 64 bits set show whether the file format keeps the sign
    // and the full width.
    platform::FileStamp beforeEpoch = someStamp(3);
    beforeEpoch.modifiedNs = -5;
    beforeEpoch.fileId = ~0ULL;
    record.setVerified("Talvix.exe", beforeEpoch, digestOf("installer"));
    return record;
}

// Entry i goes into folder i / 500, which gives folders Pack0 to Pack199; the last entry, 99999,
// is in Pack199.
InstallRecord tst_InstallRecord::largeRecord() const
{
    InstallRecord record(installDirectory());
    for (int i = 0; i < largeRecordSize; ++i) {
        record.setVerified(
            QString("talvix-1.5.0/Data/Textures/Pack%1/texture_%2.dds").arg(i / 500).arg(i),
            someStamp(i), digestOf(QByteArray::number(i)));
    }
    return record;
}

// Offset of the first entry. The length counts UTF-8 bytes of the cleaned path, not characters.
// With a directory of 20 bytes it is 12 + 4 + 20 + 4 = 40, and the entry count starts at 36.
int tst_InstallRecord::headerSize() const
{
    const QByteArray directory = QDir::cleanPath(installDirectory()).toUtf8();
    return directoryLengthOffset + 4 + directory.size() + 4;
}

// File systems may stamp changes with a coarse clock, so two quick writes can get the same change
// time. Reading the time back from a probe file measures that very clock. Returns false if
// qWaitFor times out first.
bool tst_InstallRecord::waitForClockPast(qint64 timeNs)
{
    const QString probe = dir.filePath("clock-probe");
    struct stat status;
    return QTest::qWaitFor([&] {
        return writeFile(probe, "tick") && stat(QFile::encodeName(probe).constData(), &status) == 0
            && qint64(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec > timeNs;
    });
}

// A failure here stops the run, since the damage table would have nothing valid to start from. The
// size check makes sure that there are entries between header and trailer.
void tst_InstallRecord::initTestCase()
{
    QVERIFY(dir.isValid());
    const QString file = dir.filePath("good-record");
    QVERIFY(threeEntries(installDirectory()).save(file));
    goodRecord = readFile(file);
    QVERIFY(goodRecord.size() > headerSize() + trailerSize);
}

void tst_InstallRecord::roundTrip()
{
    const QString file = dir.filePath("round-trip");
    QVERIFY(threeEntries(installDirectory()).save(file));

    // The same folder spelt with a trailing separator is still its own.
    InstallRecord loaded(installDirectory() + "/");
    QVERIFY(loaded.load(file));
    QCOMPARE(loaded.size(), 3);
    QCOMPARE(loaded.verifiedDigest("talvix-1.5/Talvix.exe", someStamp(1)), digestOf("exe"));
    QCOMPARE(loaded.verifiedDigest("talvix-1.5/data/données/ü.pak", someStamp(2)), digestOf("pak"));
    platform::FileStamp beforeEpoch = someStamp(3);
    beforeEpoch.modifiedNs = -5;
    beforeEpoch.fileId = ~0ULL;
    QCOMPARE(loaded.verifiedDigest("Talvix.exe", beforeEpoch), digestOf("installer"));
    QVERIFY(loaded.verifiedDigest("talvix-1.5/other.pak", someStamp(1)).isEmpty());

    // An empty record round-trips too.
    QVERIFY(InstallRecord(installDirectory()).save(file));
    // The target still holds three entries from the load above, so a size of 0 also shows that
    // load replaces the contents and doesn't merge.
    QVERIFY(loaded.load(file));
    QCOMPARE(loaded.size(), 0);
}

void tst_InstallRecord::saveReplacesAndLeavesNoTemporaryFile()
{
    QTemporaryDir state;
    const QString file = state.filePath("install-record");
    QVERIFY(writeFile(file, "an older record"));
    QVERIFY(threeEntries(installDirectory()).save(file));
    QCOMPARE(readFile(file), goodRecord);
    // Hidden files are listed too, so a leftover temporary file with a leading dot would be found.
    QCOMPARE(QDir(state.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList { "install-record" });
    InstallRecord loaded(installDirectory());
    QVERIFY(loaded.load(file));
    QCOMPARE(loaded.size(), 3);

    // A folder in the way of the file's folder: nothing can be written.
    QVERIFY(!threeEntries(installDirectory()).save(file + "/below-a-file"));
}

// A small tmpfs fills up while the new record is written.
void tst_InstallRecord::failedSaveKeepsOldRecord()
{
    QTemporaryDir state;
    const auto mount = [&state](const QString &options) {
        // QProcess::execute gives a nonzero result both when mount fails and when it can't be
        // started; either way the test is skipped.
        return QProcess::execute("mount", { "-t", "tmpfs", "-o", options, "tmpfs", state.path() })
            == 0;
    };
    if (!mount("size=64k"))
        QSKIP("mounting a tmpfs needs root (CAP_SYS_ADMIN); the full-disk case is not shown");
    // Declared after state, so it runs before the temporary folder is deleted, also when a failed
    // QVERIFY returns early. A folder with a file system still mounted on it couldn't be removed.
    const auto unmount = qScopeGuard([&state] { QProcess::execute("umount", { state.path() }); });
    const QString file = state.filePath("install-record");
    QVERIFY(threeEntries(installDirectory()).save(file));

    // Each entry takes at least 4 + 10 + 40 + 32 = 86 bytes, so 2000 of them need over 172,000
    // bytes and can't fit in 64 KiB.
    InstallRecord large(installDirectory());
    for (int i = 0; i < 2000; ++i)
        large.setVerified(QString("data/%1.pak").arg(i), someStamp(i), digestOf("pak"));
    QVERIFY(!large.save(file));
    QCOMPARE(readFile(file), goodRecord);
    QCOMPARE(QDir(state.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList { "install-record" });
}

// Rows made with flipped, cut or extended bytes have a trailer that no longer fits. The resealed
// rows have a correct one, so load must find the fault in the fields themselves.
void tst_InstallRecord::damaged_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray &good = goodRecord;
    const int header = headerSize();
    const qsizetype count = header - 4;
    const qsizetype firstPath = header;

    QTest::addRow("empty") << QByteArray();
    QByteArray garbage(4096, Qt::Uninitialized);
    // The fixed seed gives the same garbage in each run, so a failure can be repeated.
    QRandomGenerator generator(7);
    for (char &c : garbage)
        c = char(generator.generate());
    QTest::addRow("garbage") << garbage;
    QTest::addRow("a valid trailer alone") << resealed({});
    // The cuts fall inside the magic, after it, after the version, one byte before the end of the
    // header, at its end, inside the first entry, and around the trailer. The first three leave
    // less than the 32 bytes of a trailer, so its position can't be worked out by plain
    // subtraction.
    for (const qsizetype at : { qsizetype(1), qsizetype(8), qsizetype(12), qsizetype(header - 1),
             qsizetype(header), qsizetype(header + 10), good.size() - trailerSize - 1,
             good.size() - trailerSize, good.size() - 1 })
        QTest::addRow("cut to %lld bytes", qlonglong(at)) << good.left(at);
    QTest::addRow("flipped in the magic") << flipped(good, 0);
    QTest::addRow("flipped in the version") << flipped(good, versionOffset);
    QTest::addRow("flipped in the directory") << flipped(good, header - 6);
    QTest::addRow("flipped in an entry's path") << flipped(good, firstPath + 6);
    QTest::addRow("flipped in an entry's stamp") << flipped(good, good.size() - trailerSize - 40);
    QTest::addRow("flipped in an entry's digest") << flipped(good, good.size() - trailerSize - 1);
    QTest::addRow("flipped in the trailer") << flipped(good, good.size() - 1);
    QTest::addRow("one byte added") << good + '\0';
    QTest::addRow("other version, resealed") << withNumber(good, versionOffset, 2);
    // The largest 32-bit length catches arithmetic that wraps: 4 + 0xffffffff is 3 in 32 bits,
    // which would pass a check against the file size.
    QTest::addRow("huge directory length, resealed")
        << withNumber(good, directoryLengthOffset, 0xffffffffu);
    QTest::addRow("huge entry count, resealed") << withNumber(good, count, 0xffffffffu);
    // The file has three entries. Counting four sends the reader on into the trailer, and counting
    // two leaves an entry unread in front of it, so the entries must end exactly where the trailer
    // begins.
    QTest::addRow("one entry more counted, resealed") << withNumber(good, count, 4);
    QTest::addRow("one entry less counted, resealed") << withNumber(good, count, 2);
    QTest::addRow("huge path length, resealed") << withNumber(good, firstPath, 0xffffffffu);
    // One entry twice, counted: a path may appear once only.
    QByteArray entryStart(4, Qt::Uninitialized);
    // Searching for the length together with the name finds the right entry: the longer path that
    // also ends in Talvix.exe has other bytes before that name.
    qToLittleEndian(quint32(10), entryStart.data());
    entryStart += "Talvix.exe";
    const QByteArray body = good.chopped(trailerSize);
    // An entry is the path's length, the path, five stamp fields of 8 bytes and the digest of 32
    // bytes.
    const QByteArray entry = body.mid(body.indexOf(entryStart), entryStart.size() + 5 * 8 + 32);
    QTest::addRow("an entry twice, resealed") << withNumber(resealed(body + entry), count, 4);

    const QString foreign = dir.filePath("foreign-record");
    QVERIFY(threeEntries(dir.filePath("other-install")).save(foreign));
    QTest::addRow("foreign install directory") << readFile(foreign);
    // This directory begins with the record's own path, so comparing prefixes would accept it. The
    // row above already holds its bytes, so the file can be reused.
    QVERIFY(threeEntries(installDirectory() + "/talvix-1.5").save(foreign));
    QTest::addRow("a folder inside the install directory") << readFile(foreign);
}

void tst_InstallRecord::damaged()
{
    QFETCH(QByteArray, bytes);
    const QString file = dir.filePath("damaged");
    QVERIFY(writeFile(file, bytes));

    // Filled first, to show that a failed load empties it.
    InstallRecord record = threeEntries(installDirectory());
    const qint64 residentBefore = residentBytes();
    QVERIFY(!record.load(file));
    QCOMPARE(record.size(), 0);
    QVERIFY(record.verifiedDigest("talvix-1.5/Talvix.exe", someStamp(1)).isEmpty());
    // Declared sizes never turn into memory: the whole record is 0.3 KB.
    QCOMPARE_LT(residentBytes() - residentBefore, 16 << 20);
}

void tst_InstallRecord::missingOrFolder()
{
    InstallRecord record = threeEntries(installDirectory());
    QVERIFY(!record.load(dir.filePath("no-such-record")));
    QCOMPARE(record.size(), 0);

    // The failed load emptied the record, so it is filled again; otherwise the size check below
    // would prove nothing.
    record = threeEntries(installDirectory());
    QVERIFY(QDir(dir.path()).mkpath("record-is-a-folder"));
    QVERIFY(!record.load(dir.filePath("record-is-a-folder")));
    QCOMPARE(record.size(), 0);
}

void tst_InstallRecord::stampMismatch_data()
{
    QTest::addColumn<platform::FileStamp>("stamp");
    QTest::addColumn<bool>("trusted");
    const platform::FileStamp recorded = someStamp(1);
    QTest::addRow("the same") << recorded << true;
    // Each row starts again from the recorded stamp and changes one field, so a failing row names
    // the field that isn't compared.
    platform::FileStamp stamp = recorded;
    stamp.size += 1;
    QTest::addRow("size") << stamp << false;
    stamp = recorded;
    stamp.modifiedNs += 1;
    QTest::addRow("modified by 1 ns") << stamp << false;
    stamp = recorded;
    // The time goes back here, so a check that looks just for later changes would fail: the times
    // must be equal.
    stamp.changedNs -= 1;
    QTest::addRow("changed by 1 ns") << stamp << false;
    stamp = recorded;
    // Changing the top bit shows whether all 64 bits are stored and compared.
    stamp.volume ^= 1ULL << 63;
    QTest::addRow("volume") << stamp << false;
    stamp = recorded;
    stamp.fileId += 1;
    QTest::addRow("file id") << stamp << false;
    stamp = recorded;
    stamp.valid = false;
    QTest::addRow("not valid") << stamp << false;
    QTest::addRow("unread") << platform::FileStamp() << false;
}

void tst_InstallRecord::stampMismatch()
{
    QFETCH(platform::FileStamp, stamp);
    QFETCH(bool, trusted);
    // Also through a saved copy: every field must survive the file.
    const QString file = dir.filePath("stamps");
    QVERIFY(threeEntries(installDirectory()).save(file));
    InstallRecord loaded(installDirectory());
    QVERIFY(loaded.load(file));
    QCOMPARE(loaded.verifiedDigest("talvix-1.5/Talvix.exe", stamp),
        trusted ? digestOf("exe") : QByteArray());
    // The same lookup in a record that was not saved tells a fault in the comparison from one in
    // the file format.
    QCOMPARE(threeEntries(installDirectory()).verifiedDigest("talvix-1.5/Talvix.exe", stamp),
        trusted ? digestOf("exe") : QByteArray());
    // Another file with that stamp is not trusted either.
    QVERIFY(loaded.verifiedDigest("talvix-1.5/Other.exe", stamp).isEmpty());
}

void tst_InstallRecord::setVerifiedRefusesInvalidInput()
{
    InstallRecord record = threeEntries(installDirectory());
    platform::FileStamp unread = someStamp(1);
    unread.valid = false;
    // An unusable stamp also removes the path's earlier entry, taking the size from 3 to 2, so an
    // old verification doesn't outlive a failed new one.
    record.setVerified("talvix-1.5/Talvix.exe", unread, digestOf("exe"));
    QCOMPARE(record.size(), 2);
    QVERIFY(record.verifiedDigest("talvix-1.5/Talvix.exe", someStamp(1)).isEmpty());

    // A SHA-256 digest has 32 bytes; one of 31 is refused and likewise drops the old entry.
    record.setVerified("Talvix.exe", someStamp(5), QByteArray(31, 'x'));
    QCOMPARE(record.size(), 1);

    // A second verification replaces the first.
    record.setVerified("talvix-1.5/data/données/ü.pak", someStamp(6), digestOf("new"));
    QCOMPARE(record.size(), 1);
    QVERIFY(record.verifiedDigest("talvix-1.5/data/données/ü.pak", someStamp(2)).isEmpty());
    QCOMPARE(record.verifiedDigest("talvix-1.5/data/données/ü.pak", someStamp(6)), digestOf("new"));
}

void tst_InstallRecord::forgetAndRetainOnly()
{
    InstallRecord record = threeEntries(installDirectory());
    record.forget("talvix-1.5/Talvix.exe");
    record.forget("never-there");
    QCOMPARE(record.size(), 2);
    QVERIFY(record.verifiedDigest("talvix-1.5/Talvix.exe", someStamp(1)).isEmpty());

    record = threeEntries(installDirectory());
    // The list limits the record and adds nothing to it: of its three paths two are recorded, so
    // two remain.
    record.retainOnly({ "Talvix.exe", "talvix-1.5/Talvix.exe", "talvix-2.0/new.pak" });
    QCOMPARE(record.size(), 2);
    QCOMPARE(record.verifiedDigest("talvix-1.5/Talvix.exe", someStamp(1)), digestOf("exe"));
    QVERIFY(record.verifiedDigest("talvix-1.5/data/données/ü.pak", someStamp(2)).isEmpty());

    record.retainOnly({});
    QCOMPARE(record.size(), 0);

    // What was forgotten is not written; what is verified again after it is.
    record = threeEntries(installDirectory());
    record.forget("talvix-1.5/Talvix.exe");
    record.forget("Talvix.exe");
    record.setVerified("talvix-1.5/Talvix.exe", someStamp(7), digestOf("again"));
    QCOMPARE(record.size(), 2);
    const QString file = dir.filePath("forgotten");
    QVERIFY(record.save(file));
    InstallRecord loaded(installDirectory());
    QVERIFY(loaded.load(file));
    QCOMPARE(loaded.size(), 2);
    QCOMPARE(loaded.verifiedDigest("talvix-1.5/Talvix.exe", someStamp(7)), digestOf("again"));
    QCOMPARE(loaded.verifiedDigest("talvix-1.5/data/données/ü.pak", someStamp(2)), digestOf("pak"));
    QVERIFY(loaded.verifiedDigest("talvix-1.5/Talvix.exe", someStamp(1)).isEmpty());
}

void tst_InstallRecord::concurrentLookups()
{
    constexpr int files = 20000;
    InstallRecord record(installDirectory());
    QList<int> indexes;
    for (int i = 0; i < files; ++i) {
        record.setVerified(
            QString("data/%1.pak").arg(i), someStamp(i), digestOf(QByteArray::number(i)));
        indexes.append(i);
    }
    // The record is filled before the threads start, and the const reference allows just const
    // methods, so this covers lookups running together, not lookups beside changes.
    const InstallRecord &shared = record;
    // Every file looked up four times over, from the pool's threads at once.
    QList<int> all;
    for (int round = 0; round < 4; ++round)
        all += indexes;
    // blockingMapped returns after the last lookup, so the captured reference stays valid. All 4 *
    // 20000 = 80000 results must be true.
    const QList<bool> found = QtConcurrent::blockingMapped(all, [&shared](int i) {
        return shared.verifiedDigest(QString("data/%1.pak").arg(i), someStamp(i))
            == digestOf(QByteArray::number(i));
    });
    QCOMPARE(found.count(true), all.size());
}

void tst_InstallRecord::hundredThousandEntries()
{
    const InstallRecord record = largeRecord();
    const QString file = dir.filePath("large-record");
    QElapsedTimer timer;
    timer.start();
    qint64 cpu = threadCpuMs();
    QVERIFY(record.save(file));
    const qint64 saveMs = timer.elapsed();
    const qint64 saveCpuMs = threadCpuMs() - cpu;
    InstallRecord loaded(installDirectory());
    timer.restart();
    cpu = threadCpuMs();
    QVERIFY(loaded.load(file));
    const qint64 loadMs = timer.elapsed();
    const qint64 loadCpuMs = threadCpuMs() - cpu;
    QCOMPARE(loaded.size(), largeRecordSize);
    QCOMPARE(loaded.verifiedDigest(
                 "talvix-1.5.0/Data/Textures/Pack199/texture_99999.dds", someStamp(99999)),
        digestOf("99999"));
    qInfo("100,000 entries, %lld bytes: saved in %lld ms (%lld ms on the CPU), loaded in %lld ms "
          "(%lld ms on the CPU)",
        QFileInfo(file).size(), saveMs, saveCpuMs, loadMs, loadCpuMs);
    // Ten times the aim (well under 100 ms each), on the CPU, so that a busy
    // machine passes and a slow algorithm does not.
    QCOMPARE_LT(saveCpuMs, 1000);
    QCOMPARE_LT(loadCpuMs, 1000);
}

void tst_InstallRecord::hundredThousandEntriesMemory()
{
    const QString file = dir.filePath("large-record-memory");
    QVERIFY(largeRecord().save(file));
    // The large record was a temporary and is gone by now. glibc serves big blocks by mmap and
    // counts them in hblkhd, apart from uordblks, so both are added.
    const size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
    InstallRecord loaded(installDirectory());
    QVERIFY(loaded.load(file));
    const size_t after = mallinfo2().uordblks + mallinfo2().hblkhd;
    if (after == before)
        QSKIP("The allocator keeps no statistics (a sanitizer build)");
    const double megabytes = double(after - before) / (1 << 20);
    qInfo("100,000 entries take %.1f MB in memory", megabytes);
    // 64 MB for 100,000 entries is about 671 bytes each. The longest path here has 52 characters,
    // or 104 bytes in UTF-16. Memory that load has freed again isn't counted.
    QCOMPARE_LT(megabytes, 64.0);
}

void tst_InstallRecord::fileStampOfFile()
{
    const QString path = dir.filePath("stamped");
    QVERIFY(writeFile(path, "twelve bytes"));
    const platform::FileStamp stamp = platform::fileStamp(path);
    QVERIFY(stamp.valid);
    QCOMPARE(stamp.size, 12);
    const QFileInfo info(path);
    // Qt gives file times in milliseconds, so the nanoseconds are cut down to compare them.
    QCOMPARE(stamp.modifiedNs / 1000000,
        info.fileTime(QFileDevice::FileModificationTime).toMSecsSinceEpoch());
    QCOMPARE(stamp.changedNs / 1000000,
        info.fileTime(QFileDevice::FileMetadataChangeTime).toMSecsSinceEpoch());
    QVERIFY(stamp.fileId != 0);
    QCOMPARE(platform::fileStamp(path), stamp);

    // A copy with the same bytes is another file.
    const QString copy = dir.filePath("stamped-copy");
    // Both files exist at the same time on one volume, so their ids must differ.
    QVERIFY(QFile::copy(path, copy));
    const platform::FileStamp copyStamp = platform::fileStamp(copy);
    QCOMPARE(copyStamp.volume, stamp.volume);
    QVERIFY(copyStamp.fileId != stamp.fileId);
}

void tst_InstallRecord::fileStampInvalid_data()
{
    QTest::addColumn<QString>("path");
    QTest::addRow("missing") << dir.filePath("no-such-file");
    QTest::addRow("folder") << dir.path();
    // Opening a pipe to read normally blocks until a writer comes, so a stamp that opened the file
    // first could hang here.
    const QString fifo = dir.filePath("fifo");
    QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QTest::addRow("named pipe") << fifo;
    QTest::addRow("device") << "/dev/null";
}

void tst_InstallRecord::fileStampInvalid()
{
    QFETCH(QString, path);
    const platform::FileStamp stamp = platform::fileStamp(path);
    QVERIFY(!stamp.valid);
    // A folder has a size and times of its own; none of them may show in a stamp that isn't valid.
    QCOMPARE(stamp, platform::FileStamp());
}

void tst_InstallRecord::bytesChangedTimesRestored()
{
    const QString path = dir.filePath("rewritten");
    QVERIFY(writeFile(path, "original bytes"));
    const platform::FileStamp before = platform::fileStamp(path);
    InstallRecord record(installDirectory());
    record.setVerified("rewritten", before, digestOf("original bytes"));
    // Without the wait the rewrite could get the same change time as the first write, and with
    // size and modification time equal nothing would tell the two stamps apart.
    QVERIFY(waitForClockPast(before.changedNs));

    QVERIFY(writeFile(path, "modified bytes"));
    struct stat status;
    // Read for the access time, which is put back unchanged along with the old modification time.
    QCOMPARE(stat(QFile::encodeName(path).constData(), &status), 0);
    const timespec times[2]
        = { status.st_atim, { before.modifiedNs / 1000000000, before.modifiedNs % 1000000000 } };
    // Sets the access and modification times; the kernel sets the change time to now, and
    // utimensat can't choose it. The old time is split into seconds and nanoseconds:
    // 1700000000123456789 becomes 1700000000 and 123456789.
    QCOMPARE(utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);

    const platform::FileStamp after = platform::fileStamp(path);
    QVERIFY(after.valid);
    QCOMPARE(after.size, before.size);
    QCOMPARE(after.modifiedNs, before.modifiedNs);
    QCOMPARE(after.fileId, before.fileId);
    QCOMPARE(after.volume, before.volume);
    QCOMPARE_GT(after.changedNs, before.changedNs);
    QVERIFY(after != before);
    QVERIFY(record.verifiedDigest("rewritten", after).isEmpty());
}

void tst_InstallRecord::replacedBySameSizeAndTimes()
{
    const QString path = dir.filePath("replaced");
    const QString other = dir.filePath("replaced-by");
    QVERIFY(writeFile(path, "original bytes"));
    // Created while the first file still exists, so it can't be given the same file id. Both texts
    // are 14 bytes long.
    QVERIFY(writeFile(other, "modified bytes"));
    const platform::FileStamp before = platform::fileStamp(path);
    InstallRecord record(installDirectory());
    record.setVerified("replaced", before, digestOf("original bytes"));

    // UTIME_OMIT leaves the access time alone, and the 0 beside it is ignored.
    const timespec times[2]
        = { { 0, UTIME_OMIT }, { before.modifiedNs / 1000000000, before.modifiedNs % 1000000000 } };
    QCOMPARE(utimensat(AT_FDCWD, QFile::encodeName(other).constData(), times, 0), 0);
    // Renaming puts the other file itself at the path, with its own id. That difference is
    // certain, so no wait for the clock is needed here.
    QCOMPARE(rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()), 0);

    const platform::FileStamp after = platform::fileStamp(path);
    QVERIFY(after.valid);
    QCOMPARE(after.size, before.size);
    QCOMPARE(after.modifiedNs, before.modifiedNs);
    QCOMPARE(after.volume, before.volume);
    QVERIFY(after.fileId != before.fileId);
    QVERIFY(after != before);
    QVERIFY(record.verifiedDigest("replaced", after).isEmpty());
}

// Runs with a QCoreApplication, so no display is needed. The moc file is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_InstallRecord)
#include "tst_installrecord.moc"
