#include "updater/updater.h"

#include "common/datafolder.h"

#include "common/statefolder.h"
#include "platform/platform.h"
#include "updater/net/cappedbody.h"
#include "updater/net/httpclient.h"
#include "updater/release/ed25519.h"
#include "updater/release/versionfolders.h"
#include "updater/state/highestrelease.h"
#include "updater/state/installrecord.h"
#include "updater/state/linksaferemoval.h"
#include "updater/state/stagingarea.h"
#include "updater/transfer/deltatransfer.h"
#include "updater/transfer/filetransfer.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTimer>
#include <QtConcurrent>

#include <numeric>

namespace {

constexpr int retryInterval = 5000;
constexpr int retryNoticeDelay = 2000;
constexpr int hashProgressInterval = 100;
// Large enough for a release of 200,000 files; a signature is a line of base64.
constexpr qint64 schemaCap = 64ll << 20;
constexpr qint64 signatureCap = 4096;
// Qt opens up to six connections to a host; more requests would only queue.
constexpr size_t downloadWindow = 6;
// A file that fails its digest this often in a row waits for a new release.
constexpr int mismatchLimit = 3;

void registerMetaTypes()
{
    qRegisterMetaType<fileLocation>("fileLocation");
    qRegisterMetaType<QNetworkReply *>("QNetworkReply*");
    qRegisterMetaType<QNetworkReply::NetworkError>("QNetworkReply::NetworkError");
    qRegisterMetaType<QList<QSslError>>("QList<QSslError>");
}

fileLocation outdatedFile(const SchemaEntry &entry, const QString &baseUrl)
{
    fileLocation file;
    file.hash = entry.hash();
    file.relativePath = entry.relativePath;
    file.localPath = entry.localPath();
    file.directory = entry.directory;
    file.baseUrl = baseUrl;
    file.url = entry.url();
    file.fileName = entry.fileName();
    file.targetPath = entry.localPath();
    file.outdated = true;
    return file;
}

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

QString mismatchKey(const QString &localPath, const QString &hash)
{
    return localPath + '\n' + hash;
}

qint64 nowNs()
{
    return QDateTime::currentMSecsSinceEpoch() * 1'000'000;
}

// A write within the clock tick of a file's stamp leaves the stamp as it was,
// so a file is recorded only once its times are older than the coarsest tick
// its file system may have: 2 s where times come in whole seconds (FAT),
// well above the few milliseconds of a kernel tick elsewhere.
bool settled(const platform::FileStamp &stamp, qint64 readFrom)
{
    constexpr qint64 second = 1'000'000'000;
    const bool coarse = stamp.modifiedNs % second == 0 && stamp.changedNs % second == 0;
    const qint64 tick = coarse ? 2 * second : 100'000'000;
    return stamp.changedNs < readFrom - tick && stamp.modifiedNs < readFrom - tick;
}

struct CheckPreparation {
    std::shared_ptr<InstallRecord> record;
    QList<StampCheck> checks;
};

// Answers what the stamps and the record answer; the rest needs reading.
void checkByStamp(const SchemaEntry &entry, const InstallRecord &record, StampCheck &check)
{
    const platform::FileStamp stamp = platform::fileStamp(entry.localPath());
    if (!stamp.valid) {
        check.result = QFileInfo::exists(entry.localPath()) ? 3 : 1;
        return;
    }
    check.size = stamp.size;
    // Not kept: a hundred thousand digests that the record holds already.
    const QByteArray recorded = record.verifiedDigest(entry.relativePath, stamp);
    check.recorded = !recorded.isEmpty();
    if (check.recorded)
        check.result = entry.hasDigest(recorded) ? 0 : 1;
}

enum class Folder { Existing, Created, Unusable };

Folder prepareFolder(const QString &folder)
{
    if (QDir(folder).exists())
        return Folder::Existing;
    return QDir().mkpath(folder) ? Folder::Created : Folder::Unusable;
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

// Clears what earlier runs left in the state folder, creates the listed
// folders and answers from the install record what it can.
CheckPreparation prepareCheck(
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
            qDebug() << "Removed unfinished downloads that no release wants: " << removed;
    }
    state.emptyTrash();

    CheckPreparation preparation;
    preparation.record = std::make_shared<InstallRecord>(installDirectory);
    if (useRecord)
        preparation.record->load(state.filePath("install-record"));
    QHash<QString, Folder> folders;
    preparation.checks.resize(entries.size());
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const SchemaEntry &entry = entries.at(i);
        auto folder = folders.find(entry.directory);
        if (folder == folders.end())
            folder = folders.insert(entry.directory, prepareFolder(entry.localDirectory()));
        // A folder made just now holds nothing: no file in it needs a look.
        if (*folder != Folder::Existing)
            preparation.checks[i].result = *folder == Folder::Created ? 1 : 2;
    }
    const QSet<QString> made = madeFolders(installDirectory, folders);
    for (qsizetype i = 0; i < entries.size() && !made.isEmpty(); ++i) {
        if (preparation.checks[i].result == 1
            && made.contains(QDir::cleanPath(entries.at(i).localPath())))
            preparation.checks[i].result = -1;
    }
    return preparation;
}

} // namespace

