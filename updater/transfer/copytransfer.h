#pragma once

#include "updater/transfer/transfer.h"

#include <QFile>

#include <memory>
#include <mutex>

// A file whose bytes another download of this run has already received and
// verified: copied from that download's file into a staging file of its own
// and hashed as it is written, then installed like any download, only if it
// still has the listed digest. Nothing goes over the network.
class CopyTransfer : public Transfer {
    Q_OBJECT

public:
    // The received file of the first download of those bytes, read by every
    // copy in turn (the descriptors share one position).
    struct Source {
        std::shared_ptr<QFile> file;
        std::mutex reading;
    };
    // The received file of transfer, or nullptr when it has none to share.
    static std::shared_ptr<Source> sourceOf(const Transfer &transfer);

    // number: distinct for each copy of the same bytes in a run.
    CopyTransfer(const fileLocation &file, qint64 listedSize, std::shared_ptr<Source> source,
        int number, std::shared_ptr<const StagingArea::Folders> folders);

    void start(HttpClient *client, const TransferWatchdog::Limits &limits) override;
    qint64 bytesDone() const override;
    qint64 bytesTotal() const override;

private:
    // Copies source into target (a copy of the staging file); the hex digest
    // of what was written, or nothing on failure.
    static QByteArray copy(std::shared_ptr<Source> source, std::shared_ptr<QFile> target);
    void copied(const QByteArray &digest);

    qint64 listedSize;
    std::shared_ptr<Source> source;
    qint64 copiedBytes = 0;
};
