/*
 * Checks where file content is cut into chunks, and how the list of those chunks is written,
 * bounded in size and read back. chunkLengths feeds bytes to a ContentChunker and turns the
 * reported cuts into lengths, which the tests compare with fixed lists, with each other and with
 * what ChunkIndex::ofFile finds in a file on disk. Input for the reader also comes from
 * IndexFields, which lays out the bytes itself, so that an error shared by serialize and parse
 * still shows. Random content is seeded, so a failure repeats on the next run. The tests share
 * only a temporary folder, where a file written under a used name replaces the earlier one.
 */
#include "updater/transfer/chunkindex.h"
#include "updater/transfer/contentchunker.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <numeric>
#include <optional>
#include <random>

// Content-defined chunking and the chunk index on real files: boundaries
// that survive edits elsewhere in a file, and an index reader that takes
// nothing malformed.
class tst_Chunking : public QObject {
    Q_OBJECT

private slots:
    void formatIsPinned();
    // Qt Test pairs a test with the function of the same name ending in _data, runs that one first
    // and then calls the test once for each row.
    void blockSizeDoesNotMatter_data();
    void blockSizeDoesNotMatter();
    void lengthsStayInBounds_data();
    void lengthsStayInBounds();
    void uniformContentCutsAtTheMaximum();
    void cutsDependOnlyOnTheLastBytes();
    void randomContentAveragesNearTheTarget();
    void unchangedRegionsKeepTheirChunks_data();
    void unchangedRegionsKeepTheirChunks();
    void indexOfFile_data();
    void indexOfFile();
    void unreadableFile();
    void cancelledRead();
    void headerLayout();
    void maximumSizeIsReachable_data();
    void maximumSizeIsReachable();
    void indexOfAHugeFileIsBounded();
    void parse_data();
    void parse();

private:
    QString writeFile(const QString &name, const QByteArray &content);

    // Removed with its content when the test object is destroyed.
    QTemporaryDir dir;
};

