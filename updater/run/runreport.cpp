/*
 * Gathers the failures of one run and boils them down to an outcome, a worst cause and a status.
 */
#include "updater/run/runreport.h"

namespace {

// Ranks causes for fail: the higher weight wins, and an equal one leaves the cause as it is.
int weight(FailureCause cause)
{
    switch (cause) {
    case FailureCause::None:
        return 0;
    case FailureCause::Network:
        return 1;
    case FailureCause::HostFile:
        return 2;
    case FailureCause::ReleaseRefused:
        return 3;
    case FailureCause::LocalDisk:
        return 4;
    }
    return 0;
}

} // namespace

// The first non-empty own status is kept, while each network failure restarts the timer, so the
// wait counts from the latest.
void RunReport::fail(RunOutcome retry, FailureCause cause, const QString &status)
{
    if (retry == RunOutcome::RetryOwnFailure) {
        ownFailure = true;
        if (ownStatus.isEmpty())
            ownStatus = status;
    } else
        networkFailure.start();
    if (weight(cause) > weight(worstCause))
        worstCause = cause;
}

void RunReport::stop()
{
    stopped = true;
}

void RunReport::fileInstalled()
{
    ++installed;
}

// Precedence matters: stopping hides every failure, and an own failure outranks a network one
// whichever came first.
RunOutcome RunReport::outcome() const
{
    if (stopped)
        return RunOutcome::Stopped;
    if (ownFailure)
        return RunOutcome::RetryOwnFailure;
    if (networkFailure.isValid())
        return RunOutcome::RetryNetwork;
    return RunOutcome::Complete;
}

FailureCause RunReport::cause() const
{
    return worstCause;
}

int RunReport::installedFiles() const
{
    return installed;
}

QString RunReport::ownFailureStatus() const
{
    return ownStatus;
}

qint64 RunReport::msSinceNetworkFailure() const
{
    return networkFailure.isValid() ? networkFailure.elapsed() : -1;
}
