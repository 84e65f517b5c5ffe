#include "app/programentry.h"

#include "app/mainwindow.h"
#include "app/supportlog.h"
#include "common/buildconfig.h"
#include "common/datafolder.h"
#include "common/fixedtexts.h"
#include "common/owntexts.h"
#include "common/statefolder.h"
#include "common/trustedca.h"
#include "platform/instanceguard.h"
#include "platform/platform.h"

#include <QApplication>
#include <QDebug>
#include <QMessageBox>
#include <QNetworkProxyFactory>
#include <QStandardPaths>

namespace {

const char plainEventLoop[] = "QT_NO_GLIB";
bool plainEventLoopIsOurs = false;

// GLib's event loop wakes another thread with a system call for every event
// posted to it; Qt's own coalesces the wake-ups. With thousands of small
// files a second that is a tenth of the program's time.
void usePlainEventLoop()
{
    if (qEnvironmentVariableIsSet(plainEventLoop))
        return;
    qputenv(plainEventLoop, "1");
    plainEventLoopIsOurs = true;
}

void showMessage(const QString &title, const QString &text)
{
    QMessageBox box;
    box.setStyleSheet("QMessageBox {  font-size: 10; background-color: #231a3a; color: white; } "
                      "QMessageBox QLabel { color: #ffffff; } QPushButton { background-color: "
                      "#311d4d; color: white; } QPushButton:hover { background-color: #5e3583; }");
    box.setWindowTitle(title);
    box.setText(text);
    box.exec();
}

int tellAlreadyRunning(const InstanceGuard &guard)
{
    qDebug() << fixed::log::alreadyRunning;
    showMessage(fixed::message::alreadyRunningTitle, fixed::message::alreadyRunning);
    // The box gone from the screen first: gone after the other window took
    // the focus, it could take the focus with it.
    QGuiApplication::sync();
    guard.raiseOtherInstance(fixed::name::windowTitle);
    return 0;
}

// Running without the guard could let two instances write the same files.
int tellCannotStart()
{
    showMessage(own::message::cannotStartTitle, own::message::cannotStart);
    return 1;
}

int runFirstInstance(QApplication &app, const InstanceGuard &guard)
{
    MainWindow window(guard.location());
    window.setWindowTitle(fixed::name::windowTitle);
    QObject::connect(&guard, &InstanceGuard::raiseRequested, &window, &MainWindow::restoreAndRaise);
    window.show();
    return app.exec();
}

} // namespace

QProcessEnvironment childEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (plainEventLoopIsOurs)
        environment.remove(plainEventLoop);
    return environment;
}

int runInstaller(int argc, char **argv)
{
    platform::keepFreedBlocks();
    usePlainEventLoop();
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationDomain(fixed::name::organizationDomain);
    QCoreApplication::setApplicationName(fixed::name::application);
    const SupportLog log(StateFolder(DataFolder::path()).filePath("installer.log"));
    TrustedCa::install(QByteArray(buildconfig::trustedCaPem));
    // Offices, schools and internet cafés often reach the internet only
    // through a proxy. Many Qt builds do this by default; not all of them.
    // Qt never proxies loopback hosts.
    QNetworkProxyFactory::setUseSystemConfiguration(true);

    // Taken once and held until the process ends.
    const InstanceGuard guard;
    if (guard.state() == InstanceGuard::State::Held)
        return runFirstInstance(app, guard);
    if (guard.state() == InstanceGuard::State::HeldElsewhere)
        return tellAlreadyRunning(guard);
    return tellCannotStart();
}
