#pragma once

#include <QObject>

#include <memory>

// One running instance per user. The first instance holds the guard for as
// long as the object lives; the operating system releases it when the
// process dies, however it dies.
class InstanceGuard : public QObject {
    Q_OBJECT

public:
    // Holds the guard (if no one else does) until destroyed.
    explicit InstanceGuard(QObject *parent = nullptr);
    ~InstanceGuard() override;

    // True while another process holds the guard.
    static bool otherInstanceRunning();
    // Asks the other instance to restore and raise its window, known by title.
    static void raiseOtherInstance(const QString &windowTitle);

signals:
    // Another instance asked this one to bring its window to the front.
    void raiseRequested();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