Updater::Updater()
    : QObject(nullptr)
{
    registerMetaTypes();
    updateTimer = new QTimer(this);
    // A coarse timer may fire up to a twentieth early, before the promised wait.
    updateTimer->setTimerType(Qt::PreciseTimer);
    connect(updateTimer, &QTimer::timeout, this, &Updater::updateTimerTimeout);
    networkManager = new QNetworkAccessManager(this);
    connect(networkManager, &QNetworkAccessManager::finished, this, &Updater::replyFinished);
    connect(networkManager, &QNetworkAccessManager::sslErrors, this, &Updater::httpManagerSslError);
    httpClient = new HttpClient(networkManager);
    connect(httpClient, &HttpClient::sslErrors, this, &Updater::httpManagerSslError);
    // The transfer watchdogs stand in for the idle time-out: it costs an
    // event per block of every download.
    networkManager->setTransferTimeout(0);
    schemaLimits.deadlineMs = 5 * 60 * 1000;
    setType(0);
}

Updater::~Updater()
{
    qDebug() << "dtor";
    // Replies still running are dropped without reporting anything.
    const auto replies = networkManager->findChildren<QNetworkReply *>();
    for (QNetworkReply *reply : replies)
        reply->disconnect(this);
    downloads.clear();
}

void Updater::setSchemaUrl(QString url)
{
    schemaUrl = std::move(url);
}

bool Updater::hasSchemaUrl() const
{
    return !schemaUrl.isEmpty();
}

bool Updater::setType(int type)
{
    qDebug() << "SET TYPE: " << type;
    switch (type) {
    case 0:
        installDirectory = QCoreApplication::applicationDirPath();
        break;
    case 1: {
        const QString programFiles = platform::programFilesFolder();
        if (programFiles.isEmpty()) {
            qDebug() << "Finding %PROGRAMDATA% failed";
            return false;
        }
        installDirectory = platform::appendPath(programFiles, "Orvane");
        break;
    }
    case 2:
        installDirectory = DataFolder::path();
        break;
    case 3: {
        QDir::setCurrent(QCoreApplication::applicationDirPath());
        QDir parent("");
        parent.cdUp();
        installDirectory = parent.absolutePath();
        break;
    }
    default:
        break;
    }
    return true;
}

void Updater::setSigningKey(const QByteArray &publicKey)
{
    signingKey = publicKey;
}

void Updater::setVerifyAll(bool verify)
{
    verifyAll = verify;
}

void Updater::setTransferLimits(
    const TransferWatchdog::Limits &files, const TransferWatchdog::Limits &schema)
{
    fileLimits = files;
    schemaLimits = schema;
}