namespace {

// 64-bit, so that products such as 32 * mib are computed in 64 bits.
constexpr qint64 kib = 1024;
constexpr qint64 mib = 1024 * kib;
// Taken from the chunker, so the tests built on them follow a change; headerLayout holds the
// actual values, 16384 and 262144.
constexpr qint32 minimum = ContentChunker::minimumLength;
constexpr qint32 maximum = ContentChunker::maximumLength;

// std::mt19937_64's sequence is fixed by the C++ standard, so the bytes are
// the same everywhere.
QByteArray randomBytes(qint64 size, quint64 seed)
{
    std::mt19937_64 generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    qint64 at = 0;
    // Eight bytes come from each generator value. What is left over takes one value per byte:
    // 16383 bytes are 2047 values and then 7 more. Two runs with one seed therefore begin with the
    // same bytes, so content that must differ needs another seed.
    for (; at + 8 <= size; at += 8)
        qToLittleEndian(quint64(generator()), bytes.data() + at);
    for (; at < size; ++at)
        bytes[at] = char(generator());
    return bytes;
}

// The chunk lengths of content when it arrives in blocks of blockSize, which must be above zero or
// the loop does not advance. Empty content gives an empty list.
QList<qint64> chunkLengths(const QByteArray &content, qsizetype blockSize)
{
    ContentChunker chunker;
    QList<qint64> lengths;
    qint64 chunkStart = 0;
    for (qsizetype at = 0; at < content.size(); at += blockSize) {
        for (const qsizetype end :
            chunker.feed(content.constData() + at, qMin(blockSize, content.size() - at))) {
            // feed reports cuts relative to the block it was given. With blocks of 65536 a cut at
            // 72945 comes from the second block as 7409, and 65536 + 7409 - 0 gives the length.
            lengths.append(at + end - chunkStart);
            chunkStart = at + end;
        }
    }
    // The bytes after the last cut form the last chunk. When the content ends exactly at a cut
    // nothing is open, and no chunk of zero bytes is added.
    if (chunker.openLength() > 0)
        lengths.append(chunker.openLength());
    return lengths;
}

qint64 sum(const QList<qint64> &values)
{
    // The type of the start value is the type of the running sum, hence 64 bits.
    return std::accumulate(values.cbegin(), values.cend(), qint64(0));
}

QByteArray sha256(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

// The bytes of the new file that lie in chunks the old file has too.
qint64 coveredBytes(const ChunkIndex &old, const ChunkIndex &now)
{
    // Chunks are matched by digest alone, so one that moved to another offset still counts, and
    // one that occurs several times in the new file counts each time.
    QSet<QByteArray> known;
    for (const ChunkIndex::Chunk &chunk : old.chunks())
        known.insert(chunk.digest);
    qint64 covered = 0;
    for (const ChunkIndex::Chunk &chunk : now.chunks())
        covered += known.contains(chunk.digest) ? chunk.length : 0;
    return covered;
}

// An index written field by field, independently of ChunkIndex::serialize.
struct IndexFields {
    // The defaults describe the index of an empty file: no chunks and size 0. A test changes only
    // the fields it is about.
    QByteArray magic = "TLXCHNK1";
    quint32 version = 1;
    quint32 minimumLength = ContentChunker::minimumLength;
    quint32 averageLength = ContentChunker::averageLength;
    quint32 maximumLength = ContentChunker::maximumLength;
    quint32 tableId = ContentChunker::tableId;
    quint64 fileSize = 0;
    QList<quint32> lengths;
    // Set only to let the header contradict the entries that follow.
    std::optional<quint64> chunkCount; // the number of lengths unless set

    QByteArray encode() const
    {
        // The header takes 8 + 5 * 4 + 2 * 8 = 44 bytes and each chunk 4 + 32 = 36. The digests
        // are hashes of the chunk's number: parse gets no file content to compare them with.
        QByteArray bytes = magic;
        for (const quint32 value :
            { version, minimumLength, averageLength, maximumLength, tableId })
            append(bytes, value);
        append(bytes, fileSize);
        append(bytes, chunkCount.value_or(lengths.size()));
        for (qsizetype i = 0; i < lengths.size(); ++i) {
            append(bytes, lengths.at(i));
            bytes.append(sha256(QByteArray::number(i)));
        }
        return bytes;
    }

    // Writes as many bytes as the type has, so the type of a field decides its width in the index:
    // 4 for quint32, 8 for quint64.
    template<typename T> static void append(QByteArray &bytes, T value)
    {
        char raw[sizeof(T)];
        qToLittleEndian(value, raw);
        bytes.append(raw, sizeof(T));
    }
};

// Three chunks of 20000, 262144 and 30000 bytes, 312144 in all, with a middle one of exactly the
// largest length allowed. parse_data derives most of its broken indexes from this one.
IndexFields wellFormed()
{
    IndexFields fields;
    fields.lengths = { 20000, quint32(maximum), 30000 };
    fields.fileSize = 20000 + maximum + 30000;
    return fields;
}

} // namespace

// Gives the full path, or an empty string when the file cannot be opened or written whole.
QString tst_Chunking::writeFile(const QString &name, const QByteArray &content)
{
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return {};
    return file.fileName();
}

// The boundaries are part of the index format: an installer and a publisher
// built apart must cut the same bytes the same way. These lengths come from a
// separate model of the rule (SplitMix64 table, 64-byte window, 18 zero bits
// below the average length and 14 above), not from this code.
void tst_Chunking::formatIsPinned()
{
    // A failure means that the cuts have moved. Copying the new lengths here would hide that
    // indexes made with the old cuts no longer fit.
    const QList<qint64> expected { 72945, 112044, 77930, 66934, 91094, 107137, 73098, 76414, 80677,
        66184, 72684, 70728, 65728, 48855, 117552, 35916, 47113, 73655, 76575, 74577, 71213, 77408,
        25796, 82051, 38137, 66448, 67914, 69748, 90597 };
    QCOMPARE(chunkLengths(randomBytes(2 * mib, 2024), mib), expected);
}

void tst_Chunking::blockSizeDoesNotMatter_data()
{
    QTest::addColumn<qsizetype>("blockSize");
    // One byte at a time, just below and at the 64-byte window, a common buffer size, just below
    // the minimum, just above the maximum, and a block that spans many chunks.
    for (const qsizetype size : { qsizetype(1), qsizetype(63), qsizetype(64), qsizetype(4096),
             qsizetype(minimum - 1), qsizetype(maximum + 1), qsizetype(mib + 3) })
        QTest::addRow("%lld", qint64(size)) << size;
}

void tst_Chunking::blockSizeDoesNotMatter()
{
    QFETCH(qsizetype, blockSize);
    const QByteArray content = randomBytes(3 * mib + 777, 7);
    const QList<qint64> whole = chunkLengths(content, content.size());
    // Guards against a comparison that proves little: a chunker that cut only at the maximum would
    // give 13 chunks here for every block size.
    QVERIFY(whole.size() > 20);
    QCOMPARE(chunkLengths(content, blockSize), whole);
}

void tst_Chunking::lengthsStayInBounds_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("random") << randomBytes(8 * mib + 5, 1);
    QTest::newRow("zeros") << QByteArray(mib + 1, '\0');
    // The text repeats every 12 bytes, less than the 64-byte window, so the window has only 12
    // different contents. If none of them is a cut, the maximum has to end the chunks.
    QTest::newRow("short repeating text") << QByteArray("harbour map\n").repeated(300000);
    QTest::newRow("random, then zeros")
        << randomBytes(mib, 3) + QByteArray(mib, '\0') + randomBytes(mib, 4);
    QTest::newRow("shorter than the minimum") << randomBytes(minimum - 1, 5);
    QTest::newRow("one byte") << QByteArray(1, 'x');
    QTest::newRow("empty") << QByteArray();
}

