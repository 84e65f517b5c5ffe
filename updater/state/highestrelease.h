#pragma once

#include <QDateTime>
#include <QString>

// What this installation has accepted of signed releases, kept in the state
// folder: the highest release version completed, so that a validly signed
// but older release (a rollback by whoever controls the host) is refused,
// and the newest publication time accepted, so that an older signed schema
// of the same version (a replay) is refused too.
class HighestRelease {
public:
    explicit HighestRelease(QString file);

    // 0 when nothing has been recorded or the file is unreadable.
    double version() const;
    // Invalid when none has been recorded.
    QDateTime published() const;
    // Records version when it is higher than the one recorded; atomic.
    bool raiseTo(double version) const;
    // Records published when it is newer than the one recorded; atomic.
    bool notePublished(const QDateTime &published) const;

private:
    struct Stored {
        double version = 0;
        QDateTime published;
    };

    Stored read() const;
    bool write(const Stored &stored) const;

    QString file;
};
