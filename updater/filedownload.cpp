/*
 * Streams a reply's body into a QSaveFile and hashes it on the way, to be ended by commit() or
 * discard(). A failed write is only remembered: the rest of the body is still read and hashed, and
 * commit() then returns false.
 */
#include "filedownload.h"

#include <QIODevice>

namespace {
constexpr qint64 chunkSize = 1 << 20;
}

FileDownload::FileDownload(const fileLocation &location)
    : file(location.localPath)
{
    file.open(QIODevice::WriteOnly);
}

bool FileDownload::isOpen() const
{
    return file.isOpen();
}

void FileDownload::receive(QIODevice *device)
{
    QByteArray chunk;
    while (device->bytesAvailable() > 0) {
        chunk = device->read(chunkSize);
        // bytesAvailable() may promise bytes that read() fails to deliver; without this exit the
        // loop would spin.
        if (chunk.isEmpty())
            break;
        hash.addData(chunk.constData(), chunk.size());
        if (!writeFailed && file.write(chunk) != chunk.size())
            writeFailed = true;
    }
}

QString FileDownload::receivedHash()
{
    return QString::fromLatin1(hash.result().toHex());
}

bool FileDownload::commit()
{
    return !writeFailed && file.commit();
}

void FileDownload::discard()
{
    file.cancelWriting();
    if (file.isOpen())
        file.commit(); // after cancelWriting this only closes and removes the temporary file
}
