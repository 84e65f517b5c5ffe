#include "common/fixedtexts.h"
#include "httpstestserver.h"
#include "installerprocess.h"
#include "isolatedprofile.h"
#include "releasefixture.h"
#include "xvfb.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

// One installer per user, seen as a person sees it: real processes showing
// real windows on a private X server, found, pressed and photographed with
// the X tools, and checking for updates with a real HTTPS server.
class tst_SingleInstance : public QObject {
    Q_OBJECT

public:
    // What XDG_RUNTIME_DIR is when the program starts.
    enum class RuntimeFolder { Unset, File, WritableByOthers, Link, OtherUsers };
    // What is wrong with the place of the lock.
    enum class UnsafeLock { LinkToFile, LinkToNowhere, FolderIsLink, OtherUsers };

private slots:
    void init();
    void cleanup();

    void secondStartRaisesFirst();
    void secondStartWithUninstallOnlyTells();
    void killedInstanceFreesTheGuard();
    void simultaneousStartsRunOnce();
    void guardsWithoutRuntimeFolder_data();
    void guardsWithoutRuntimeFolder();
    void refusesUnsafeLock_data();
    void refusesUnsafeLock();
    void windowShowsBackground();

private:
    using WindowId = Xvfb::WindowId;

    std::unique_ptr<InstallerProcess> startInstaller(const QStringList &arguments = {});
    WindowId startFirstInstance(std::unique_ptr<InstallerProcess> &first);
    void secondStartOnlyRaisesFirst(
        WindowId mainWindow, const QStringList &arguments, int updateChecks);
    void startPairRunsOnce(int earlierChecks);
    void withoutQtRuntimeFallback();
    bool isAbove(WindowId upper, WindowId lower) const;
    QImage settledScreenshot(const QString &pngFile) const;
    int updateChecks() const;
    static bool writeFile(const QString &path, const QByteArray &content);
    static QByteArray readFile(const QString &path);
    static QString snapshot(const QString &path);
    static bool giveAway(const QString &path);
    static bool isDarkViolet(QRgb pixel);

    std::unique_ptr<IsolatedProfile> profile;
    std::unique_ptr<Xvfb> xvfb;
    std::unique_ptr<HttpsTestServer> server;
    // Applied to every program the test starts.
    QHash<QString, QString> variables;
    QStringList unsetVariables;
    QString workingDirectory;
};

Q_DECLARE_METATYPE(tst_SingleInstance::RuntimeFolder)
Q_DECLARE_METATYPE(tst_SingleInstance::UnsafeLock)

namespace {

const char mainTitle[] = "Talvix Unified Installer";
const char *const boxTitle = fixed::message::alreadyRunningTitle;
const char cannotStartTitle[] = "Talvix installer cannot start";
const char lockName[] = "TalvixInstallerMutex.lock";
// Generous: the machine may be busy and the build sanitized.
constexpr int uiTimeout = 30000;
// A user id that is not the test's: root runs CI.
constexpr uid_t otherUser = 65534;

} // namespace

void tst_SingleInstance::init()
{
    const QString missing = Xvfb::missingTool();
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing + " is not installed"));
    profile = std::make_unique<IsolatedProfile>();
    QVERIFY(profile->isValid());
    xvfb = std::make_unique<Xvfb>();
    QVERIFY2(xvfb->isRunning(), qPrintable(xvfb->errorString()));

    // A release of one small file: an update run asks for the schema once,
    // installs it and settles, so every check the server sees is a run.
    server = std::make_unique<HttpsTestServer>();
    QVERIFY(server->listen());
    profile->setSchemaUrl(server->baseUrl() + "/schema.json");
    ReleaseFixture(1.21).add("/data/readme.txt", "Talvix").publishOn(*server);

    variables.clear();
    unsetVariables.clear();
    workingDirectory.clear();
}

void tst_SingleInstance::cleanup()
{
    server.reset();
    xvfb.reset();
    profile.reset();
}

