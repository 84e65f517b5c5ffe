#include "updater/run/installqueue.h"

#include "common/diagnostics.h"
#include "common/fixedtexts.h"
#include "common/owntexts.h"
#include "common/statefolder.h"
#include "platform/platform.h"
#include "updater/release/versionfolders.h"
#include "updater/state/chunklists.h"
#include "updater/state/installrecord.h"
#include "updater/state/stagingarea.h"
#include "updater/transfer/deltatransfer.h"
#include "updater/transfer/filetransfer.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QNetworkReply>

namespace {

// On a line of 50 ms a small file costs a round trip whatever its size: as
// many files as this are on their way at once (the client carries as many as
// it has connections, the rest queue there). Each holds one staging file
// open, nothing more, until its turn to be installed.
constexpr size_t downloadWindow = 64;
// The most received files kept open for copies to files further on.
constexpr int sourceLimit = 32;
// A file that fails its digest this often in a row waits for a new release.
constexpr int mismatchLimit = 3;

QString mismatchKey(const QString &localPath, const QString &hash)
{
    return localPath + '\n' + hash;
}

} // namespace

InstallQueue::InstallQueue(HttpClient *client, QObject *parent)
    : QObject(parent)
    , client(client)
{
}

InstallQueue::~InstallQueue() = default;

void InstallQueue::setLimits(const TransferWatchdog::Limits &fileLimits)
{
    limits = fileLimits;
}

void InstallQueue::setRelease(const QByteArray &releaseId)
{
    if (releaseId == mismatchesRelease)
        return;
    mismatchesRelease = releaseId;
    digestMismatches.clear();
}

bool InstallQueue::blocked(const SchemaEntry &entry) const
{
    if (digestMismatches.isEmpty())
        return false;
    if (digestMismatches.value(mismatchKey(entry.localPath(), entry.hash())) < mismatchLimit)
        return false;
    qCDebug(diagnostics)
        << "Not fetched again until the release changes, it failed its digest check: "
        << entry.url();
    return true;
}

void InstallQueue::start(const QString &directory, const QList<SchemaEntry> &outdated, qint64 limit,
    InstallRecord *installRecord)
{
    installDirectory = directory;
    sizeLimit = limit;
    record = installRecord;
    folders = StagingArea(StateFolder(installDirectory)).openFolders();
    target = OwnFolder();
    downloads.clear();
    unstarted.clear();
    sources.clear();
    copies = 0;
    // Filled before anything starts: the transfers hold on to their places.
    for (const SchemaEntry &entry : outdated) {
        downloads.push_back({ fileLocation::of(entry), entry, nullptr });
        ++unstarted[downloads.back().file.hash];
    }
    head = 0;
    nextToStart = 0;
    lastProgressStep = -1;
    emit statusChanged(QString(fixed::status::installingFile).arg(downloads.front().file.fileName));
    startNextDownloads();
}

void InstallQueue::startNextDownloads()
{
    // Those waiting for their bytes first: they come earlier in the list.
    for (size_t i = head; i < nextToStart; ++i) {
        if (!downloads[i].transfer)
            tryStart(i);
    }
    while (nextToStart < downloads.size() && nextToStart - head < downloadWindow)
        tryStart(nextToStart++);
}

void InstallQueue::tryStart(size_t index)
{
    Download &download = downloads[index];
    const QString hash = download.file.hash;
    const std::shared_ptr<CopyTransfer::Source> source = sources.value(hash);
    // Two downloads of the same bytes would share their staging file.
    if (!source && fetchedForAnother(index))
        return;
    if (--unstarted[hash] == 0)
        sources.remove(hash);
    if (source)
        startCopy(download, source);
    else
        startDownload(download);
}

bool InstallQueue::fetchedForAnother(size_t index) const
{
    for (size_t i = head; i < nextToStart; ++i) {
        const Download &other = downloads[i];
        if (i != index && other.transfer && !other.copy
            && other.file.hash == downloads[index].file.hash)
            return true;
    }
    return false;
}

