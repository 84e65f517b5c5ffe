/*
 * Checks the SHA-256 class and the updater's file hashing against QCryptographicHash. Files of
 * chosen sizes go into one temporary folder and are hashed both ways; the other tests feed data in
 * pieces, or ask for a missing file, a folder or another algorithm. The tests share nothing but
 * that folder, where their file names do not collide.
 */
#include "updater/release/sha256.h"
#include "updater/updater.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

// The fast digest must agree with QCryptographicHash byte for byte, around the
// block sizes of both SHA-256 (64 bytes) and our reads (1 MiB).
class tst_Sha256 : public QObject {
    Q_OBJECT

private slots:
    void fileDigest_data();
    void fileDigest();
    void incremental();
    void unreadableFile();
    void otherAlgorithmRefused();

private:
    QTemporaryDir dir;
};

void tst_Sha256::fileDigest_data()
{
    QTest::addColumn<qint64>("size");
    // SHA-256 padding takes at least 9 bytes, so 55 bytes still fit one block (55 + 9 = 64) while
    // 56 need a second. The last size takes several reads and ends in a partial one.
    for (const qint64 size : { 0, 1, 55, 56, 63, 64, 65, 127, 128, (1 << 20) - 1, 1 << 20,
             (1 << 20) + 1, 3 * (1 << 20) + 17 })
        QTest::addRow("%lld bytes", size) << size;
}

void tst_Sha256::fileDigest()
{
    QFETCH(qint64, size);
    QByteArray data(size, Qt::Uninitialized);
    // Seeded with the size, so a failing row sees the same bytes again on the next run.
    QRandomGenerator generator { quint32(size) };
    for (char &c : data)
        c = char(generator.generate());
    const QString path = dir.filePath(QString::number(size));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(data);
    file.close();

    const QByteArray expected = QCryptographicHash::hash(data, QCryptographicHash::Sha256);
    // Starts at -1 so that the row of 0 bytes proves hashFile sets the size.
    qint64 hashedSize = -1;
    QCOMPARE(Sha256::hashFile(path, &hashedSize), expected);
    QCOMPARE(hashedSize, size);

    Updater updater;
    const FileHashResult result = updater.fileHash(path, QCryptographicHash::Sha256);
    QVERIFY(result.ok);
    QCOMPARE(result.digest, expected);
    QCOMPARE(result.size, size);
}

void tst_Sha256::incremental()
{
    const QByteArray data = QByteArray("The quick brown fox jumps over the lazy dog").repeated(9);
    Sha256 hash;
    // The 387 bytes go in as 55 pieces of 7 and one of 2. As 64 is no multiple of 7, pieces
    // straddle block ends: the tenth covers bytes 63 to 69.
    for (qsizetype i = 0; i < data.size(); i += 7)
        hash.addData(data.constData() + i, qMin<qsizetype>(7, data.size() - i));
    QCOMPARE(hash.result(), QCryptographicHash::hash(data, QCryptographicHash::Sha256));
}

void tst_Sha256::unreadableFile()
{
    Updater updater;
    const FileHashResult missing
        = updater.fileHash(dir.filePath("does-not-exist"), QCryptographicHash::Sha256);
    QVERIFY(!missing.ok);
    QVERIFY(missing.digest.isEmpty());
    QCOMPARE(missing.size, 0);
    // A directory opens but cannot be read.
    QVERIFY(!updater.fileHash(dir.path(), QCryptographicHash::Sha256).ok);
}

void tst_Sha256::otherAlgorithmRefused()
{
    const QString path = dir.filePath("md5");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x");
    file.close();
    Updater updater;
    QVERIFY(!updater.fileHash(path, QCryptographicHash::Md5).ok);
    // The same file hashes with SHA-256, so the refusal above came from the algorithm and not from
    // the file.
    QVERIFY(updater.fileHash(path, QCryptographicHash::Sha256).ok);
}

QTEST_GUILESS_MAIN(tst_Sha256)
#include "tst_sha256.moc"
