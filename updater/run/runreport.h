#pragma once

#include "updater/run/runoutcome.h"

#include <QElapsedTimer>
#include <QString>

// What one run met on its way, from the schema request to its end. The run's
// outcome follows from it: a quit beats everything, a failure the program
// noticed itself beats a lost connection, and a run without either is
// complete.
class RunReport {
public:
    // A failure, and the retry it asks for: RetryNetwork or RetryOwnFailure;
    // status is what the player was told.
    void fail(RunOutcome retry, FailureCause cause, const QString &status = QString());
    void stop();
    void fileInstalled();

    RunOutcome outcome() const;
    // The most telling cause met: the player's disk, then a refused release,
    // then a file the host cannot deliver, then the network.
    FailureCause cause() const;
    int installedFiles() const;
    // What the player was told of the first failure the program noticed
    // itself; empty when there was none.
    QString ownFailureStatus() const;
    // Since the latest failure that asks for the network retry; -1 when none.
    qint64 msSinceNetworkFailure() const;

private:
    bool stopped = false;
    bool ownFailure = false;
    FailureCause worstCause = FailureCause::None;
    QElapsedTimer networkFailure;
    int installed = 0;
    QString ownStatus;
};
