#pragma once

#include <QString>

// Removes a file or a folder with everything in it without ever following a
// symbolic link (or a Windows junction): a link is removed as a link, so a
// removal can never reach outside the tree it was given.
class LinkSafeRemoval {
public:
    // True when nothing is left at path. The folders above path are taken
    // as they are.
    static bool remove(const QString &path);
};
