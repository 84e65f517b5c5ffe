#pragma once

#include <QString>

// Whether a file or folder name installs as the same plain file on Windows
// and on Linux, and survives the trip through its download URL.
class PortableName {
public:
    // Why the name cannot be published, or an empty string when it can.
    static QString problem(const QString &name);
};