void Updater::synchronize(bool quiet)
{
    updateTimer->stop();
    backoffDelay = 0;
    emit synchronizeDownloadAndInstallPercentage(0);
    if (!quiet) {
        qDebug() << "Checking for new updates ...";
        emit synchronizeUpdatesProgress("Checking for new updates ...");
    }
    if (!hasSchemaUrl()) {
        qDebug() << "Schema URL is not set .. aborting";
        return;
    }
    qDebug() << "START SYNCRHONIZE";
    QNetworkReply *reply = getCapped(schemaUrl, schemaCap);
    connect(reply, &QNetworkReply::finished, this, &Updater::replySchemaDownloadFinished);
}

QNetworkReply *Updater::getCapped(const QString &url, qint64 cap)
{
    QNetworkReply *reply = httpClient->get(QNetworkRequest(QUrl(url, QUrl::TolerantMode)));
    // The manager's finished(), which deletes its replies, never sees these.
    connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    // The body is collected as it arrives; the network layer holds little of it.
    reply->setReadBufferSize(1 << 20);
    new CappedBody(reply, cap);
    new TransferWatchdog(reply, schemaLimits);
    connect(reply, &QNetworkReply::errorOccurred, this, &Updater::replyFileDownloadErrorOccured);
    return reply;
}

void Updater::replyFinished(QNetworkReply *reply)
{
    reply->deleteLater();
}

void Updater::replySchemaDownloadFinished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    auto *body = reply->findChild<CappedBody *>();
    QByteArray schema = body->take();
    reply->deleteLater();
    if (body->exceeded()) {
        qDebug() << "Schema is larger than any release may be, schema ignored";
        localFailure("Connection issue detected ...");
        return;
    }
    if (reply->error() != QNetworkReply::NoError)
        return;
    if (signingKey.isEmpty())
        evaluateSchema(std::move(schema));
    else
        requestSignature(std::move(schema));
}

void Updater::requestSignature(QByteArray schema)
{
    QNetworkReply *reply = getCapped(schemaUrl + ".sig", signatureCap);
    connect(
        reply, &QNetworkReply::finished, this, [this, reply, schema = std::move(schema)]() mutable {
            auto *body = reply->findChild<CappedBody *>();
            const QByteArray encoded = body->take().trimmed();
            if (body->exceeded()) {
                qDebug() << "Schema signature is larger than any signature, schema ignored";
                localFailure("Connection issue detected ...");
                return;
            }
            if (reply->error() != QNetworkReply::NoError) {
                qDebug() << "Schema signature could not be fetched, schema ignored";
                return;
            }
            const auto signature
                = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
            if (!signature || !Ed25519::verify(schema, *signature, signingKey)) {
                qDebug() << "Schema signature rejected, schema ignored: "
                         << (signature ? "it does not match the schema" : "it is not base64");
                signatureRejected();
                return;
            }
            evaluateSchema(std::move(schema));
        });
}

void Updater::signatureRejected()
{
    // A release caught half uploaded heals within seconds, like a lost connection.
    armRetry(retryInterval);
    emit synchronizeUpdatesProgress("Connection issue detected ...");
    scheduleRetryNotice();
}

void Updater::evaluateSchema(QByteArray body)
{
    checkRunning = true;
    const QByteArray releaseId = Sha256::hash(body);
    if (releaseId != mismatchesRelease) {
        mismatchesRelease = releaseId;
        digestMismatches.clear();
    }
    emit synchronizeUpdatesProgress("Checking for new updates ...");
    const bool read = readRelease(body);
    // A large release's document is not needed while its files are checked.
    body = QByteArray();
    const QList<fileLocation> outdated = read ? checkRelease() : QList<fileLocation>();
    if (stopped)
        return;
    if (!releaseUsable) {
        localFailure("Connection issue detected ...");
        endCheck();
    } else if (outdated.isEmpty()) {
        if (checkFailed) {
            localFailure();
        } else {
            reportUpToDate();
            qDebug() << "Upto date";
        }
        endCheck();
    } else if (!enoughSpaceFor(outdatedEntries)) {
        endCheck();
    } else {
        downloadOutdatedFiles(outdated);
    }
}

