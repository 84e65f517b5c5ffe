#pragma once

#include "platform/platform.h"
#include "updater/release/schemareader.h"
#include "updater/release/sha256.h"

#include <QList>
#include <QObject>

#include <memory>
#include <optional>

class InstallRecord;

// What a check found out about one listed file that it read.
struct FileCheck {
    int result = -1; // a LocalCheck::Result
    platform::FileStamp stamp; // as found before reading
    QByteArray digest; // raw digest of the installed bytes; empty when unknown
    bool recordable = false; // read whole, and unchanged while it was read
};

// The comparison of a release with the installed files. The stamps and the
// install record answer for most files; only the rest is read, on every
// core, while the calling thread keeps serving events.
class LocalCheck : public QObject {
    Q_OBJECT

public:
    enum Result {
        NotYetKnown = -1, // the file still needs reading
        UpToDate = 0,
        Outdated = 1,
        FolderUnusable = 2, // the file's folder cannot be made
        Unreadable = 3, // what is installed cannot be read (a folder in its place, say)
    };

    explicit LocalCheck(QString installDirectory);
    ~LocalCheck() override;

    // Clears what earlier runs left in the state folder, makes the listed
    // folders and compares every entry with the installed file, trusting the
    // install record unless useRecord is false. One Result per entry; nothing
    // when the application quit meanwhile.
    std::optional<QList<int>> run(const QList<SchemaEntry> &entries, bool useRecord);

    // What the check verified; installs add to it until it is saved.
    InstallRecord *record() const;
    // Saves the record for the files listed now, the volume first flushed
    // when installedFiles were replaced since the check.
    void saveRecord(const QList<SchemaEntry> &listed, int installedFiles);

    // Compares one listed file with the installed copy, making its folder
    // first. Only SHA-256 is known: any other algorithm reads as Unreadable.
    static FileCheck checkFile(const QString &installDirectory, const QString &relativePath,
        const QString &directory, const QString &hash, int algorithm,
        Sha256::Progress *progress = nullptr);

signals:
    // Of the bytes the check reads, while it reads them.
    void percentRead(int percent);

private:
    struct StampCheck;

    QList<int> readRest(const QList<SchemaEntry> &entries, QList<StampCheck> &stamped, bool *quit);
    void recordChecks(const QList<SchemaEntry> &entries, const QList<StampCheck> &stamped,
        const QList<qsizetype> &read, const QList<FileCheck> &checks);

    QString installDirectory;
    std::shared_ptr<InstallRecord> installRecord;
};