void tst_Chunking::lengthsStayInBounds()
{
    QFETCH(QByteArray, content);
    const QList<qint64> lengths = chunkLengths(content, 64 * kib);
    // Nothing is lost or counted twice. For empty content this is the whole check, as the loop
    // below has no chunk to look at.
    QCOMPARE(sum(lengths), qint64(content.size()));
    for (qsizetype i = 0; i < lengths.size(); ++i) {
        // Only the last chunk may be below the minimum, because it ends with the content and not
        // at a cut.
        const qint64 lowest = i + 1 == lengths.size() ? 1 : minimum;
        QVERIFY2(lengths.at(i) >= lowest && lengths.at(i) <= maximum,
            qPrintable(QString("chunk %1 is %2 bytes").arg(i).arg(lengths.at(i))));
    }
}

// Content with no cut point must still end its chunks.
void tst_Chunking::uniformContentCutsAtTheMaximum()
{
    // The first block of 1 MiB ends exactly at the fourth cut, and the one byte left arrives in a
    // block of its own.
    const QList<qint64> expected { maximum, maximum, maximum, maximum, 1 };
    QCOMPARE(chunkLengths(QByteArray(4 * maximum + 1, '\0'), mib), expected);
}

// Whether a chunk ends is decided by the last 64 bytes (and the chunk's
// length), never by what came before them: a cut right after the minimum
// length, where the hash has only just filled, stays when another chunk of
// other bytes precedes it.
void tst_Chunking::cutsDependOnlyOnTheLastBytes()
{
    constexpr qint64 cut = minimum + 10;
    QByteArray content = randomBytes(2 * minimum, 5);
    bool found = false;
    // Tries values for the four bytes just before the cut until the chunk ends there. With 18 zero
    // bits wanted, one value in 262144 fits on average; the limit is 64 times that, so a search
    // that finds nothing points to a changed rule.
    for (quint32 attempt = 0; attempt < (1u << 24) && !found; ++attempt) {
        qToLittleEndian(attempt, content.data() + cut - 4);
        // A fresh chunker each time, since one that was fed before carries its state on. The
        // comparison also refuses content that already cuts between the minimum and the wanted
        // place.
        found = ContentChunker().feed(content.constData(), cut) == QList<qsizetype> { cut };
    }
    QVERIFY(found);
    const QList<qint64> alone = chunkLengths(content, mib);
    QCOMPARE(alone.first(), cut);
    // Zeros of the maximum length make exactly one chunk, so a new chunk starts where content
    // does. If the hash kept anything from the zeros, the cut at 16394 would move.
    QCOMPARE(
        chunkLengths(QByteArray(maximum, '\0') + content, mib), QList<qint64> { maximum } + alone);
}

