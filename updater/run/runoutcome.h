#pragma once

// How a run of the engine ends. Updater::endRun decides it once, from what
// the run met, and does what follows from it there: completion and the
// release floor, or the next check's wait.
enum class RunOutcome {
    Complete, // every listed file is installed and verified
    RetryNetwork, // a request failed on the way: next check 5 s after the failure
    RetryOwnFailure, // the program refused something itself: next check after a growing wait
    Stopped, // the application quit while the run waited
    // Past the offline start's wait, a run that failed for a reason outside
    // the player's disk: the installed client starts without the update.
    StartOffline,
};

// Why a run did not complete. Whether the player's own disk is to blame
// decides, for one, whether an installed client may start without the update.
enum class FailureCause {
    None,
    Network, // a request failed: no connection, TLS, an HTTP error status, a stall
    ReleaseRefused, // the release breaks the program's rules: signature, age, expiry, paths
    HostFile, // the host cannot deliver a listed file: other bytes, too large
    LocalDisk, // the player's disk: no space, a folder in a file's place, a failed write
};