std::unique_ptr<InstallerProcess> tst_SingleInstance::startInstaller(const QStringList &arguments)
{
    auto installer = std::make_unique<InstallerProcess>(TALVIX_INSTALLER_PATH, *profile);
    installer->setDisplay(xvfb->display());
    for (auto it = variables.cbegin(); it != variables.cend(); ++it)
        installer->setEnvironmentVariable(it.key(), it.value());
    for (const QString &name : unsetVariables)
        installer->unsetEnvironmentVariable(name);
    if (!workingDirectory.isEmpty())
        installer->setWorkingDirectory(workingDirectory);
    if (!installer->start(arguments))
        return nullptr;
    return installer;
}

Xvfb::WindowId tst_SingleInstance::startFirstInstance(std::unique_ptr<InstallerProcess> &first)
{
    first = startInstaller();
    const WindowId window = first ? xvfb->waitForWindow(mainTitle) : 0;
    if (window == 0)
        qWarning() << "No main window; running:" << (first && first->isRunning())
                   << "log:" << (first ? first->log() : QByteArray());
    return window;
}

int tst_SingleInstance::updateChecks() const
{
    return server->requestCount("/schema.json");
}

// A second start, with these arguments, while the first shows mainWindow
// under another program's window: the second shows the box and no main
// window, checks nothing, exits with 0 after OK, and the first window comes
// to the front with the focus. updateChecks counts those of the first.
void tst_SingleInstance::secondStartOnlyRaisesFirst(
    WindowId mainWindow, const QStringList &arguments, int checks)
{
    QTRY_COMPARE_WITH_TIMEOUT(updateChecks(), checks, uiTimeout);
    QProcess cover;
    xvfb->startClient(cover, "xmessage", { "-geometry", "1024x768+0+0", "cover" });
    const WindowId coverWindow = xvfb->waitForWindow("xmessage");
    QVERIFY(coverWindow != 0);
    QTRY_VERIFY_WITH_TIMEOUT(isAbove(coverWindow, mainWindow), uiTimeout);

    std::unique_ptr<InstallerProcess> second = startInstaller(arguments);
    QVERIFY(second);
    const WindowId box = xvfb->waitForWindow(boxTitle);
    QVERIFY(box != 0);
    QCOMPARE(xvfb->windows(mainTitle), QList<WindowId> { mainWindow });
    QVERIFY(second->isRunning()); // the box is modal: nothing goes on behind it

    QVERIFY(xvfb->pressKey(box, "Return"));
    QVERIFY(second->waitForExit());
    QVERIFY2(second->exitedWith(0), second->log().constData());
    QVERIFY(xvfb->windows(boxTitle).isEmpty());
    QCOMPARE(xvfb->windows(mainTitle), QList<WindowId> { mainWindow });
    QCOMPARE(updateChecks(), checks);

    QTRY_VERIFY_WITH_TIMEOUT(isAbove(mainWindow, coverWindow), uiTimeout);
    QTRY_COMPARE_WITH_TIMEOUT(xvfb->focusedWindow(), mainWindow, uiTimeout);
    cover.kill();
    cover.waitForFinished();
}

// Two starts at the same instant: one shows its window and checks for
// updates, the other shows the box and ends with 0 after OK. Both end
// before this returns.
void tst_SingleInstance::startPairRunsOnce(int earlierChecks)
{
    std::unique_ptr<InstallerProcess> pair[] = { startInstaller(), startInstaller() };
    QVERIFY(pair[0] && pair[1]);
    // Settled once both show a window: the main window and the box, or
    // wrongly two main windows or a refusal.
    QTRY_VERIFY_WITH_TIMEOUT(xvfb->windows(mainTitle).size() + xvfb->windows(boxTitle).size()
                + xvfb->windows(cannotStartTitle).size()
            >= 2,
        uiTimeout);
    QCOMPARE(xvfb->windows(mainTitle).size(), 1);
    const WindowId box = xvfb->waitForWindow(boxTitle);
    QVERIFY(box != 0);
    QVERIFY(xvfb->pressKey(box, "Return"));
    QTRY_VERIFY_WITH_TIMEOUT(pair[0]->isRunning() != pair[1]->isRunning(), uiTimeout);
    InstallerProcess &told = pair[0]->isRunning() ? *pair[1] : *pair[0];
    QVERIFY2(told.exitedWith(0), told.log().constData());
    QTRY_COMPARE_WITH_TIMEOUT(updateChecks(), earlierChecks + 1, uiTimeout);

    (pair[0]->isRunning() ? *pair[0] : *pair[1]).kill();
    QTRY_VERIFY_WITH_TIMEOUT(xvfb->windows(mainTitle).isEmpty(), uiTimeout);
}