void InstallQueue::startDownload(Download &download, std::optional<ChunkIndex> knownChunks)
{
    const SchemaEntry &entry = download.entry;
    // A download already under way is resumed rather than pieced together anew.
    const bool indexed = !entry.indexDigest.isEmpty() && entry.otherHash.isEmpty()
        && !QFileInfo::exists(folders->staging.path() + '/' + StagingArea::partName(entry.hash()));
    const QString oldCopy = indexed ? olderCopyOf(entry) : QString();
    if (!oldCopy.isEmpty()) {
        download.transfer = std::make_unique<DeltaTransfer>(
            download.file, entry.size, entry.indexDigest, oldCopy, folders);
    } else {
        auto whole = std::make_unique<FileTransfer>(
            download.file, entry.size, entry.indexDigest, sizeLimit, folders);
        whole->knowChunks(std::move(knownChunks));
        download.transfer = std::move(whole);
    }
    watch(download);
}

void InstallQueue::startCopy(Download &download, std::shared_ptr<CopyTransfer::Source> source)
{
    download.copy = true;
    download.transfer = std::make_unique<CopyTransfer>(
        download.file, download.entry.size, std::move(source), ++copies, folders);
    watch(download);
}

void InstallQueue::watch(Download &download)
{
    Transfer *transfer = download.transfer.get();
    const fileLocation file = download.file;
    connect(transfer, &Transfer::requestSent, this,
        [this, file](QNetworkReply *reply) { emit requestSent(reply, file); });
    connect(transfer, &Transfer::progressed, this, [this, transfer] {
        if (head < downloads.size() && downloads[head].transfer.get() == transfer)
            showHeadProgress();
    });
    connect(transfer, &Transfer::finished, this, [this, &download] {
        if (download.transfer->outcome() == Transfer::Outcome::WholeFileNeeded) {
            // Its index, if the delta got it, is not fetched again.
            std::optional<ChunkIndex> known = download.transfer->chunkList();
            download.entry.indexDigest.clear();
            startDownload(download, std::move(known));
            return;
        }
        keepForCopies(download);
        installFinishedDownloads();
    });
    transfer->start(client, limits);
}

void InstallQueue::keepForCopies(const Download &download)
{
    const Transfer &transfer = *download.transfer;
    const QString &hash = download.file.hash;
    // Only verified bytes are copied; each copy is verified again as written.
    if (download.copy || transfer.outcome() != Transfer::Outcome::Received
        || transfer.receivedHash() != hash || unstarted.value(hash) == 0 || sources.contains(hash)
        || sources.size() >= sourceLimit)
        return;
    if (std::shared_ptr<CopyTransfer::Source> source = CopyTransfer::sourceOf(transfer))
        sources.insert(hash, std::move(source));
}

QString InstallQueue::olderCopyOf(const SchemaEntry &entry) const
{
    if (platform::fileStamp(entry.localPath()).valid)
        return entry.localPath();
    // A new client version lies in a folder of its own: the same file in the
    // newest other version folder is most likely the one it changes.
    const QString folder = entry.relativePath.section('/', 1, 1);
    const QString rest = entry.relativePath.section('/', 2);
    const QDir data(installDirectory);
    const QStringList folders = VersionFolders::list(data);
    if (rest.isEmpty() || !folders.contains(folder))
        return {};
    for (auto it = folders.crbegin(); it != folders.crend(); ++it) {
        const QString candidate = data.filePath(*it + '/' + rest);
        if (*it != folder && platform::fileStamp(candidate).valid)
            return candidate;
    }
    return {};
}

void InstallQueue::showHeadProgress()
{
    const Transfer &transfer = *downloads[head].transfer;
    const qint64 total = transfer.bytesTotal();
    const qint64 done = transfer.bytesDone();
    // Reported when the share changes (or, size unknown, every mebibyte), not
    // for every block that arrives.
    const qint64 step = total > 0 ? done * 100 / total : done >> 20;
    if (step == lastProgressStep)
        return;
    lastProgressStep = step;
    emit progressed(done, total);
}