QList<fileLocation> Updater::collectOutdatedFiles(const QByteArray &schema)
{
    return readRelease(schema) ? checkRelease() : QList<fileLocation>();
}

bool Updater::readRelease(const QByteArray &schema)
{
    outdatedEntries.clear();
    checkFailed = false;
    releaseUsable = true;
    release = Schema();
    if (schema.isEmpty())
        return false;
    release = SchemaReader(installDirectory).read(schema);
    releaseUsable = acceptRelease(release);
    if (!releaseUsable)
        return false;
    emit synchronizeApplicationVersion(release.version);
    qDebug() << "base: " << release.baseUrl;
    for (const QString &path : release.rejectedPaths)
        qDebug() << "Skipping a path outside the install directory: " << path;
    return true;
}

QList<fileLocation> Updater::checkRelease()
{
    QList<fileLocation> outdated;
    const QList<int> results = checkLocalFiles(release.entries);
    for (qsizetype i = 0; i < results.size(); ++i) {
        const SchemaEntry &entry = release.entries.at(i);
        const int result = results.at(i);
        if (result == 1 && !fetchBlocked(entry)) {
            outdated.append(outdatedFile(entry, release.baseUrl));
            outdatedEntries.append(entry);
            continue;
        }
        if (result == 2)
            qDebug() << "Cannot create the folder of a listed file: " << entry.localDirectory();
        else if (result == 3)
            qDebug() << "Cannot check the installed file: " << entry.localPath();
        if (result != 0 && !checkFailed) {
            checkFailed = true;
            emit synchronizeUpdatesProgress(QString("Cannot install %1 ...").arg(entry.fileName()));
        }
    }
    return outdated;
}

bool Updater::acceptRelease(const Schema &schema) const
{
    const QUrl base(schema.baseUrl, QUrl::TolerantMode);
    if (!schema.entries.isEmpty()
        && (base.scheme() != QLatin1String("https") || base.host().isEmpty())) {
        qDebug() << "Release refused, its base URL is not https: " << schema.baseUrl;
        return false;
    }
    if (signingKey.isEmpty())
        return true;
    const double highest
        = HighestRelease(StateFolder(installDirectory).filePath("highest-release")).version();
    if (schema.version < highest) {
        qDebug() << "Release refused, it is older than the installed release: " << schema.version
                 << highest;
        return false;
    }
    if (schema.expires.isValid() && schema.expires < QDateTime::currentDateTimeUtc()) {
        qDebug() << "Release refused, its schema has expired: " << schema.expires;
        return false;
    }
    return true;
}

