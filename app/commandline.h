#pragma once

#include <QCommandLineParser>
#include <QStringList>

// The installer's options. hide and uninstall are declared with a value that
// nothing reads, so an option right after one of them is taken as its value
// (--hide --uninstall is an update run that hides). verify takes none and
// combines with them in any order: it is never taken as their value.
class CommandLine {
public:
    static constexpr char verifyOption[] = "verify";

    // Declares the options on parser and parses arguments (the program's
    // name first); errors are neither shown nor fatal.
    static void parse(QCommandLineParser &parser, QStringList arguments);
};
