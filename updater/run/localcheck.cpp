#include "updater/run/localcheck.h"

#include "common/diagnostics.h"
#include "common/ownfolder.h"
#include "common/statefolder.h"
#include "updater/state/chunklists.h"
#include "updater/state/installrecord.h"
#include "updater/state/recordingrule.h"
#include "updater/state/stagingarea.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QTimer>
#include <QtConcurrent>

#include <numeric>

namespace {

constexpr int progressInterval = 100;

// Runs a nested loop until the future is done; false when the application
// quit first.
template<typename T> bool waitFor(const QFuture<T> &future)
{
    QFutureWatcher<T> watcher;
    QEventLoop loop;
    QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(future);
    if (!future.isFinished())
        loop.exec();
    return future.isFinished();
}

enum class Folder { Existing, Created, Unusable };

// A listed folder that is a link is replaced by a real one: nothing is
// written through it.
Folder prepareFolder(const QString &installDirectory, const QString &directory)
{
    bool made = false;
    if (!OwnFolder::open(installDirectory, directory, OwnFolder::Missing::MakeReplacingLinks, &made)
             .isValid())
        return Folder::Unusable;
    return made ? Folder::Created : Folder::Existing;
}

// Every folder the check made, with the folders above them: a listed file
// there may have met a folder made in its place.
QSet<QString> madeFolders(const QString &installDirectory, const QHash<QString, Folder> &folders)
{
    const QString top = QDir::cleanPath(installDirectory);
    QSet<QString> made;
    for (auto it = folders.cbegin(); it != folders.cend(); ++it) {
        if (it.value() != Folder::Created)
            continue;
        // Each step drops the last component, so the walk always ends.
        for (QString path = QDir::cleanPath(installDirectory + it.key()); path.size() > top.size();
             path.truncate(qMax(0, path.lastIndexOf('/')))) {
            made.insert(path);
        }
    }
    return made;
}

} // namespace

// What the file's stamp and the install record answered, for every listed
// file: small, as a release may list a hundred thousand.
struct LocalCheck::StampCheck {
    qint64 size = 0; // of the installed file
    qint8 result = LocalCheck::NotYetKnown; // a Result
    bool recorded = false; // answered by the install record
};

namespace {

struct Preparation {
    std::shared_ptr<InstallRecord> record;
    QList<LocalCheck::Result> folderResults; // -1: look at the file
};

// Clears what earlier runs left in the state folder, creates the listed
// folders and loads the install record. Listings and stats of a cold install
// take long enough to freeze the window, so this runs on a worker.
Preparation prepare(
    const QString &installDirectory, const QList<SchemaEntry> &entries, bool useRecord)
{
    const StateFolder state(installDirectory);
    state.create();
    const StagingArea staging(state);
    // Usually empty: the set of a hundred thousand digests is made only when not.
    if (!QDir(staging.folder())
             .isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        QSet<QString> wanted;
        for (const SchemaEntry &entry : entries)
            wanted.insert(entry.hash());
        if (const int removed = staging.sweep(wanted))
            qCDebug(diagnostics) << "Removed unfinished downloads that no release wants: "
                                 << removed;
    }
    state.emptyTrash();

    Preparation preparation;
    preparation.record = std::make_shared<InstallRecord>(installDirectory);
    if (useRecord)
        preparation.record->load(state.filePath("install-record"));
    QHash<QString, Folder> folders;
    preparation.folderResults.fill(LocalCheck::NotYetKnown, entries.size());
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const SchemaEntry &entry = entries.at(i);
        auto folder = folders.find(entry.directory);
        if (folder == folders.end())
            folder
                = folders.insert(entry.directory, prepareFolder(installDirectory, entry.directory));
        // A folder made just now holds nothing: no file in it needs a look.
        if (*folder != Folder::Existing)
            preparation.folderResults[i]
                = *folder == Folder::Created ? LocalCheck::Outdated : LocalCheck::FolderUnusable;
    }
    const QSet<QString> made = madeFolders(installDirectory, folders);
    for (qsizetype i = 0; i < entries.size() && !made.isEmpty(); ++i) {
        if (preparation.folderResults[i] == LocalCheck::Outdated
            && made.contains(QDir::cleanPath(entries.at(i).localPath())))
            preparation.folderResults[i] = LocalCheck::NotYetKnown;
    }
    return preparation;
}

} // namespace

LocalCheck::LocalCheck(QString installDirectory)
    : installDirectory(std::move(installDirectory))
{
}

LocalCheck::~LocalCheck() = default;

InstallRecord *LocalCheck::record() const
{
    return installRecord.get();
}

std::optional<QList<int>> LocalCheck::run(const QList<SchemaEntry> &entries, bool useRecord)
{
    const QFuture<Preparation> prepared
        = QtConcurrent::run(prepare, installDirectory, entries, useRecord);
    if (!waitFor(prepared))
        return std::nullopt;
    const Preparation preparation = prepared.result();
    installRecord = preparation.record;
    QList<StampCheck> stamped(entries.size());
    for (qsizetype i = 0; i < entries.size(); ++i)
        stamped[i].result = qint8(preparation.folderResults.at(i));

    // Workers write through this pointer only: the list is made unshared
    // here, on this thread, so no worker ever copies it while others write.
    StampCheck *const answers = stamped.data();
    const InstallRecord &recorded = *installRecord;
    QList<qsizetype> all(stamped.size());
    std::iota(all.begin(), all.end(), 0);
    const bool stampsRead = waitFor(QtConcurrent::map(all, [&](qsizetype i) {
        StampCheck &check = answers[i];
        if (check.result >= 0)
            return;
        const SchemaEntry &entry = entries.at(i);
        const platform::FileStamp stamp = platform::fileStamp(entry.localPath());
        if (!stamp.valid) {
            check.result = QFileInfo::exists(entry.localPath()) ? Unreadable : Outdated;
            return;
        }
        check.size = stamp.size;
        // Not kept: a hundred thousand digests that the record holds already.
        const QByteArray digest = recorded.verifiedDigest(entry.relativePath, stamp);
        check.recorded = !digest.isEmpty();
        if (check.recorded)
            check.result = entry.hasDigest(digest) ? UpToDate : Outdated;
    }));
    if (!stampsRead)
        return std::nullopt;
    bool quit = false;
    QList<int> results = readRest(entries, stamped, &quit);
    if (quit)
        return std::nullopt;
    return results;
}