QList<int> Updater::checkLocalFiles(const QList<SchemaEntry> &entries)
{
    // Directory listings and stats of a cold install take long enough to
    // freeze the window, so they run on a worker too.
    const QFuture<CheckPreparation> prepared
        = QtConcurrent::run(prepareCheck, installDirectory, entries, !verifyAll);
    if (!waitFor(prepared)) {
        stopped = true;
        return {};
    }
    CheckPreparation preparation = prepared.result();
    record = preparation.record;
    QList<StampCheck> stamped = std::move(preparation.checks);
    // Workers write through these pointers only: the lists are made unshared
    // here, on this thread, so no worker ever copies one while others write.
    StampCheck *const answers = stamped.data();
    // The stamps and the record answer for most files; a stat each, on every core.
    const InstallRecord &recorded = *record;
    QList<qsizetype> all(stamped.size());
    std::iota(all.begin(), all.end(), 0);
    if (!waitFor(QtConcurrent::map(all, [&](qsizetype i) {
            if (answers[i].result < 0)
                checkByStamp(entries.at(i), recorded, answers[i]);
        }))) {
        stopped = true;
        return {};
    }
    all.clear();
    QList<qsizetype> toHash;
    qint64 bytesToHash = 0;
    for (qsizetype i = 0; i < stamped.size(); ++i) {
        if (stamped.at(i).result < 0) {
            toHash.append(i);
            bytesToHash += stamped.at(i).size;
        }
    }

    Sha256::Progress progress;
    hashProgress = &progress;
    QTimer progressTimer;
    connect(&progressTimer, &QTimer::timeout, this, [&] {
        if (bytesToHash > 0)
            emit synchronizeDownloadAndInstallPercentage(
                int(progress.bytesDone.load() * 100 / bytesToHash));
    });
    progressTimer.start(hashProgressInterval);

    // Hashing runs on every core while the GUI thread keeps serving events.
    QList<FileCheck> checks(toHash.size());
    FileCheck *const results = checks.data();
    QList<qsizetype> order(toHash.size());
    std::iota(order.begin(), order.end(), 0);
    QFuture<void> future = QtConcurrent::map(order, [&](qsizetype j) {
        const SchemaEntry &entry = entries.at(toHash.at(j));
        checkLocalFile(entry.relativePath, entry.directory, entry.hash(),
            QCryptographicHash::Sha256, &results[j]);
    });
    const bool finished = waitFor(future);
    if (!finished) {
        progress.cancelled = true;
        future.cancel();
        future.waitForFinished();
        stopped = true;
    }
    hashProgress = nullptr;
    if (!finished)
        return {};
    recordChecks(entries, stamped, toHash, checks);
    QList<int> outcome(stamped.size());
    for (qsizetype i = 0; i < stamped.size(); ++i)
        outcome[i] = stamped.at(i).result;
    for (qsizetype j = 0; j < toHash.size(); ++j)
        outcome[toHash.at(j)] = checks.at(j).result;
    return outcome;
}

void Updater::recordChecks(const QList<SchemaEntry> &entries, const QList<StampCheck> &stamped,
    const QList<qsizetype> &read, const QList<FileCheck> &checks)
{
    // What no stamp answered is no longer what the record knows.
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (stamped.at(i).result >= 0 && !stamped.at(i).recorded)
            record->forget(entries.at(i).relativePath);
    }
    for (qsizetype j = 0; j < read.size(); ++j) {
        const FileCheck &check = checks.at(j);
        const QString &path = entries.at(read.at(j)).relativePath;
        if (check.recordable)
            record->setVerified(path, check.stamp, check.digest);
        else if (check.digest.isEmpty())
            record->forget(path);
    }
}

void Updater::saveRecord()
{
    if (!record)
        return;
    // The record vouches only for bytes that are on the disk.
    if (installedFiles > 0)
        platform::flushVolume(installDirectory);
    installedFiles = 0;
    // Entries of files no longer listed are dropped whenever the record is
    // written anyway; kept a while longer, they vouch for nothing listed.
    if (record->isChanged() || record->size() > release.entries.size()) {
        QSet<QString> listed;
        for (const SchemaEntry &entry : std::as_const(release.entries))
            listed.insert(entry.relativePath);
        record->retainOnly(listed);
    }
    // An up-to-date install of many files changes nothing: nothing is written.
    if (record->isChanged()
        && !record->save(StateFolder(installDirectory).filePath("install-record")))
        qDebug() << "Cannot save the install record; the next check reads every file";
    record.reset();
}