void InstallQueue::installFinishedDownloads()
{
    while (head < downloads.size() && downloads[head].transfer
        && downloads[head].transfer->outcome() != Transfer::Outcome::Pending) {
        install(downloads[head]);
        downloads[head].transfer.reset();
        if (++head == downloads.size()) {
            downloads.clear();
            sources.clear();
            folders.reset();
            target = OwnFolder();
            head = nextToStart = 0;
            emit finished();
            return;
        }
        lastProgressStep = -1;
        emit statusChanged(
            QString(fixed::status::installingFile).arg(downloads[head].file.fileName));
        if (downloads[head].transfer && downloads[head].transfer->bytesDone() > 0)
            showHeadProgress();
    }
    startNextDownloads();
}

void InstallQueue::install(Download &download)
{
    Transfer &transfer = *download.transfer;
    const fileLocation &file = download.file;
    switch (transfer.outcome()) {
    case Transfer::Outcome::NetworkFailed:
        emit fileUnreachable(transfer.networkError());
        return;
    case Transfer::Outcome::Refused:
        emit fileFailed(
            FailureCause::HostFile, QString(own::status::arrivesUnlike).arg(file.fileName));
        return;
    case Transfer::Outcome::CannotWrite:
        emit fileFailed(
            FailureCause::LocalDisk, QString(own::status::cannotStage).arg(file.fileName));
        return;
    default:
        break;
    }
    qDebug() << fixed::log::writing << file.fileName;
    emit statusChanged(QString(fixed::status::writingFile).arg(file.fileName));
    qDebug() << fixed::log::writingTo << file.localPath;
    qDebug() << fixed::log::checkingHash;
    // Verified before it replaces anything: a bad download never reaches the install.
    if (transfer.receivedHash() != file.hash) {
        transfer.discard();
        qDebug() << fixed::log::hashMismatch;
        const QString corrupt = QString(fixed::status::corruptFile).arg(file.fileName);
        emit statusChanged(corrupt);
        noteDigestMismatch(file);
        emit fileFailed(FailureCause::HostFile, corrupt);
        return;
    }
    if (!transfer.commit(targetOf(file))) {
        qCDebug(diagnostics) << "Cannot replace the installed file: " << file.localPath;
        emit fileFailed(
            FailureCause::LocalDisk, QString(own::status::cannotReplace).arg(file.fileName));
        return;
    }
    digestMismatches.remove(mismatchKey(file.localPath, file.hash));
    // Verified before it replaced anything: the record may trust it from now on.
    if (record)
        record->setVerified(file.relativePath, transfer.installedStamp(),
            QByteArray::fromHex(file.hash.toLatin1()));
    keepChunkList(transfer);
    emit fileInstalled();
    emit statusChanged(QString(fixed::status::installedPath).arg(file.localPath));
    qDebug() << fixed::log::writtenTo << file.localPath;
    qDebug() << fixed::log::hashEqual;
    emit statusChanged(QString(fixed::status::finishedFile).arg(file.fileName));
}

const OwnFolder &InstallQueue::targetOf(const fileLocation &file)
{
    // The files of a folder mostly come one after another: its handle serves
    // them all, as long as its path still leads to it.
    if (target.isValid() && target.path() == file.localPath.left(file.localPath.lastIndexOf('/'))
        && platform::stillNamed(target.handle()))
        return target;
    // Never written through a link: a listed folder that is one is refused.
    target = OwnFolder::open(file.localPath.chopped(file.relativePath.size()),
        file.relativePath.left(file.relativePath.lastIndexOf('/')), OwnFolder::Missing::Fail);
    return target;
}

void InstallQueue::keepChunkList(const Transfer &transfer)
{
    // A list saved for the file this one replaced would never hold again.
    const std::optional<ChunkIndex> &chunks = transfer.chunkList();
    if (!chunks && transfer.installedStamp().size < ChunkIndex::indexedFileSize)
        return;
    const ChunkLists lists { StateFolder(installDirectory) };
    if (!chunks || !lists.save(transfer.file().relativePath, transfer.installedStamp(), *chunks))
        lists.forget(transfer.file().relativePath);
}

void InstallQueue::noteDigestMismatch(const fileLocation &file)
{
    if (++digestMismatches[mismatchKey(file.localPath, file.hash)] == mismatchLimit)
        qCDebug(diagnostics) << "File failed its digest check too often, not fetched again "
                                "until the release changes: "
                             << file.url;
}
