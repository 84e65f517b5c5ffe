#include "programentry.h"

#include "buildconfig.h"
#include "instanceguard.h"
#include "mainwindow.h"
#include "statefolder.h"
#include "supportlog.h"
#include "trustedca.h"

#include <QApplication>
#include <QDebug>
#include <QMessageBox>
#include <QNetworkProxyFactory>
#include <QStandardPaths>

namespace {

const char windowTitle[] = "Talvix Unified Installer";

int tellAlreadyRunning()
{
    qDebug() << "Mutex Attach succes";
    QMessageBox box;
    box.setStyleSheet("QMessageBox {  font-size: 10; background-color: #231a3a; color: white; } "
                      "QMessageBox QLabel { color: #ffffff; } QPushButton { background-color: "
                      "#311d4d; color: white; } QPushButton:hover { background-color: #5e3583; }");
    box.setWindowTitle("Talvix installer already running!");
    box.setText("An instance of <b>TalvixInstaller.exe</b> is already running. Please check your "
                "taskbar and process manager. This application will <b>exit</b> now.");
    box.exec();
    InstanceGuard::raiseOtherInstance(windowTitle);
    return 0;
}

int runFirstInstance(QApplication &app)
{
    MainWindow window;
    window.setWindowTitle(windowTitle);
    window.show();
    return app.exec();
}

} // namespace

int runInstaller(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationDomain("Talvix O\u00dc");
    QCoreApplication::setApplicationName("Talvix");
    const SupportLog log(
        StateFolder(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
            .filePath("installer.log"));
    TrustedCa::install(QByteArray(buildconfig::trustedCaPem));
    // Offices, schools and internet cafés often reach the internet only
    // through a proxy. Many Qt builds do this by default; not all of them.
    // Qt never proxies loopback hosts.
    QNetworkProxyFactory::setUseSystemConfiguration(true);

    if (InstanceGuard::otherInstanceRunning())
        return tellAlreadyRunning();
    return runFirstInstance(app);
}
