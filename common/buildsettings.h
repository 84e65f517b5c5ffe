#pragma once

#include <QString>

// The settings a run takes from its build. A build for the tests also takes
// two from the environment, so that tests run side by side, each with a
// server on a free port: TALVIX_TEST_SCHEMA_URL names the schema, and
// TALVIX_TEST_RETRY_MS shortens the waits between checks where a test is
// not about them. Every other build ignores both.
class BuildSettings {
public:
    static QString schemaUrl();
    // The network retry interval to use instead of 5 s; 0 for the usual waits.
    static int testRetryInterval();
};