void tst_Chunking::randomContentAveragesNearTheTarget()
{
    const QList<qint64> lengths = chunkLengths(randomBytes(32 * mib, 11), mib);
    const qint64 average = 32 * mib / lengths.size();
    qInfo("%lld chunks, %lld bytes on average", qint64(lengths.size()), average);
    // For 32 MiB this allows 373 to 585 chunks. The range reaches further above 64 KiB than below:
    // the 29 chunks in formatIsPinned already average about 70 KiB.
    QVERIFY2(average >= 56 * kib && average <= 88 * kib, qPrintable(QString::number(average)));
}

void tst_Chunking::unchangedRegionsKeepTheirChunks_data()
{
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<qint64>("removed");
    QTest::addColumn<qint64>("inserted");
    QTest::newRow("1 MiB inserted at the start") << qint64(0) << qint64(0) << mib;
    // A change is a removal and an insertion of the same size at one place.
    QTest::newRow("1 MiB changed in the middle") << 16 * mib << mib << mib;
    QTest::newRow("1 MiB removed at the start") << qint64(0) << mib << qint64(0);
    QTest::newRow("one byte inserted early") << qint64(100) << qint64(0) << qint64(1);
    QTest::newRow("one byte removed in the middle") << 16 * mib << qint64(1) << qint64(0);
}

void tst_Chunking::unchangedRegionsKeepTheirChunks()
{
    QFETCH(qint64, offset);
    QFETCH(qint64, removed);
    QFETCH(qint64, inserted);
    const QByteArray old = randomBytes(32 * mib, 1);
    // The inserted bytes need another seed than the old file: with seed 1, a MiB put at the start
    // would repeat the old file's first MiB and count as unchanged.
    const QByteArray now = old.left(offset) + randomBytes(inserted, 2) + old.mid(offset + removed);

    bool ok = false;
    const ChunkIndex oldIndex = ChunkIndex::ofFile(writeFile("old", old), &ok);
    QVERIFY(ok);
    const ChunkIndex newIndex = ChunkIndex::ofFile(writeFile("new", now), &ok);
    QVERIFY(ok);
    // Bytes in chunks the old file lacks, less the inserted ones, which are new in any case. If
    // one inserted byte alters a single chunk that is then 70000 long, this is 69999.
    const qint64 lostBeyondChange = now.size() - coveredBytes(oldIndex, newIndex) - inserted;
    qInfo("%lld bytes beyond the %lld changed ones are in chunks the old file lacks",
        lostBeyondChange, inserted);
    // At most the chunk the change begins in and the one it ends in.
    QVERIFY2(lostBeyondChange <= 2 * maximum, qPrintable(QString::number(lostBeyondChange)));
}

void tst_Chunking::indexOfFile_data()
{
    QTest::addColumn<QByteArray>("content");
    // Sizes on both sides of the minimum, just above the maximum, and with and without an odd
    // rest. The size is also the seed, so the rows hold different bytes.
    for (const qint64 size : { qint64(0), qint64(1), qint64(minimum - 1), qint64(minimum),
             qint64(minimum + 1), qint64(maximum + 1), 4 * mib, 4 * mib + 12345 })
        QTest::addRow("%lld random bytes", size) << randomBytes(size, quint64(size));
    QTest::newRow("1 MiB of zeros") << QByteArray(mib, '\0');
}

