#pragma once

#include "updater/updater.h"

#include <QCommandLineParser>
#include <QMainWindow>
#include <QPoint>

class MainWindowForm;
class QTimer;

// The installer's only window: frameless, fixed size, a status line and a
// progress bar. It also runs the update or the uninstall.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // instanceLock is where the instance guard is held (InstanceGuard::location()):
    // the removal after an uninstall waits for it.
    explicit MainWindow(const QString &instanceLock = QString(), QWidget *parent = nullptr);
    ~MainWindow() override;

public slots:
    void restoreAndRaise();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool event(QEvent *event) override;

private slots:
    void closeWindow(bool checked);
    void minimizeWindow(bool checked);
    void synchronzeUpdateProgress(QString progress);
    void synchronizeUpdatePercentage(int progress);
    void synchronizeUpdatesCompleted();
    void synchronizeFutureFinished();
    void appAboutToQuit();
    void synchronizeApplicationVersion(double version);
    void startWithoutUpdate(const QString &reason);

private:
    void connectSignals();
    void uninstall();
    void startUpdate();
    // Starts the newest version folder's client, in the data directory,
    // which is the current directory.
    bool startNewestClient(const QStringList &folders);
    void removeOldFolders(QStringList folders);

    QCommandLineParser parser;
    MainWindowForm *ui;
    QPoint dragPosition;
    Updater updater;
    QString instanceLock;
    // Paints come at most this often, however fast the texts change.
    QTimer *paintPause;
    bool paintDeferred = false;
};
