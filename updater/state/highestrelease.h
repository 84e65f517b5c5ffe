#pragma once

#include <QString>

// The highest release version this installation has completed, kept in the
// state folder, so that a validly signed but older release (a rollback by
// whoever controls the host) is refused.
class HighestRelease {
public:
    explicit HighestRelease(QString file);

    // 0 when nothing has been recorded or the file is unreadable.
    double version() const;
    // Records version when it is higher than the one recorded; atomic.
    bool raiseTo(double version) const;

private:
    QString file;
};
