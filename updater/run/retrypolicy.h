#pragma once

#include "updater/run/backoff.h"
#include "updater/run/runoutcome.h"

#include <QtGlobal>

// When the next check comes after a run that did not complete. A lost
// connection is retried 5 s after the failure, for ever: it usually heals
// by itself. What the program refused itself rarely heals within seconds, so
// those waits grow (Backoff) until a run completes.
class RetryPolicy {
public:
    struct Intervals {
        int network = 5000;
        // The "Retrying ..." notice, this long after a failure.
        int notice = 2000;
        Backoff::Range backoff;

        // The same proportions around another network interval.
        static Intervals scaledTo(int networkMs);
    };

    // Shorter waits, for tests that are not about them.
    void setIntervals(const Intervals &intervals);
    const Intervals &intervals() const;

    // The wait before the next check after a run ended with outcome, its
    // latest network failure sinceNetworkFailureMs ago (-1: none); -1 for
    // no further check. Steps the back-off after an own failure and resets
    // it after a complete run.
    int delayAfter(RunOutcome outcome, qint64 sinceNetworkFailureMs);

private:
    Intervals waits;
    Backoff backoff;
};
