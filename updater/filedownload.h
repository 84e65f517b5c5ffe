#pragma once

#include "filelocation.h"
#include "sha256.h"

#include <QSaveFile>

class QIODevice;

// The receiving end of one file download: the body goes to a temporary file
// beside the target as it arrives and is hashed on the way, so memory stays
// flat whatever the size. The target is replaced only by commit().
class FileDownload {
public:
    explicit FileDownload(const fileLocation &location);

    bool isOpen() const;
    // Moves whatever the device holds now into the temporary file.
    void receive(QIODevice *device);
    // Lower-case hex SHA-256 of everything received.
    QString receivedHash();
    bool commit();
    void discard();

private:
    QSaveFile file;
    Sha256 hash;
    bool writeFailed = false;
};
