#pragma once

// The whole life of the installer process; returns its exit code.
int runInstaller(int argc, char **argv);