void tst_Chunking::indexOfFile()
{
    QFETCH(QByteArray, content);
    const QString path = writeFile("file", content);
    Sha256::Progress progress;
    QByteArray fileDigest;
    bool ok = false;
    // One call gives the index, the digest of the whole file and the count of bytes read; each is
    // checked against the content held in memory.
    const ChunkIndex index = ChunkIndex::ofFile(path, &ok, &progress, &fileDigest);
    QVERIFY(ok);
    QCOMPARE(fileDigest, sha256(content));
    QCOMPARE(progress.bytesDone.load(), qint64(content.size()));
    QCOMPARE(index.fileSize(), qint64(content.size()));

    // The block is larger than the content, so the expected lengths come from a single feed,
    // however ofFile splits its reading.
    const QList<qint64> lengths = chunkLengths(content, content.size() + 1);
    QCOMPARE(index.chunks().size(), lengths.size());
    qint64 offset = 0;
    for (qsizetype i = 0; i < lengths.size(); ++i) {
        const ChunkIndex::Chunk &chunk = index.chunks().at(i);
        // Chunks lie end to end from offset 0, without gaps or overlaps.
        QCOMPARE(chunk.offset, offset);
        QCOMPARE(qint64(chunk.length), lengths.at(i));
        QCOMPARE(chunk.digest, sha256(content.mid(offset, chunk.length)));
        offset += chunk.length;
    }

    const QByteArray serialized = index.serialize();
    QVERIFY(serialized.size() <= ChunkIndex::maximumSize(content.size()));
    // From this size on an index may take at most one percent of its file. Even with every chunk
    // at the minimum, the entries need only 36 bytes per 16384, about 0.22 percent.
    if (content.size() >= ChunkIndex::indexedFileSize)
        QVERIFY(serialized.size() * 100 <= content.size());
    const std::optional<ChunkIndex> parsed = ChunkIndex::parse(serialized, content.size());
    QVERIFY(parsed);
    QCOMPARE(parsed->fileSize(), index.fileSize());
    QCOMPARE(parsed->serialize(), serialized);
    // Offsets are not stored in the index; parse has to add them up from the lengths, so they are
    // compared separately.
    for (qsizetype i = 0; i < lengths.size(); ++i) {
        QCOMPARE(parsed->chunks().at(i).offset, index.chunks().at(i).offset);
        QCOMPARE(parsed->chunks().at(i).digest, index.chunks().at(i).digest);
    }
    // The file size given to parse must equal the one in the header, so an index is not taken for
    // a file of another size.
    QVERIFY(!ChunkIndex::parse(serialized, content.size() + 1));
}

void tst_Chunking::unreadableFile()
{
    // A missing file and a folder. ok starts as true, so the test sees that the call itself clears
    // it.
    for (const QString &path : { dir.filePath("missing"), dir.path() }) {
        bool ok = true;
        const ChunkIndex index = ChunkIndex::ofFile(path, &ok);
        QVERIFY(!ok);
        QVERIFY(index.chunks().isEmpty());
    }
}

void tst_Chunking::cancelledRead()
{
    const QString path = writeFile("file", randomBytes(mib, 1));
    Sha256::Progress progress;
    // Set before the call, so the read has to stop before it counts a single byte.
    progress.cancelled = true;
    bool ok = true;
    ChunkIndex::ofFile(path, &ok, &progress);
    QVERIFY(!ok);
    QCOMPARE(progress.bytesDone.load(), 0);
}

// The layout an installer built from other sources must read.
void tst_Chunking::headerLayout()
{
    // Below the minimum length, so the whole file is one chunk and its digest is that of the
    // content.
    const QByteArray content = randomBytes(10000, 3);
    bool ok = false;
    const QByteArray bytes = ChunkIndex::ofFile(writeFile("small", content), &ok).serialize();
    QVERIFY(ok);
    // Numbers are little-endian: 10000 is 0x2710 and appears as 10 27. Written out by hand, so
    // that a changed constant or field order in the code cannot change the expectation with it.
    const QByteArray expected = QByteArray("TLXCHNK1")
        + QByteArray::fromHex("01000000" // format version
                              "00400000" // minimum length, 16 KiB
                              "00000100" // average length, 64 KiB
                              "00000400" // maximum length, 256 KiB
                              "01000000" // gear table
                              "1027000000000000" // file size, 10000
                              "0100000000000000" // chunk count
                              "10270000") // the chunk's length
        + sha256(content);
    QCOMPARE(bytes.toHex(), expected.toHex());
    // With a single chunk the index is already as large as it can be: 44 + 36 = 80 bytes.
    QCOMPARE(ChunkIndex::maximumSize(content.size()), qint64(bytes.size()));
}

