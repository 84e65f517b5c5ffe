#include "app/mainwindow.h"

#include "app/commandline.h"
#include "app/mainwindowaccessible.h"
#include "app/mainwindowform.h"
#include "app/programentry.h"
#include "common/buildconfig.h"
#include "common/buildsettings.h"
#include "common/datafolder.h"
#include "common/diagnostics.h"
#include "common/fixedtexts.h"
#include "common/owntexts.h"
#include "platform/platform.h"
#include "updater/release/versionfolders.h"
#include "updater/state/linksaferemoval.h"
#include "updater/state/startedclient.h"
#include "windows/applicationversion.h"
#include "windows/registration.h"
#include "windows/shortcuts.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QProcess>
#include <QProgressBar>
#include <QStandardPaths>
#include <QTimer>
#include <QToolButton>

namespace {
// About 30 pictures a second: smooth to the eye, a fraction of the cost of
// painting each of the thousands of texts a second that small files bring.
constexpr int paintInterval = 33;
} // namespace

// The images live in a static library, whose resources must be pulled in by name.
static void loadImageResources()
{
    Q_INIT_RESOURCE(resources);
}

MainWindow::MainWindow(const QString &instanceLock, QWidget *parent)
    : QMainWindow(parent, Qt::WindowFlags())
    , ui(new MainWindowForm)
    , dragPosition(0, 0)
    , instanceLock(instanceLock)
    , paintPause(new QTimer(this))
{
    loadImageResources();
    paintPause->setSingleShot(true);
    paintPause->setInterval(paintInterval);
    connect(paintPause, &QTimer::timeout, this, [this] {
        if (std::exchange(paintDeferred, false))
            QCoreApplication::postEvent(
                this, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
    });
    MainWindowAccessible::installFactory();
    ui->setupUi(this);

    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint
        | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint);
    ui->centralwidget->setStyleSheet("QWidget#centralwidget {border: 1px solid "
                                     "#ccc;background-image: url(:/images/talvixbg2.png);}");
    const QPixmap background(":/images/orvanebg800.png");
    setFixedSize(background.width(), background.height());

    CommandLine::parse(parser, QCoreApplication::arguments());
    connectSignals();
    if (parser.isSet(fixed::name::uninstallOption))
        uninstall();
    else
        startUpdate();
}

MainWindow::~MainWindow()
{
    delete ui;
}

void MainWindow::connectSignals()
{
    connect(ui->toolButtonCloseWindow, &QAbstractButton::clicked, this, &MainWindow::closeWindow);
    connect(
        ui->toolButtonMinimizeWindow, &QAbstractButton::clicked, this, &MainWindow::minimizeWindow);
    connect(&updater, &Updater::synchronizeDownloadAndInstallPercentage, this,
        &MainWindow::synchronizeUpdatePercentage);
    connect(&updater, &Updater::synchronizeUpdatesProgress, this,
        &MainWindow::synchronzeUpdateProgress);
    connect(&updater, &Updater::synchronizeUpdatesCompleted, this,
        &MainWindow::synchronizeUpdatesCompleted);
    connect(&updater, &Updater::synchronizeApplicationVersion, this,
        &MainWindow::synchronizeApplicationVersion);
    connect(&updater, &Updater::synchronizeOfflineStart, this, &MainWindow::startWithoutUpdate);
    connect(qApp, &QCoreApplication::aboutToQuit, this, &MainWindow::appAboutToQuit);
}

void MainWindow::startUpdate()
{
    // This install must outlast the removal that an earlier uninstall scheduled.
    cancelFolderRemoval();
    updater.setSchemaUrl(BuildSettings::schemaUrl());
    if (const int retryMs = BuildSettings::testRetryInterval())
        updater.setRetryIntervals(RetryPolicy::Intervals::scaledTo(retryMs));
    updater.setSigningKey(QByteArray::fromBase64(buildconfig::signingKey));
    updater.setType(2);
    updater.setVerifyAll(parser.isSet(CommandLine::verifyOption));
    updater.setOfflineStart(BuildSettings::offlineStartSeconds());
    updater.synchronize(false);
}

void MainWindow::uninstall()
{
    synchronizeUpdatePercentage(0);
    synchronzeUpdateProgress(fixed::status::uninstalling);
    ui->progressBar->setValue(50);
    ui->progressLabel->setText(fixed::status::removingEntries);
    removeUninstallEntries();
    removeStartMenuShortcut();
    removeDesktopShortcut();
    ui->progressLabel->setText(fixed::status::uninstalled);
    ui->progressBar->setValue(100);
}

