/*
 * Holds a staged file, its target and the result of receiving it. commit moves the staged file
 * into place, discard deletes it, and finish stores the outcome before listeners hear of it.
 */
#include "transfer.h"

#include "platform.h"

Transfer::Transfer(const fileLocation &file, const QString &stagedPath, const QString &asideFolder)
    : location(file)
    , staged(stagedPath)
    , asideFolder(asideFolder)
{
}

const fileLocation &Transfer::file() const
{
    return location;
}

Transfer::Outcome Transfer::outcome() const
{
    return result;
}

QString Transfer::receivedHash() const
{
    return digest;
}

bool Transfer::commit()
{
    // A staged file that was closed is reopened to be flushed; if that fails, the target is not
    // replaced.
    const bool flushed = (staged.isOpen() || staged.open(QIODevice::ReadWrite))
        && platform::flushBeforeReplace(staged);
    staged.close();
    return flushed && platform::replaceFile(staged.fileName(), location.localPath, asideFolder);
}

void Transfer::discard()
{
    staged.close();
    QFile::remove(staged.fileName());
}

void Transfer::finish(Outcome outcome, const QString &received)
{
    // Set before the signal is queued, so a listener finds both values in place.
    result = outcome;
    digest = received;
    // Queued: whoever listens may go on to delete this transfer.
    QMetaObject::invokeMethod(this, &Transfer::finished, Qt::QueuedConnection);
}
