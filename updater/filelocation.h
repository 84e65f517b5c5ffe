#pragma once

#include "updater/release/schemareader.h"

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

    // The record of a listed file found outdated.
    static fileLocation of(const SchemaEntry &entry)
    {
        return { entry.hash(), entry.relativePath, entry.localPath(), entry.directory,
            entry.baseUrl, entry.url(), entry.fileName(), entry.localPath(), true };
    }
};

Q_DECLARE_METATYPE(fileLocation)
