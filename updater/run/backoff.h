#pragma once

// How long to wait before repeating something that failed for a reason the
// program noticed itself (a file that fails its digest, a write that fails, a
// release it refuses). Unlike a lost connection, these rarely heal within
// seconds, so the waits grow, with jitter so that many players do not come
// back to the host at the same moment.
class Backoff {
public:
    struct Range {
        int first = 5000;
        int longest = 5 * 60 * 1000;
    };

    Backoff() = default;
    explicit Backoff(const Range &range);

    // range.first after the first failure, doubling up to range.longest,
    // each within ±20 %.
    int nextDelay();
    void reset();

private:
    Range range;
    int failures = 0;
};
