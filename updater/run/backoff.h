#pragma once

// How long to wait before repeating something that failed for a reason the
// program noticed itself (a file that fails its digest, a write that fails, a
// release it refuses). Unlike a lost connection, these rarely heal within
// seconds, so the waits grow, with jitter so that many players do not come
// back to the host at the same moment.
class Backoff {
public:
    // 5 s after the first failure, doubling up to 5 minutes, each within ±20 %.
    int nextDelay();
    void reset();

private:
    int failures = 0;
};
