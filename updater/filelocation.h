#pragma once

#include <QMetaType>
#include <QString>

// One file of a release that differs from the installed copy.
struct fileLocation {
    QString hash; // expected SHA-256, lower-case hex
    QString relativePath; // "/dir/name", from the schema
    QString localPath; // install directory + relative path
    QString directory; // the schema's directory key
    QString baseUrl;
    QString url; // base URL + relative path
    QString fileName;
    QString targetPath; // same as localPath
    bool outdated = false;
};

Q_DECLARE_METATYPE(fileLocation)