QList<int> LocalCheck::readRest(
    const QList<SchemaEntry> &entries, QList<StampCheck> &stamped, bool *quit)
{
    QList<qsizetype> toHash;
    qint64 bytesToHash = 0;
    for (qsizetype i = 0; i < stamped.size(); ++i) {
        if (stamped.at(i).result < 0) {
            toHash.append(i);
            bytesToHash += stamped.at(i).size;
        }
    }

    Sha256::Progress progress;
    QTimer progressTimer;
    connect(&progressTimer, &QTimer::timeout, this, [&] {
        if (bytesToHash > 0)
            emit percentRead(int(progress.bytesDone.load() * 100 / bytesToHash));
    });
    progressTimer.start(progressInterval);

    QList<FileCheck> checks(toHash.size());
    FileCheck *const results = checks.data();
    QList<qsizetype> order(toHash.size());
    std::iota(order.begin(), order.end(), 0);
    QFuture<void> future = QtConcurrent::map(order, [&](qsizetype j) {
        const SchemaEntry &entry = entries.at(toHash.at(j));
        results[j] = checkFile(installDirectory, entry.relativePath, entry.directory, entry.hash(),
            QCryptographicHash::Sha256, &progress);
    });
    if (!waitFor(future)) {
        progress.cancelled = true;
        future.cancel();
        future.waitForFinished();
        *quit = true;
        return {};
    }
    recordChecks(entries, stamped, toHash, checks);
    QList<int> outcome(stamped.size());
    for (qsizetype i = 0; i < stamped.size(); ++i)
        outcome[i] = stamped.at(i).result;
    for (qsizetype j = 0; j < toHash.size(); ++j)
        outcome[toHash.at(j)] = checks.at(j).result;
    return outcome;
}

void LocalCheck::recordChecks(const QList<SchemaEntry> &entries, const QList<StampCheck> &stamped,
    const QList<qsizetype> &read, const QList<FileCheck> &checks)
{
    // What no stamp answered is no longer what the record knows.
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (stamped.at(i).result >= 0 && !stamped.at(i).recorded)
            installRecord->forget(entries.at(i).relativePath);
    }
    for (qsizetype j = 0; j < read.size(); ++j) {
        const FileCheck &check = checks.at(j);
        const QString &path = entries.at(read.at(j)).relativePath;
        if (check.recordable)
            installRecord->setVerified(path, check.stamp, check.digest);
        else if (check.digest.isEmpty())
            installRecord->forget(path);
    }
}

void LocalCheck::saveRecord(const QList<SchemaEntry> &listed, int installedFiles)
{
    if (!installRecord)
        return;
    // The record vouches only for bytes that are on the disk.
    if (installedFiles > 0)
        platform::flushVolume(installDirectory);
    // Entries of files no longer listed are dropped whenever the record is
    // written anyway; kept a while longer, they vouch for nothing listed.
    if (installRecord->isChanged() || installRecord->size() > listed.size()) {
        QSet<QString> paths;
        for (const SchemaEntry &entry : listed)
            paths.insert(entry.relativePath);
        installRecord->retainOnly(paths);
        ChunkLists(StateFolder(installDirectory)).retainOnly(paths);
    }
    // An up-to-date install of many files changes nothing: nothing is written.
    if (installRecord->isChanged()
        && !installRecord->save(StateFolder(installDirectory).filePath("install-record")))
        qCDebug(diagnostics) << "Cannot save the install record; the next check reads every file";
    installRecord.reset();
}

FileCheck LocalCheck::checkFile(const QString &installDirectory, const QString &relativePath,
    const QString &directory, const QString &hash, int algorithm, Sha256::Progress *progress)
{
    const QString filePath = QString("%1%2").arg(installDirectory, relativePath);
    FileCheck check;
    if (prepareFolder(installDirectory, directory) == Folder::Unusable) {
        check.result = FolderUnusable;
    } else if (check.stamp = platform::fileStamp(filePath); !check.stamp.valid) {
        // A folder in the file's place is no installed copy; only the user can clear the way.
        check.result = QFileInfo::exists(filePath) ? Unreadable : Outdated;
    } else if (algorithm != QCryptographicHash::Sha256) {
        check.result = Unreadable;
    } else {
        const qint64 started = RecordingRule::nowNs();
        check.digest = Sha256::hashFile(filePath, nullptr, progress);
        check.recordable = !check.digest.isEmpty() && platform::fileStamp(filePath) == check.stamp
            && RecordingRule::settled(check.stamp, started);
        // A file that cannot be read to its end cannot be trusted either.
        check.result = check.digest.isEmpty()                   ? Unreadable
            : QString::fromLatin1(check.digest.toHex()) != hash ? Outdated
                                                                : UpToDate;
    }
    return check;
}
