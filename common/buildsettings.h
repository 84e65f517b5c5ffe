#pragma once

#include <QString>

// The settings a run takes from its build. A build for the tests also takes
// some from the environment, so that tests run side by side, each with a
// server on a free port, and need not wait what a player waits:
// TALVIX_TEST_SCHEMA_URL names the schema, TALVIX_TEST_RETRY_MS shortens the
// waits between checks where a test is not about them, and
// TALVIX_TEST_OFFLINE_START sets the offline start's wait. Every other build
// ignores them.
class BuildSettings {
public:
    static QString schemaUrl();
    // The network retry interval to use instead of 5 s; 0 for the usual waits.
    static int testRetryInterval();
    // Seconds before an installed client starts without the update; 0: never.
    static int offlineStartSeconds();
};