// Qt's own place for runtime files, when XDG_RUNTIME_DIR is unusable, is a
// folder in TMPDIR; a file there leaves it the current folder, and the
// programs run in one that not even root can write to.
void tst_SingleInstance::withoutQtRuntimeFallback()
{
    const QString tmp = profile->path() + "/tmp-is-a-file";
    QVERIFY(writeFile(tmp, "not a folder"));
    variables.insert("TMPDIR", tmp);
    workingDirectory = "/proc";
}

bool tst_SingleInstance::isAbove(WindowId upper, WindowId lower) const
{
    const QList<WindowId> order = xvfb->stackingOrder();
    const qsizetype upperIndex = order.indexOf(upper);
    return upperIndex >= 0 && order.indexOf(lower) > upperIndex;
}

// Captures until two captures in a row agree, so the window has finished painting.
QImage tst_SingleInstance::settledScreenshot(const QString &pngFile) const
{
    QImage previous;
    QImage current;
    const bool settled = QTest::qWaitFor(
        [&] {
            previous = current;
            current = xvfb->screenshot(pngFile) ? QImage(pngFile) : QImage();
            return !current.isNull() && current == previous;
        },
        uiTimeout);
    return settled ? current : QImage();
}

bool tst_SingleInstance::writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly)
        && file.write(content) == content.size();
}

QByteArray tst_SingleInstance::readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// What a person could notice about a path: missing, or a folder and its
// entries, or a file, its content and when it was last written.
QString tst_SingleInstance::snapshot(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return "missing";
    if (info.isDir())
        return "folder: " + QDir(path).entryList(QDir::AllEntries | QDir::Hidden).join(' ');
    return "file: " + QString::fromUtf8(readFile(path)) + " written "
        + info.lastModified().toString(Qt::ISODateWithMs);
}

// Gives the path to another user; only root can.
bool tst_SingleInstance::giveAway(const QString &path)
{
    return ::lchown(QFile::encodeName(path).constData(), otherUser, otherUser) == 0;
}

// The background image is a dark violet: red and blue well above green.
bool tst_SingleInstance::isDarkViolet(QRgb pixel)
{
    const int red = qRed(pixel);
    const int green = qGreen(pixel);
    const int blue = qBlue(pixel);
    return blue >= green + 20 && red >= green + 8 && blue < 160;
}

void tst_SingleInstance::secondStartRaisesFirst()
{
    std::unique_ptr<InstallerProcess> first;
    const WindowId mainWindow = startFirstInstance(first);
    QVERIFY(mainWindow != 0);
    secondStartOnlyRaisesFirst(mainWindow, {}, 1);
    QVERIFY(first->isRunning());
}

void tst_SingleInstance::secondStartWithUninstallOnlyTells()
{
    const QString registration = profile->configHome() + "/Talvix/Uninstall.ini";
    const QStringList links = { profile->dataHome() + "/applications/Talvix.desktop",
        profile->desktop() + "/Talvix.desktop" };
    std::unique_ptr<InstallerProcess> first;
    const WindowId mainWindow = startFirstInstance(first);
    QVERIFY(mainWindow != 0);
    // The first instance's run integrates; the uninstall must not undo it.
    QTRY_VERIFY_WITH_TIMEOUT(
        QSettings(registration, QSettings::IniFormat).childGroups().contains("Talvix"), uiTimeout);
    for (const QString &link : links)
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(link), uiTimeout);

    secondStartOnlyRaisesFirst(mainWindow, { "--uninstall" }, 1);
    QCOMPARE(QSettings(registration, QSettings::IniFormat).value("Talvix/DisplayName").toString(),
        QString("Talvix Gaming"));
    for (const QString &link : links)
        QVERIFY(QFileInfo::exists(link));
}

