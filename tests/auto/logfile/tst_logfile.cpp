/*
 * Tests the log at three levels: LogFile alone with exact bytes and a tiny cap, SupportLog as Qt's
 * message handler in this process, and the real installer as a separate process. The SupportLog
 * tests install capture() first, so that SupportLog forwards to it; what lands in captured can
 * then be compared with the file, whose lines messagesWithTimeBetween() strips of their times.
 * init() gives each test function and data row a new temporary folder and an empty captured list.
 */
#include "app/logfile.h"
#include "app/supportlog.h"
#include "common/fixedtexts.h"
#include "httpstestserver.h"
#include "installerprocess.h"
#include "isolatedprofile.h"
#include "releasefixture.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMutex>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

// A category other than the default: the file puts its name before the message, while the
// forwarded message stays bare.
Q_LOGGING_CATEGORY(testCategory, "talvix.test")

// The log a player can send: a capped file of at most two parts, fed with
// every line the process logs, from any thread, while Qt's own output still
// gets each line.
class tst_LogFile : public QObject {
    Q_OBJECT

private slots:
    void init();

    void appendsLinesAndMakesTheFolder();
    void startsNewFileAtTheCap_data();
    void startsNewFileAtTheCap();
    void capCountsEarlierLines();
    void previousThatIsNoFileGoes();
    void supportLogWritesLinesAndForwards();
    void supportLogTakesLinesFromThreads();
    void heldLinesGoOutSoonAndBeforeAWarning();
    void programLogsToFileAndStandardError();

private:
    QString logPath() const;

    std::unique_ptr<QTemporaryDir> folder;
};

namespace {

// Globals, because a Qt message handler is a plain function pointer and cannot carry state.
// Several threads may log at once, so captured is changed under the mutex.
QMutex capturedMutex;
QStringList captured;

void capture(QtMsgType, const QMessageLogContext &, const QString &message)
{
    const QMutexLocker locker(&capturedMutex);
    captured << message;
}

// A file that is missing or cannot be read gives empty content, so a part that should not exist
// compares equal to an empty list in fileLines().
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // A short write counts as failure too.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QStringList lines(const QByteArray &text)
{
    // "a\nb\n" splits into "a", "b" and an empty piece after the last line break, which is
    // dropped. Only one piece goes, so a blank line at the end of a log still shows. Empty text
    // gives an empty list.
    QStringList result = QString::fromUtf8(text).split('\n');
    if (!result.isEmpty() && result.last().isEmpty())
        result.removeLast();
    return result;
}

QStringList fileLines(const QString &path)
{
    return lines(readFile(path));
}

// "l01", "l02", ...: four bytes a line with its line break.
QStringList numberedLines(int first, int last)
{
    QStringList result;
    // Padding to two digits keeps the lines equally long up to l99, and the cap arithmetic of the
    // tests rests on that.
    for (int i = first; i <= last; ++i)
        result << QString("l%1").arg(i, 2, 10, QChar('0'));
    return result;
}

// The messages of the file's lines, each of which must start with a UTC time
// that lies between from and to.
QStringList messagesWithTimeBetween(const QStringList &fileLines, QDateTime from, QDateTime to)
{
    // The first group is the time with milliseconds and a Z, the second the rest of the line,
    // including a category prefix.
    static const QRegularExpression timed(R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d\d\dZ) (.*)$)");
    QStringList messages;
    for (const QString &line : fileLines) {
        const QRegularExpressionMatch match = timed.match(line);
        const QDateTime time = QDateTime::fromString(match.captured(1), Qt::ISODateWithMs);
        // Both limits are included, so a line logged in the same millisecond as from passes. One
        // bad line empties the whole result, which makes the caller's comparison fail instead of
        // passing over it.
        if (!match.hasMatch() || time < from || time > to) {
            qWarning() << "Line without a time of this run:" << line;
            return {};
        }
        messages << match.captured(2);
    }
    return messages;
}

// Whether every line of part appears in whole, in the same order.
bool isSubsequence(const QStringList &part, const QStringList &whole)
{
    qsizetype next = 0;
    for (const QString &line : part) {
        // The search goes on behind the last hit: for a, c in a, b, c, next runs 0, 1, 3. Without
        // the step past each hit, a line repeated in part could match one line of whole twice.
        next = whole.indexOf(line, next);
        if (next < 0)
            return false;
        ++next;
    }
    return true;
}

} // namespace

void tst_LogFile::init()
{
    folder = std::make_unique<QTemporaryDir>();
    QVERIFY(folder->isValid());
    const QMutexLocker locker(&capturedMutex);
    captured.clear();
}

QString tst_LogFile::logPath() const
{
    // init() does not create the state folder, so the first append() in a new folder has to.
    return folder->filePath("state/installer.log");
}

