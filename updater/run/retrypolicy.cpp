/*
 * Turns the outcome of a run into the wait before the next check, with a back-off that lasts from
 * run to run.
 */
#include "updater/run/retrypolicy.h"

#include <algorithm>

RetryPolicy::Intervals RetryPolicy::Intervals::scaledTo(int networkMs)
{
    const Intervals usual;
    // Multiplied in 64 bits to avoid overflow, then rounded down: for networkMs 50, the notice
    // becomes 2000 * 50 / 5000 = 20.
    const auto scaled = [&](int wait) { return int(qint64(wait) * networkMs / usual.network); };
    return { networkMs, scaled(usual.notice),
        { scaled(usual.backoff.first), scaled(usual.backoff.longest) } };
}

void RetryPolicy::setIntervals(const Intervals &intervals)
{
    waits = intervals;
    // A new Backoff, so waits grown so far are forgotten.
    backoff = Backoff(intervals.backoff);
}

const RetryPolicy::Intervals &RetryPolicy::intervals() const
{
    return waits;
}

int RetryPolicy::delayAfter(RunOutcome outcome, qint64 sinceNetworkFailureMs)
{
    // A network failure that came during the run is retried no sooner than
    // its own interval after it.
    const int networkWait = sinceNetworkFailureMs < 0
        ? 0
        : int(std::max<qint64>(0, waits.network - sinceNetworkFailureMs));
    switch (outcome) {
    case RunOutcome::Complete:
        backoff.reset();
        return -1;
    case RunOutcome::Stopped:
    case RunOutcome::StartOffline:
        return -1;
    case RunOutcome::RetryNetwork:
        // With the usual 5000, a failure 3000 ms ago leaves 2000; one 6000 ms ago leaves 0.
        return networkWait;
    case RunOutcome::RetryOwnFailure:
        return std::max(backoff.nextDelay(), networkWait);
    }
    return -1;
}