void tst_SingleInstance::killedInstanceFreesTheGuard()
{
    std::unique_ptr<InstallerProcess> killed;
    QVERIFY(startFirstInstance(killed) != 0);
    QTRY_COMPARE_WITH_TIMEOUT(updateChecks(), 1, uiTimeout);
    killed->kill();
    QTRY_VERIFY_WITH_TIMEOUT(xvfb->windows(mainTitle).isEmpty(), uiTimeout);
    // The dead instance's socket file stays behind for the next one to replace.
    QVERIFY(QFileInfo::exists(profile->runtimeDir() + "/TalvixInstallerMutex.socket"));

    // The next instance holds the guard and answers on the socket.
    std::unique_ptr<InstallerProcess> next;
    const WindowId mainWindow = startFirstInstance(next);
    QVERIFY(mainWindow != 0);
    secondStartOnlyRaisesFirst(mainWindow, {}, 2);
}

void tst_SingleInstance::simultaneousStartsRunOnce()
{
    for (int pair = 0; pair < 10; ++pair) {
        startPairRunsOnce(pair);
        if (QTest::currentTestFailed()) {
            qWarning() << "Failed at pair" << pair + 1;
            return;
        }
    }
}

void tst_SingleInstance::guardsWithoutRuntimeFolder_data()
{
    QTest::addColumn<RuntimeFolder>("runtime");
    QTest::newRow("unset") << RuntimeFolder::Unset;
    QTest::newRow("a file") << RuntimeFolder::File;
    QTest::newRow("writable by others") << RuntimeFolder::WritableByOthers;
    QTest::newRow("a link to a folder") << RuntimeFolder::Link;
    QTest::newRow("another user's") << RuntimeFolder::OtherUsers;
}