void tst_LogFile::appendsLinesAndMakesTheFolder()
{
    LogFile log(logPath());
    QCOMPARE(log.path(), logPath());
    QCOMPARE(log.previousPath(), logPath() + ".1");
    log.append("first\n");
    log.append(QString("second line, \u00e4\u00f6\u00fc\n").toUtf8());
    // Read while log still exists, so append() itself must have brought the text into the file,
    // without help from the destructor.
    QCOMPARE(readFile(logPath()), QString("first\nsecond line, \u00e4\u00f6\u00fc\n").toUtf8());
    QVERIFY(!QFileInfo::exists(log.previousPath()));
}

void tst_LogFile::startsNewFileAtTheCap_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("current");
    QTest::addColumn<QStringList>("previous");
    // A cap of 16 bytes holds four lines.
    QTest::newRow("below the cap") << 3 << numberedLines(1, 3) << QStringList();
    QTest::newRow("at the cap") << 4 << numberedLines(1, 4) << QStringList();
    QTest::newRow("one line past") << 5 << numberedLines(5, 5) << numberedLines(1, 4);
    // l05 and l09 each start a new file. The second start pushes out l01 to l04, so no third part
    // appears.
    QTest::newRow("second start replaces the previous")
        << 9 << numberedLines(9, 9) << numberedLines(5, 8);
}

void tst_LogFile::startsNewFileAtTheCap()
{
    QFETCH(int, count);
    QFETCH(QStringList, current);
    QFETCH(QStringList, previous);

    LogFile log(logPath(), 16);
    for (const QString &line : numberedLines(1, count))
        log.append(line.toUtf8() + '\n');
    QCOMPARE(fileLines(logPath()), current);
    QCOMPARE(fileLines(log.previousPath()), previous);
    QStringList expectedFiles { "installer.log" };
    if (!previous.isEmpty())
        expectedFiles << "installer.log.1";
    // Comparing the full listing, hidden files included, also catches leftovers under other names.
    QCOMPARE(QDir(folder->filePath("state")).entryList(QDir::Files | QDir::Hidden), expectedFiles);
}

void tst_LogFile::capCountsEarlierLines()
{
    QVERIFY(QDir().mkpath(folder->filePath("state")));
    // Twelve bytes with the line break. l01 fills the file to exactly 16, and l02 would make it
    // 20, so l02 starts a new file.
    QVERIFY(writeFile(logPath(), "earlier run\n"));
    LogFile log(logPath(), 16);
    log.append("l01\n");
    QCOMPARE(fileLines(logPath()), QStringList({ "earlier run", "l01" }));
    log.append("l02\n");
    QCOMPARE(fileLines(logPath()), QStringList({ "l02" }));
    QCOMPARE(fileLines(log.previousPath()), QStringList({ "earlier run", "l01" }));
}

void tst_LogFile::previousThatIsNoFileGoes()
{
    LogFile log(logPath(), 16);
    // A folder is no log of ours: it goes, without following the link inside.
    const QString elsewhere = folder->filePath("elsewhere");
    QVERIFY(writeFile(elsewhere, "kept"));
    // Puts a folder where the previous part belongs. The nine lines below start a new file twice,
    // so first the folder has to give way and then an ordinary file.
    QVERIFY(QDir().mkpath(log.previousPath()));
    QVERIFY(QFile::link(elsewhere, log.previousPath() + "/link"));
    for (const QString &line : numberedLines(1, 9))
        log.append(line.toUtf8() + '\n');
    QCOMPARE(fileLines(logPath()), numberedLines(9, 9));
    QCOMPARE(fileLines(log.previousPath()), numberedLines(5, 8));
    QCOMPARE(readFile(elsewhere), QByteArray("kept"));
}

void tst_LogFile::supportLogWritesLinesAndForwards()
{
    const QDateTime from = QDateTime::currentDateTimeUtc();
    const QtMessageHandler before = qInstallMessageHandler(capture);
    {
        const SupportLog log(logPath());
        qDebug("plain line");
        qCWarning(testCategory) << "with a category";
    }
    // Logged after SupportLog is destroyed, so it must reach capture() but be missing from the
    // file.
    qDebug("after the log is gone");
    // qInstallMessageHandler() returns the handler it replaces, so this also shows that SupportLog
    // put capture() back.
    QVERIFY(qInstallMessageHandler(before) == capture);

    QCOMPARE(captured, QStringList({ "plain line", "with a category", "after the log is gone" }));
    QCOMPARE(messagesWithTimeBetween(fileLines(logPath()), from, QDateTime::currentDateTimeUtc()),
        QStringList({ "plain line", "talvix.test: with a category" }));
}

