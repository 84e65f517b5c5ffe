#include "httpstestserver.h"
#include "installerprocess.h"
#include "isolatedprofile.h"
#include "xvfb.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTest>

// One installer per user, seen as a person sees it: real processes showing
// real windows on a private X server, found, pressed and photographed with
// the X tools.
class tst_SingleInstance : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void secondStartRaisesFirst();
    void secondStartWithUninstallOnlyTells();
    void killedInstanceFreesTheGuard();
    void windowShowsBackground();

private:
    using WindowId = Xvfb::WindowId;

    std::unique_ptr<InstallerProcess> startInstaller(const QStringList &arguments = {});
    WindowId startFirstInstance(std::unique_ptr<InstallerProcess> &first);
    void answerAlreadyRunning(InstallerProcess &second, WindowId mainWindow);
    bool isAbove(WindowId upper, WindowId lower) const;
    QImage settledScreenshot(const QString &pngFile) const;
    static bool writeFile(const QString &path, const QByteArray &content);
    static QByteArray readFile(const QString &path);
    static bool isDarkViolet(QRgb pixel);

    std::unique_ptr<IsolatedProfile> profile;
    std::unique_ptr<Xvfb> xvfb;
};

namespace {

const char mainTitle[] = "Talvix Unified Installer";
const char boxTitle[] = "Talvix installer already running!";
const QByteArray attachLine = "Mutex Attach succes";
const QByteArray raiseLine = "Another instance asked to bring the window to the front";
// Logged by the update engine, which only a main window creates.
const QByteArray mainWindowLine = "SET TYPE";
// Generous: the machine may be busy and the build sanitized.
constexpr int uiTimeout = 30000;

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
}

void tst_SingleInstance::cleanup()
{
    xvfb.reset();
    profile.reset();
}

std::unique_ptr<InstallerProcess> tst_SingleInstance::startInstaller(const QStringList &arguments)
{
    auto installer = std::make_unique<InstallerProcess>(TALVIX_INSTALLER_PATH, *profile);
    installer->setDisplay(xvfb->display());
    if (!installer->start(arguments))
        return nullptr;
    return installer;
}

Xvfb::WindowId tst_SingleInstance::startFirstInstance(std::unique_ptr<InstallerProcess> &first)
{
    first = startInstaller();
    if (!first)
        return 0;
    const WindowId window = xvfb->waitForWindow(mainTitle);
    // The window is shown after the guard was asked, so the answer is in the log.
    if (window != 0 && !first->log().contains(attachLine))
        return window;
    qWarning() << "Not a first instance; windows:" << xvfb->windows(mainTitle)
               << "running:" << first->isRunning() << "log:" << first->log();
    return 0;
}

// The second start shows the box and no main window; after OK it exits.
void tst_SingleInstance::answerAlreadyRunning(InstallerProcess &second, WindowId mainWindow)
{
    QVERIFY(second.waitForLog(attachLine));
    const WindowId box = xvfb->waitForWindow(boxTitle);
    QVERIFY(box != 0);
    QCOMPARE(xvfb->windows(mainTitle), QList<WindowId> { mainWindow });
    QVERIFY(second.isRunning()); // the box is modal: nothing goes on behind it

    QVERIFY(xvfb->pressKey(box, "Return"));
    QVERIFY(second.waitForExit());
    QVERIFY2(second.exitedWith(0), second.log().constData());
    QVERIFY(xvfb->windows(boxTitle).isEmpty());
    QCOMPARE(xvfb->windows(mainTitle), QList<WindowId> { mainWindow });
    QVERIFY2(!second.log().contains(mainWindowLine), second.log().constData());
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

    // Another program's window covers the installer, so that the raise shows.
    QProcess cover;
    xvfb->startClient(cover, "xmessage", { "-geometry", "1024x768+0+0", "cover" });
    const WindowId coverWindow = xvfb->waitForWindow("xmessage");
    QVERIFY(coverWindow != 0);
    QTRY_VERIFY_WITH_TIMEOUT(isAbove(coverWindow, mainWindow), uiTimeout);

    std::unique_ptr<InstallerProcess> second = startInstaller();
    QVERIFY(second);
    answerAlreadyRunning(*second, mainWindow);
    if (QTest::currentTestFailed())
        return;

    QVERIFY(first->waitForLog(raiseLine));
    QTRY_VERIFY_WITH_TIMEOUT(isAbove(mainWindow, coverWindow), uiTimeout);
    QTRY_COMPARE_WITH_TIMEOUT(xvfb->focusedWindow(), mainWindow, uiTimeout);
    QVERIFY(first->isRunning());
    cover.kill();
    cover.waitForFinished();
}

void tst_SingleInstance::secondStartWithUninstallOnlyTells()
{
    const QString registration = profile->configHome() + "/Talvix/Uninstall.ini";
    const QStringList links = { profile->dataHome() + "/applications/Talvix.desktop",
        profile->desktop() + "/Talvix.desktop" };
    {
        QSettings settings(registration, QSettings::IniFormat);
        settings.setValue("Talvix/DisplayName", "Talvix Gaming");
    }
    for (const QString &link : links)
        QVERIFY(writeFile(link, "installed link"));

    std::unique_ptr<InstallerProcess> first;
    const WindowId mainWindow = startFirstInstance(first);
    QVERIFY(mainWindow != 0);
    std::unique_ptr<InstallerProcess> second = startInstaller({ "--uninstall" });
    QVERIFY(second);
    answerAlreadyRunning(*second, mainWindow);
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(QSettings(registration, QSettings::IniFormat).value("Talvix/DisplayName").toString(),
        QString("Talvix Gaming"));
    for (const QString &link : links)
        QCOMPARE(readFile(link), QByteArray("installed link"));
    QVERIFY(first->waitForLog(raiseLine));
}

void tst_SingleInstance::killedInstanceFreesTheGuard()
{
    std::unique_ptr<InstallerProcess> killed;
    QVERIFY(startFirstInstance(killed) != 0);
    killed->kill();
    QTRY_VERIFY_WITH_TIMEOUT(xvfb->windows(mainTitle).isEmpty(), uiTimeout);
    // The dead instance's socket file stays behind for the next one to replace.
    QVERIFY(QFileInfo::exists(profile->runtimeDir() + "/TalvixInstallerMutex.socket"));

    std::unique_ptr<InstallerProcess> next;
    const WindowId mainWindow = startFirstInstance(next);
    QVERIFY(mainWindow != 0);

    // The new instance holds the guard and answers on the socket.
    std::unique_ptr<InstallerProcess> another = startInstaller();
    QVERIFY(another);
    answerAlreadyRunning(*another, mainWindow);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(next->waitForLog(raiseLine));
}

void tst_SingleInstance::windowShowsBackground()
{
    // A release of one small file, so the window settles on its final text.
    HttpsTestServer server;
    QVERIFY(server.listen(TALVIX_TEST_PORT));
    const QByteArray readme = "Talvix";
    server.addFile("/release/data/readme.txt", readme);
    const QString hash = QCryptographicHash::hash(readme, QCryptographicHash::Sha256).toHex();
    const QJsonObject files { { "readme.txt", hash } };
    const QJsonObject schema { { "Directory", QJsonObject { { "/data", files } } },
        { "Version", 1.21 }, { "Baseurl", server.baseUrl() + "/release" } };
    server.addFile("/schema.json", QJsonDocument(schema).toJson());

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