void tst_Chunking::maximumSizeIsReachable_data()
{
    QTest::addColumn<qint64>("fileSize");
    // One byte past a multiple of the minimum adds a whole entry: 16384 bytes allow one chunk and
    // 80 bytes of index, 16385 allow two and 116.
    for (const qint64 size :
        { qint64(0), qint64(1), qint64(minimum), qint64(minimum + 1), 4 * mib, 4 * mib + 1 })
        QTest::addRow("%lld", size) << size;
}

// The largest index there can be: every chunk but the last as short as
// allowed, the last one byte.
void tst_Chunking::maximumSizeIsReachable()
{
    QFETCH(qint64, fileSize);
    IndexFields fields;
    fields.fileSize = fileSize;
    // The step subtracts the length just appended. For 16385 the list becomes 16384 and 1; for 0
    // it stays empty.
    for (qint64 left = fileSize; left > 0; left -= fields.lengths.constLast())
        fields.lengths.append(quint32(left > minimum ? minimum : left));
    const QByteArray largest = fields.encode();
    // The bound must not only be computed but also accepted: an index of exactly this size is
    // valid.
    QVERIFY(ChunkIndex::parse(largest, fileSize));
    QCOMPARE(ChunkIndex::maximumSize(fileSize), qint64(largest.size()));
    if (fileSize >= ChunkIndex::indexedFileSize)
        QVERIFY(ChunkIndex::maximumSize(fileSize) * 100 <= fileSize);
}

// A file listed as huge lets no index grow with it: one past the bound is
// refused before a chunk is read, and no larger one is fetched.
void tst_Chunking::indexOfAHugeFileIsBounded()
{
    // At 60 GiB, chunks of the minimum length would need 3932160 entries, over 141 million bytes,
    // so here the fixed limit applies and not the file size.
    constexpr qint64 listed = 60LL << 30;
    QCOMPARE(ChunkIndex::maximumSize(listed), ChunkIndex::largestIndex);
    // 36 bytes are one more entry.
    QVERIFY(!ChunkIndex::isPossibleSize(ChunkIndex::largestIndex + 36, listed));
    IndexFields fields;
    // The division gives the number of entries that fit below the limit, and one more goes past
    // it. All else in this index is valid, as the last check shows, so only the size can be the
    // reason for the refusal.
    const qint64 chunks = (ChunkIndex::largestIndex - 44) / 36 + 1; // 44: the header
    fields.fileSize = chunks * minimum;
    fields.lengths = QList<quint32>(chunks, quint32(minimum));
    const QByteArray tooLarge = fields.encode();
    QVERIFY(tooLarge.size() > ChunkIndex::largestIndex);
    QVERIFY(!ChunkIndex::parse(tooLarge, fields.fileSize));
    // One chunk fewer fits, and is read.
    fields.lengths.removeLast();
    // The file size has to follow the removed chunk, or the lengths would no longer add up to it.
    fields.fileSize -= minimum;
    QVERIFY(ChunkIndex::parse(fields.encode(), fields.fileSize));
}

