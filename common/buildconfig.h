#pragma once

// Values fixed when an executable is built. Each executable links its own
// definitions (generated from buildconfig.cpp.in), so tests can build the
// same library against their own server and CA.
namespace buildconfig {
// The version of the installer itself, not of the release it installs.
extern const char installerVersion[];
extern const char schemaUrl[];
extern const char helpLink[];
extern const char trustedCaPem[];
// Base64 of the Ed25519 public key that signs release schemas; empty: unsigned.
extern const char signingKey[];
// Whether this is a build for the tests (see BuildSettings).
extern const bool testSettings;
// Seconds before an installed client starts without the update; 0: never.
extern const int offlineStartSeconds;
} // namespace buildconfig
