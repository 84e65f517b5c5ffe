#pragma once

#include <QList>

struct SchemaEntry;

// Temporary files of downloads that never finished (the process was killed,
// the disk filled up) sit beside their target as "<name>.XXXXXX". They are
// removed before a check, so an interrupted run leaves nothing behind.
class LeftoverFiles {
public:
    // Removes them next to every listed file; returns how many went.
    static int remove(const QList<SchemaEntry> &entries);
};