void tst_Chunking::parse_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("fileSize");
    QTest::addColumn<bool>("accepted");

    const IndexFields good = wellFormed();
    const qint64 size = qint64(good.fileSize);
    // Passes the size from the header as the listed one, so that a difference between the two is
    // not what gets these rows refused.
    auto refused = [](const char *name, const IndexFields &fields) {
        QTest::newRow(name) << fields.encode() << qint64(fields.fileSize) << false;
    };
    // Starts from a fresh copy of the good index each time, so no change carries over into another
    // row.
    auto changed = [&](auto change) {
        IndexFields fields = good;
        change(fields);
        return fields;
    };

    QTest::newRow("well-formed") << good.encode() << size << true;
    QTest::newRow("empty file") << IndexFields().encode() << qint64(0) << true;
    QTest::newRow("last chunk shorter than the minimum") << changed([](IndexFields &f) {
        f.lengths = { 20000, 5 };
        f.fileSize = 20005;
    }).encode() << qint64(20005) << true;

    QTest::newRow("no bytes") << QByteArray() << size << false;
    // One byte less than the 44 of the header.
    QTest::newRow("header cut short") << good.encode().left(43) << size << false;
    QTest::newRow("entries cut short") << good.encode().chopped(1) << size << false;
    QTest::newRow("trailing byte") << good.encode() + 'x' << size << false;
    QTest::newRow("other file size") << good.encode() << size + 1 << false;
    QTest::newRow("negative file size") << good.encode() << qint64(-1) << false;
    refused("wrong magic", changed([](IndexFields &f) { f.magic = "TLXCHNK2"; }));
    refused("format version 2", changed([](IndexFields &f) { f.version = 2; }));
    refused("other minimum", changed([](IndexFields &f) { f.minimumLength = 8192; }));
    refused("other average", changed([](IndexFields &f) { f.averageLength = 32768; }));
    refused("other maximum", changed([](IndexFields &f) { f.maximumLength = 1 << 20; }));
    refused("other gear table", changed([](IndexFields &f) { f.tableId = 2; }));
    refused("count one more than the entries", changed([](IndexFields &f) { f.chunkCount = 4; }));
    refused("count one less than the entries", changed([](IndexFields &f) { f.chunkCount = 2; }));
    refused("count of zero", changed([](IndexFields &f) { f.chunkCount = 0; }));
    // 36 times 2^62 is a multiple of 2^64, so a size computed in 64 bits would wrap to 0.
    refused("count the bytes cannot hold",
        changed([](IndexFields &f) { f.chunkCount = quint64(1) << 62; }));
    // Here 36 times the count wraps to 108, exactly the bytes of the three entries. A check that
    // multiplies without a bound would accept it.
    refused("count that wraps to the entries",
        changed([](IndexFields &f) { f.chunkCount = 3 + (quint64(1) << 63); }));
    refused("chunk of zero bytes", changed([](IndexFields &f) {
        f.lengths = { 20000, 0, quint32(maximum), 30000 };
    }));
    // The last chunk gives up the byte the middle one gains, so the sum still equals the file size
    // and only the length limit is broken. The rows for chunks that are empty or too short keep
    // the sum in the same way.
    refused("chunk longer than the maximum", changed([](IndexFields &f) {
        f.lengths = { 20000, quint32(maximum + 1), 29999 };
    }));
    refused("last chunk longer than the maximum", changed([](IndexFields &f) {
        f.lengths = { 20000, 30000, quint32(maximum + 1) };
        f.fileSize = 50001 + maximum;
    }));
    // Read as a signed 32-bit number this length is -1, which would slip under the maximum.
    refused("length that wraps", changed([](IndexFields &f) {
        f.lengths = { 20000, 0xffffffff, 30000 };
    }));
    refused("middle chunk shorter than the minimum", changed([](IndexFields &f) {
        f.lengths = { 20000, quint32(minimum - 1), quint32(maximum), 30000 - minimum + 1 };
    }));
    refused("first chunk shorter than the minimum", changed([](IndexFields &f) {
        f.lengths = { quint32(minimum - 1), quint32(maximum), 20000 + 30000 - minimum + 1 };
    }));
    refused("lengths short of the file size", changed([](IndexFields &f) { f.fileSize += 1; }));
    refused("lengths beyond the file size", changed([](IndexFields &f) { f.fileSize -= 1; }));
    // A file of 2^40 bytes could have a far larger index, so the size of this one is plausible;
    // the lengths still have to add up to the file size.
    refused("a huge file with few entries",
        changed([](IndexFields &f) { f.fileSize = quint64(1) << 40; }));
}

void tst_Chunking::parse()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, fileSize);
    QFETCH(bool, accepted);
    const std::optional<ChunkIndex> index = ChunkIndex::parse(bytes, fileSize);
    // Checked first, because the value below may only be read when there is one.
    QCOMPARE(index.has_value(), accepted);
    // Writing an accepted index again must give the same bytes, which shows that parse kept every
    // field.
    if (accepted)
        QCOMPARE(index->serialize(), bytes);
}

// Provides main with a core application and no GUI, so the test runs without a display.
QTEST_GUILESS_MAIN(tst_Chunking)
#include "tst_chunking.moc"
