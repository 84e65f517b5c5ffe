#pragma once

#include <QObject>
#include <QString>

#include <memory>

// One running instance per user. Taking the guard and learning that another
// instance holds it are one step, so two starts close together cannot both
// run. The guard is held for as long as the object lives; the operating
// system releases it when the process dies, however it dies.
class InstanceGuard : public QObject {
    Q_OBJECT

public:
    enum class State {
        Held, // this process holds the guard
        HeldElsewhere, // another instance holds it
        Unavailable, // it cannot be taken at all, so running would be unguarded
    };

    // Takes the guard unless another instance holds it.
    explicit InstanceGuard(QObject *parent = nullptr);
    ~InstanceGuard() override;

    State state() const;
    // What holds the guard: the lock file on Unix, the shared memory key on
    // Windows. Work that must not overlap a running instance waits for it.
    QString location() const;

    // Asks the instance holding the guard to restore and raise its window,
    // known by title.
    void raiseOtherInstance(const QString &windowTitle) const;

signals:
    // Another instance asked this one to bring its window to the front.
    void raiseRequested();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