int Updater::checkLocalFile(const QString &relativePath, const QString &directory,
    const QString &hash, int algorithm, FileCheck *details)
{
    const QString filePath = QString("%1%2").arg(installDirectory, relativePath);
    const QString directoryPath = QString("%1%2").arg(installDirectory, directory);
    FileCheck check;
    if (!QDir(directoryPath).exists() && !QDir().mkpath(directoryPath)) {
        check.result = 2;
    } else if (check.stamp = platform::fileStamp(filePath); !check.stamp.valid) {
        // A folder in the file's place is no installed copy; only the user can clear the way.
        check.result = QFileInfo::exists(filePath) ? 3 : 1;
    } else {
        const qint64 started = nowNs();
        const FileHashResult installed = fileHash(filePath, algorithm);
        check.digest = installed.digest;
        check.recordable = installed.ok && platform::fileStamp(filePath) == check.stamp
            && settled(check.stamp, started);
        // A file that cannot be read to its end cannot be trusted either.
        check.result = !installed.ok ? 3 : QString::fromLatin1(installed.digest.toHex()) != hash;
    }
    if (details)
        *details = check;
    return check.result;
}

FileHashResult Updater::fileHash(const QString &filePath, int algorithm) const
{
    FileHashResult result;
    if (algorithm != QCryptographicHash::Sha256)
        return result;
    qint64 size = 0;
    const QByteArray digest = Sha256::hashFile(filePath, &size, hashProgress);
    if (digest.isEmpty())
        return result;
    result.digest = digest;
    result.size = size;
    result.ok = true;
    return result;
}

bool Updater::fetchBlocked(const SchemaEntry &entry) const
{
    if (digestMismatches.isEmpty())
        return false;
    if (digestMismatches.value(mismatchKey(entry.localPath(), entry.hash())) < mismatchLimit)
        return false;
    qDebug() << "Not fetched again until the release changes, it failed its digest check: "
             << entry.url();
    return true;
}

bool Updater::enoughSpaceFor(const QList<SchemaEntry> &outdated)
{
    const QHash<QString, qint64> kept = StagingArea(StateFolder(installDirectory)).keptParts();
    qint64 needed = 0;
    for (const SchemaEntry &entry : outdated) {
        if (entry.size > 0)
            needed += qMax<qint64>(0, entry.size - kept.value(entry.hash()));
    }
    const qint64 available = QStorageInfo(installDirectory).bytesAvailable();
    if (needed <= available)
        return true;
    qDebug() << "Not enough free disk space, bytes needed: " << needed
             << " available: " << available;
    localFailure(QString("Not enough free disk space: %1 more is needed.")
                     .arg(QLocale::system().formattedDataSize(
                         needed - available, 1, QLocale::DataSizeTraditionalFormat)));
    return false;
}

void Updater::reportUpToDate()
{
    emit synchronizeUpdatesProgress("Your client version is up to date.");
    emit synchronizeDownloadAndInstallPercentage(100);
    emit synchronizeUpdatesCompleted();
}

void Updater::downloadOutdatedFiles(const QList<fileLocation> &files)
{
    everythingInstalled = !checkFailed;
    downloads.clear();
    for (qsizetype i = 0; i < files.size(); ++i)
        downloads.push_back({ files.at(i), outdatedEntries.value(i), nullptr });
    head = 0;
    nextToStart = 0;
    lastProgressStep = -1;
    emit synchronizeUpdatesProgress(
        QString("Installing update for %1 ...").arg(downloads.front().file.fileName));
    startNextDownloads();
}

void Updater::startNextDownloads()
{
    while (nextToStart < downloads.size() && nextToStart - head < downloadWindow) {
        Download &next = downloads[nextToStart];
        // Two files with the same bytes share their staging name: one at a time.
        for (size_t i = head; i < nextToStart; ++i) {
            if (downloads[i].file.hash == next.file.hash)
                return;
        }
        ++nextToStart;
        startDownload(next);
    }
}

