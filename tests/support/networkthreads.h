#pragma once

// QNetworkAccessManager does its HTTP work in a thread of its own, and OpenSSL
// frees that thread's state only as the thread exits, which happens after the
// manager is destroyed. A test process that exits at once races that clean-up,
// and LeakSanitizer then reports OpenSSL's per-thread state as leaked.
// Call this from cleanupTestCase() once every manager is gone; it processes
// events while it waits and returns false on timeout.
bool waitForNetworkThreadsToEnd(int timeoutMs = 5000);