void MainWindow::mousePressEvent(QMouseEvent *event)
{
    dragPosition = event->position().toPoint();
    QWidget::mousePressEvent(event);
}

void MainWindow::mouseMoveEvent(QMouseEvent *event)
{
    if (event->buttons() & Qt::LeftButton)
        move(pos() + event->position().toPoint() - dragPosition);
    QWidget::mouseMoveEvent(event);
}

void MainWindow::showEvent(QShowEvent *event)
{
    // The window never changes size, so neither does the status line: fixed
    // where the layout put it, a new text no longer lays out the whole window,
    // which would cost more than installing a small file.
    ui->progressLabel->setFixedSize(ui->progressLabel->size());
    QMainWindow::showEvent(event);
}

bool MainWindow::event(QEvent *event)
{
    // The texts and the bar change at once; only their painting waits.
    if (event->type() == QEvent::UpdateRequest) {
        if (paintPause->isActive()) {
            paintDeferred = true;
            return true;
        }
        paintPause->start();
    }
    return QMainWindow::event(event);
}

void MainWindow::closeWindow(bool)
{
    QCoreApplication::quit();
}

void MainWindow::minimizeWindow(bool)
{
    setWindowState(Qt::WindowMinimized);
}

void MainWindow::synchronzeUpdateProgress(QString progress)
{
    ui->progressLabel->setText(progress);
}

void MainWindow::synchronizeUpdatePercentage(int progress)
{
    ui->progressBar->setValue(progress);
}

void MainWindow::synchronizeUpdatesCompleted()
{
    ui->progressLabel->setText(fixed::status::integrity);
    createStartMenuShortcut();
    createDesktopShortcut();
    writeUninstallEntries();
    copySelfToDataDirectory();
    synchronizeFutureFinished();
}

void MainWindow::synchronizeFutureFinished()
{
    const QString dataDirectory = DataFolder::path();
    // Listing, starting and pruning only make sense inside the data directory.
    if (QDir::setCurrent(dataDirectory)) {
        const QStringList folders = VersionFolders::list(QDir(""));
        if (!folders.isEmpty()) {
            // Remembered: a later start may run this client without updating.
            if (startNewestClient(folders))
                StartedClient(dataDirectory).note();
            ui->progressLabel->setText(fixed::status::cleaningUp);
            removeOldFolders(folders);
        }
    }
    ui->progressLabel->setText(fixed::status::installed);
    if (parser.isSet(fixed::name::hideOption))
        QCoreApplication::quit();
}

void MainWindow::startWithoutUpdate(const QString &reason)
{
    // As completion starts it, but nothing of the release it could not
    // install is registered, copied or pruned.
    if (QDir::setCurrent(DataFolder::path())) {
        const QStringList folders = VersionFolders::list(QDir(""));
        if (!folders.isEmpty())
            startNewestClient(folders);
    }
    ui->progressLabel->setText(QString(own::status::startedOffline).arg(reason));
    if (parser.isSet(fixed::name::hideOption))
        QCoreApplication::quit();
}

bool MainWindow::startNewestClient(const QStringList &folders)
{
    const QString newest = VersionFolders::newestWithClient(folders, QDir(""));
    if (newest.isEmpty()) {
        qCDebug(diagnostics) << "The newest version folder holds no client; none is started: "
                             << folders.last();
        return false;
    }
    const QString client = QDir(newest).absoluteFilePath(fixed::name::client);
    platform::makeExecutable(client);
    QProcess started;
    started.setProgram(client);
    started.setWorkingDirectory(QDir::currentPath());
    started.setProcessEnvironment(childEnvironment());
    return started.startDetached();
}

void MainWindow::removeOldFolders(QStringList folders)
{
    // A folder that is a link goes as a link: nothing outside the data directory is touched.
    for (const QString &folder : VersionFolders::outdated(folders))
        LinkSafeRemoval::remove(folder);
}

void MainWindow::appAboutToQuit()
{
    if (parser.isSet(fixed::name::uninstallOption))
        scheduleFolderRemoval(instanceLock);
}

void MainWindow::synchronizeApplicationVersion(double version)
{
    if (version > 0)
        applicationVersion = version;
}

void MainWindow::restoreAndRaise()
{
    qCDebug(diagnostics) << "Another instance asked to bring the window to the front";
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
    platform::takeFocus(windowHandle());
}