void Updater::startDownload(Download &download)
{
    const StagingArea staging { StateFolder(installDirectory) };
    const SchemaEntry &entry = download.entry;
    // A download already under way is resumed rather than pieced together anew.
    const bool indexed = !entry.indexDigest.isEmpty() && entry.otherHash.isEmpty()
        && !QFileInfo::exists(staging.partPath(entry.hash()));
    const QString oldCopy = indexed ? olderCopyOf(entry) : QString();
    const bool pieced = !oldCopy.isEmpty();
    if (pieced)
        download.transfer = std::make_unique<DeltaTransfer>(
            download.file, entry.size, entry.indexDigest, oldCopy, staging);
    else
        download.transfer
            = std::make_unique<FileTransfer>(download.file, entry.size, release.totalSize, staging);
    Transfer *transfer = download.transfer.get();
    const fileLocation file = download.file;
    connect(transfer, &Transfer::requestSent, this, [this, file](QNetworkReply *reply) {
        qDebug() << "START DL: " << file.url << "HASH: " << file.hash;
        reply->setProperty("filePath", QVariant::fromValue(file));
        connect(reply, &QNetworkReply::finished, this, &Updater::replyFileDownloadFinished);
        connect(
            reply, &QNetworkReply::errorOccurred, this, &Updater::replyFileDownloadErrorOccured);
        connect(reply, &QNetworkReply::sslErrors, this, [] { qDebug() << "SSL ERRORS OCCURRED!"; });
        connect(reply, &QNetworkReply::socketStartedConnecting, this,
            [] { qDebug() << "reply2 started connecting"; });
    });
    connect(transfer, &Transfer::progressed, this, [this, transfer] {
        if (head < downloads.size() && downloads[head].transfer.get() == transfer)
            showHeadProgress();
    });
    connect(transfer, &Transfer::finished, this, [this, &download] {
        if (download.transfer->outcome() == Transfer::Outcome::WholeFileNeeded) {
            download.entry.indexDigest.clear();
            startDownload(download);
        } else {
            installFinishedDownloads();
        }
    });
    transfer->start(httpClient, fileLimits);
}

QString Updater::olderCopyOf(const SchemaEntry &entry) const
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

void Updater::showHeadProgress()
{
    const Transfer &transfer = *downloads[head].transfer;
    const qint64 total = transfer.bytesToFetch();
    // Reported when the share changes (or, size unknown, every mebibyte), not
    // for every block that arrives.
    const qint64 step
        = total > 0 ? transfer.fetchedBytes() * 100 / total : transfer.fetchedBytes() >> 20;
    if (step == lastProgressStep)
        return;
    lastProgressStep = step;
    replySchemaDownloadProgress(transfer.fetchedBytes(), total);
}

void Updater::replyFileDownloadFinished()
{
    qDebug() << "repl..";
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    qDebug() << "Dl finished slot1" << reply->error();
    reply->deleteLater();
}

void Updater::installFinishedDownloads()
{
    while (head < downloads.size() && downloads[head].transfer
        && downloads[head].transfer->outcome() != Transfer::Outcome::Pending) {
        install(downloads[head]);
        downloads[head].transfer.reset();
        if (++head == downloads.size()) {
            endSequence();
            return;
        }
        lastProgressStep = -1;
        emit synchronizeUpdatesProgress(
            QString("Installing update for %1 ...").arg(downloads[head].file.fileName));
        if (downloads[head].transfer && downloads[head].transfer->fetchedBytes() > 0)
            showHeadProgress();
    }
    startNextDownloads();
}