void tst_SingleInstance::guardsWithoutRuntimeFolder()
{
    QFETCH(RuntimeFolder, runtime);
    const QString odd = profile->path() + "/odd-runtime";
    switch (runtime) {
    case RuntimeFolder::Unset:
        unsetVariables << "XDG_RUNTIME_DIR";
        break;
    case RuntimeFolder::File:
        QVERIFY(writeFile(odd, "not a folder"));
        break;
    case RuntimeFolder::WritableByOthers:
        QVERIFY(QDir().mkpath(odd));
        QVERIFY(::chmod(QFile::encodeName(odd).constData(), 0777) == 0);
        break;
    case RuntimeFolder::Link:
        QVERIFY(QFile::link(profile->runtimeDir(), odd));
        break;
    case RuntimeFolder::OtherUsers:
        if (::geteuid() != 0)
            QSKIP("Only root can give a folder to another user");
        QVERIFY(QDir().mkpath(odd));
        QVERIFY(QFile::setPermissions(odd, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(giveAway(odd));
        break;
    }
    if (runtime != RuntimeFolder::Unset)
        variables.insert("XDG_RUNTIME_DIR", odd);
    withoutQtRuntimeFallback();

    startPairRunsOnce(0);
    if (QTest::currentTestFailed())
        return;
    // The guard went to a folder of the user's own that only they can enter.
    const QString folder = profile->cacheHome() + "/Talvix";
    QVERIFY(QFileInfo::exists(folder + '/' + lockName));
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(folder).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t(0700));
    QCOMPARE(readFile(odd),
        runtime == RuntimeFolder::File ? QByteArray("not a folder") : QByteArray("<missing>"));
}

void tst_SingleInstance::refusesUnsafeLock_data()
{
    QTest::addColumn<UnsafeLock>("unsafe");
    QTest::newRow("a link to a file") << UnsafeLock::LinkToFile;
    QTest::newRow("a link to nowhere") << UnsafeLock::LinkToNowhere;
    QTest::newRow("its folder a link") << UnsafeLock::FolderIsLink;
    QTest::newRow("another user's") << UnsafeLock::OtherUsers;
}

void tst_SingleInstance::refusesUnsafeLock()
{
    QFETCH(UnsafeLock, unsafe);
    QString lock = profile->runtimeDir() + '/' + lockName;
    QString watched = profile->path() + "/target";
    switch (unsafe) {
    case UnsafeLock::LinkToFile:
        QVERIFY(writeFile(watched, "someone's data"));
        QVERIFY(QFile::link(watched, lock));
        break;
    case UnsafeLock::LinkToNowhere:
        QVERIFY(QFile::link(watched, lock));
        break;
    case UnsafeLock::FolderIsLink:
        unsetVariables << "XDG_RUNTIME_DIR";
        withoutQtRuntimeFallback();
        QVERIFY(QDir().mkpath(watched));
        QVERIFY(QDir().mkpath(profile->cacheHome()));
        QVERIFY(QFile::link(watched, profile->cacheHome() + "/Talvix"));
        lock = profile->cacheHome() + "/Talvix/" + lockName;
        break;
    case UnsafeLock::OtherUsers:
        if (::geteuid() != 0)
            QSKIP("Only root can give a file to another user");
        watched = lock;
        QVERIFY(writeFile(lock, ""));
        QVERIFY(giveAway(lock));
        break;
    }
    const QString before = snapshot(watched);

    const std::unique_ptr<InstallerProcess> installer = startInstaller();
    QVERIFY(installer);
    const WindowId box = xvfb->waitForWindow(cannotStartTitle);
    QVERIFY2(box != 0, installer->log().constData());
    QVERIFY(xvfb->windows(mainTitle).isEmpty());
    QVERIFY(xvfb->pressKey(box, "Return"));
    QVERIFY(installer->waitForExit());
    QVERIFY2(installer->exitedWith(1), installer->log().constData());
    QCOMPARE(updateChecks(), 0);
    QCOMPARE(snapshot(watched), before);
    // The one line that tells an administrator which file is in the way.
    QVERIFY2(installer->log().contains(QFile::encodeName(lock)), installer->log().constData());
}

void tst_SingleInstance::windowShowsBackground()
{
    std::unique_ptr<InstallerProcess> first;
    const WindowId mainWindow = startFirstInstance(first);
    QVERIFY(mainWindow != 0);
    QTRY_VERIFY_WITH_TIMEOUT(
        QFileInfo::exists(profile->dataHome() + "/Talvix/Talvix.exe"), uiTimeout);

    const QString screenPng = QDir(profile->path()).filePath("screen.png");
    const QImage screen = settledScreenshot(screenPng);
    QVERIFY(!screen.isNull());
    const QRect frame = xvfb->geometry(mainWindow);
    QCOMPARE(frame.size(), QSize(800, 450));
    QVERIFY(screen.rect().contains(frame));

    // Points of plain background, away from text, logo, buttons and border.
    for (const QPoint point : { QPoint(20, 200), QPoint(400, 120), QPoint(700, 400),
             QPoint(150, 300), QPoint(600, 300) }) {
        const QRgb pixel = screen.pixel(frame.topLeft() + point);
        QVERIFY2(isDarkViolet(pixel),
            qPrintable(QString("(%1,%2) is #%3")
                           .arg(point.x())
                           .arg(point.y())
                           .arg(pixel & 0xffffff, 6, 16, QChar('0'))));
    }
    // The bare screen beside the window is not.
    QVERIFY(!isDarkViolet(screen.pixel(screen.width() - 10, screen.height() - 10)));

    const QImage window = screen.copy(frame);
    const QString saved = QCoreApplication::applicationDirPath() + "/tst_singleinstance-window.png";
    QVERIFY(window.save(saved));
    const QString extraCopy = qEnvironmentVariable("TALVIX_SCREENSHOT_OUT");
    if (!extraCopy.isEmpty())
        QVERIFY2(window.save(extraCopy), qPrintable(extraCopy));
}

QTEST_GUILESS_MAIN(tst_SingleInstance)
#include "tst_singleinstance.moc"
