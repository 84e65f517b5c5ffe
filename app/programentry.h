#pragma once

#include <QProcessEnvironment>

// The whole life of the installer process; returns its exit code.
int runInstaller(int argc, char **argv);

// The environment for the programs the installer starts: its own, without
// what the installer set only for itself.
QProcessEnvironment childEnvironment();