void Updater::install(Download &download)
{
    Transfer &transfer = *download.transfer;
    const fileLocation &file = download.file;
    if (transfer.outcome() == Transfer::Outcome::NetworkFailed) {
        everythingInstalled = false; // reported, and the retry armed, when it failed
        return;
    }
    if (transfer.outcome() == Transfer::Outcome::Refused) {
        localFailure();
        return;
    }
    qDebug() << "_CCC: " << file.fileName;
    emit synchronizeUpdatesProgress(QString("Installing update for %1").arg(file.fileName));
    qDebug() << "Writing file to: " << file.localPath;
    qDebug() << "Checking HASH SHA256";
    // Verified before it replaces anything: a bad download never reaches the install.
    if (transfer.receivedHash() != file.hash) {
        transfer.discard();
        qDebug() << "Hash mismatch, file not correct written";
        emit synchronizeUpdatesProgress(
            QString("File corruption detected for %1 ...").arg(file.fileName));
        noteDigestMismatch(file);
        localFailure();
        return;
    }
    if (!transfer.commit()) {
        qDebug() << "Cannot replace the installed file: " << file.localPath;
        localFailure();
        return;
    }
    digestMismatches.remove(mismatchKey(file.localPath, file.hash));
    ++installedFiles;
    // Verified before it replaced anything: the record may trust it from now on.
    if (record)
        record->setVerified(file.relativePath, platform::fileStamp(file.localPath),
            QByteArray::fromHex(file.hash.toLatin1()));
    if (file.fileName == QLatin1String("Talvix.exe"))
        platform::makeExecutable(file.localPath);
    emit synchronizeUpdatesProgress(QString("Installation completed for %1").arg(file.localPath));
    qDebug() << "File written to: " << file.localPath;
    qDebug() << "Hash is equal, file is correctly written";
    emit synchronizeUpdatesProgress(
        QString("Finished installing update for %1 ...").arg(file.fileName));
}

void Updater::noteDigestMismatch(const fileLocation &file)
{
    if (++digestMismatches[mismatchKey(file.localPath, file.hash)] == mismatchLimit)
        qDebug() << "File failed its digest check too often, not fetched again until the "
                    "release changes: "
                 << file.url;
}

void Updater::endSequence()
{
    downloads.clear();
    head = nextToStart = 0;
    // A listed file that could not even be checked is no success either.
    if (checkFailed)
        localFailure();
    if (everythingInstalled) {
        qDebug() << "Complete no errors";
        reportUpToDate();
        backoff.reset();
        HighestRelease(StateFolder(installDirectory).filePath("highest-release"))
            .raiseTo(release.version);
    }
    endCheck();
}

void Updater::endCheck()
{
    saveRecord();
    checkRunning = false;
    if (retryDeferred && !stopped) {
        retryDeferred = false;
        synchronize(true);
    }
}

void Updater::replyFileDownloadErrorOccured(QNetworkReply::NetworkError code)
{
    // The program ended this reply itself; it reports the reason its own way.
    if (sender() && sender()->property("refused").toBool())
        return;
    armRetry(retryInterval);
    emit synchronizeUpdatesProgress("Connection issue detected ...");
    qDebug() << "ISUEE: " << code;
    scheduleRetryNotice();
}

void Updater::localFailure(const QString &status)
{
    if (!status.isEmpty())
        emit synchronizeUpdatesProgress(status);
    // One step of back-off per check, however many files failed in it.
    if (backoffDelay == 0)
        backoffDelay = backoff.nextDelay();
    armRetry(backoffDelay);
    scheduleRetryNotice();
}

void Updater::armRetry(int delay)
{
    everythingInstalled = false;
    updateTimer->start(qMax(delay, backoffDelay));
}

void Updater::scheduleRetryNotice()
{
    QTimer::singleShot(retryNoticeDelay, Qt::PreciseTimer, this, [this] {
        qDebug() << "Retrying to download update ...";
        emit synchronizeUpdatesProgress("Retrying to download update ...");
    });
}

void Updater::httpManagerSslError(QNetworkReply *, QList<QSslError> errors)
{
    // Never ignored: the handshake fails and the request ends with an error.
    qDebug() << "SSL ERROR ABORT: " << errors;
}

void Updater::replySchemaDownloadProgress(qlonglong bytesReceived, qlonglong bytesTotal)
{
    qDebug() << "Downloading file Recieved: " << bytesReceived << " Total: " << bytesTotal;
    if (bytesTotal > 0)
        emit synchronizeDownloadAndInstallPercentage(int(bytesReceived * 100 / bytesTotal));
}

void Updater::updateTimerTimeout()
{
    if (checkRunning) {
        updateTimer->stop();
        retryDeferred = true;
        return;
    }
    synchronize(true);
}