void tst_LogFile::supportLogTakesLinesFromThreads()
{
    constexpr int threadCount = 4;
    constexpr int linesPerThread = 250;
    const QDateTime from = QDateTime::currentDateTimeUtc();
    const QtMessageHandler before = qInstallMessageHandler(capture);
    {
        const SupportLog log(logPath());
        std::vector<std::unique_ptr<QThread>> threads;
        for (int t = 0; t < threadCount; ++t) {
            // t is captured by value because the loop changes it while the thread runs. The caller
            // owns the thread that create() returns, hence the unique_ptr.
            threads.emplace_back(QThread::create([t] {
                for (int i = 0; i < linesPerThread; ++i)
                    qDebug("thread %d line %d", t, i);
            }));
            threads.back()->start();
        }
        // The threads have to end before log goes out of scope, as their lines are meant to pass
        // through it.
        for (const auto &thread : threads)
            QVERIFY(thread->wait(30000));
    }
    // The threads have ended and capture() is no longer installed, so captured can be read below
    // without the mutex.
    qInstallMessageHandler(before);

    const QStringList messages
        = messagesWithTimeBetween(fileLines(logPath()), from, QDateTime::currentDateTimeUtc());
    // Whole lines, in the order Qt's output got them, each thread's in its own order.
    QCOMPARE(messages, captured);
    QCOMPARE(messages.size(), threadCount * linesPerThread);
    for (int t = 0; t < threadCount; ++t) {
        QStringList expected;
        for (int i = 0; i < linesPerThread; ++i)
            expected << QString("thread %1 line %2").arg(t).arg(i);
        // The lines of the four threads are mixed, so each thread's 250 are looked for as a
        // subsequence. The total of 1000 checked above leaves no room for extra lines.
        QVERIFY2(isSubsequence(expected, messages), qPrintable(QString::number(t)));
    }
}

void tst_LogFile::heldLinesGoOutSoonAndBeforeAWarning()
{
    const QDateTime from = QDateTime::currentDateTimeUtc();
    const QtMessageHandler before = qInstallMessageHandler(capture);
    const auto written = [&] {
        // Reads the file and takes the end time anew on each call, because lines arrive while the
        // test waits. A file that is not there yet gives an empty list, so the wait simply goes
        // on.
        return messagesWithTimeBetween(fileLines(logPath()), from, QDateTime::currentDateTimeUtc());
    };
    {
        const SupportLog log(logPath());
        // No line follows it, and the log stays: it is still written soon.
        qDebug("alone");
        QTRY_COMPARE_WITH_TIMEOUT(written(), QStringList({ "alone" }), 2000);
        // A warning is written at once, after what was held before it.
        qDebug("held");
        qWarning("warned");
        // A single comparison without retries, so a warning still held back would fail here.
        QCOMPARE(written(), QStringList({ "alone", "held", "warned" }));
    }
    qInstallMessageHandler(before);
}

void tst_LogFile::programLogsToFileAndStandardError()
{
    IsolatedProfile profile;
    QVERIFY(profile.isValid());
    HttpsTestServer server;
    QVERIFY(server.listen());
    profile.setSchemaUrl(server.baseUrl() + "/schema.json");
    // The test client's binary is published as Talvix.exe, so the program launched after the
    // update is one that writes clientLog.
    const QByteArray client = readFile(TALVIX_TESTCLIENT_PATH);
    QVERIFY(!client.isEmpty());
    ReleaseFixture(1.21).add("/talvix-1.0.0/Talvix.exe", client).publishOn(server);

    const QDateTime from = QDateTime::currentDateTimeUtc();
    InstallerProcess installer(TALVIX_INSTALLER_PATH, profile);
    const QString clientLog = profile.path() + "/client.log";
    // Set before start(), so that the installer has it in its environment and the client it
    // launches can inherit it.
    installer.setEnvironmentVariable("TALVIX_TESTCLIENT_LOG", clientLog);
    QVERIFY(installer.start({ "--hide" }));
    QVERIFY2(installer.waitForExit(60000), installer.log().constData());
    QVERIFY2(installer.exitedWith(0), installer.log().constData());
    QCOMPARE(server.requestCount("/release/talvix-1.0.0/Talvix.exe"), 1);
    // The client, started detached, writes into the profile; it must be done first.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(clientLog), 30000);

    const QString logFile = profile.dataHome() + "/Talvix/.talvix-installer/installer.log";
    const QStringList messages
        = messagesWithTimeBetween(fileLines(logFile), from, QDateTime::currentDateTimeUtc());
    QVERIFY2(messages.contains(fixed::log::startSynchronize), qPrintable(messages.join('\n')));
    // Before anything can fail, the log names the host and the folder.
    const QStringList header = messages.filter("Talvix Installer ");
    // indexOf() gives -1 for a missing checking line, so the comparison fails in that case as
    // well.
    QVERIFY2(!header.isEmpty()
            && messages.indexOf(header.first()) < messages.indexOf(fixed::log::checking),
        qPrintable(messages.join('\n')));
    QVERIFY(header.first().contains(server.baseUrl() + "/schema.json"));
    QVERIFY(header.first().contains(profile.dataHome() + "/Talvix"));
    QVERIFY2(messages.contains(fixed::log::enteringLoop), qPrintable(messages.join('\n')));
    // The process output may hold more lines than the file. What counts is that each message of
    // the file is there, in the same order.
    QVERIFY2(isSubsequence(messages, lines(installer.log())), installer.log().constData());
}

QTEST_GUILESS_MAIN(tst_LogFile)
#include "tst_logfile.moc"
