/*
 * Runs an updater's cycle of check, install and retry. synchronize() opens a run and asks for the
 * release's schema; its body reaches evaluateSchema(), which compares the listed files with the
 * installed ones and hands the outdated ones to the install queue. Failures on the way are noted
 * in the run, and endRun() turns them into one outcome, a signal to the outside and a timer for
 * the next check. The optional run is the state shared by these steps and also bars a second check
 * meanwhile; attempt measures time across runs, for starting the installed client offline.
 */
#include "updater/updater.h"

#include "common/buildconfig.h"
#include "common/datafolder.h"
#include "common/diagnostics.h"
#include "common/fixedtexts.h"
#include "common/owntexts.h"
#include "common/statefolder.h"
#include "platform/platform.h"
#include "updater/net/httpclient.h"
#include "updater/net/httpconnector.h"
#include "updater/release/sha256.h"
#include "updater/release/versionfolders.h"
#include "updater/run/installqueue.h"
#include "updater/run/releasefetch.h"
#include "updater/state/installrecord.h"
#include "updater/state/stagingarea.h"
#include "updater/state/startedclient.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QStorageInfo>
#include <QTimer>

namespace {

void registerMetaTypes()
{
    qRegisterMetaType<fileLocation>(fixed::name::fileLocationType);
    qRegisterMetaType<QNetworkReply *>("QNetworkReply*");
    qRegisterMetaType<QNetworkReply::NetworkError>("QNetworkReply::NetworkError");
    qRegisterMetaType<QList<QSslError>>("QList<QSslError>");
}

} // namespace

Updater::Updater()
    : QObject(nullptr)
{
    registerMetaTypes();
    updateTimer = new QTimer(this);
    updateTimer->setObjectName("updateTimer");
    // Armed once per run that did not complete, for the wait RetryPolicy gives.
    updateTimer->setSingleShot(true);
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
    releaseFetch = new ReleaseFetch(httpClient, this);
    installQueue = new InstallQueue(httpClient, this);
    connectParts();
    setType(fixed::installLocation::applicationFolder);
}

Updater::~Updater()
{
    qDebug() << fixed::log::destroyed;
    // Replies still running are dropped without reporting anything.
    const auto replies = networkManager->findChildren<QNetworkReply *>();
    for (QNetworkReply *reply : replies)
        reply->disconnect(this);
    // As a child it would go in ~QObject, after this class's members are destroyed and perhaps
    // after the network manager; deleted here, it still finds both.
    delete installQueue;
}

// Leads the parts' results into the open run, which the lambdas using it need. A failed or
// unreachable file is only noted and the run lasts until the queue's finished(); a refused release
// ends it at once.
void Updater::connectParts()
{
    // Listens to this object's own signal, so statuses forwarded from the queue are caught too;
    // endRun() compares the last one with the run's failure.
    connect(this, &Updater::synchronizeUpdatesProgress, this,
        [this](const QString &status) { lastStatus = status; });
    connect(releaseFetch, &ReleaseFetch::fetched, this, &Updater::evaluateSchema);
    connect(releaseFetch, &ReleaseFetch::abandoned, this, &Updater::endRun);
    connect(releaseFetch, &ReleaseFetch::signatureUnreachable, this,
        [this](QNetworkReply::NetworkError code) {
            // Noted first: endRun() takes its report from the run and then drops it, so a failure
            // noted later would be lost.
            reportConnectionIssue(code);
            endRun();
        });
    connect(releaseFetch, &ReleaseFetch::refused, this,
        [this](RunOutcome retry, FailureCause cause, const QString &status) {
            fail(retry, cause, status);
            endRun();
        });
    connect(installQueue, &InstallQueue::requestSent, this, &Updater::watchFileReply);
    connect(installQueue, &InstallQueue::statusChanged, this, &Updater::synchronizeUpdatesProgress);
    connect(installQueue, &InstallQueue::progressed, this, &Updater::replySchemaDownloadProgress);
    connect(installQueue, &InstallQueue::fileInstalled, this, [this] { run->fileInstalled(); });
    connect(installQueue, &InstallQueue::fileFailed, this,
        [this](FailureCause cause, const QString &status) {
            fail(RunOutcome::RetryOwnFailure, cause, status);
        });
    connect(installQueue, &InstallQueue::fileUnreachable, this, &Updater::reportConnectionIssue);
    connect(installQueue, &InstallQueue::finished, this, &Updater::endRun);
}

void Updater::setSchemaUrl(QString url)
{
    schemaUrl = std::move(url);
}

bool Updater::hasSchemaUrl() const
{
    return !schemaUrl.isEmpty();
}

// False means the program folder was not found and the earlier choice of folder stands; an unknown
// type also keeps the earlier choice but returns true.
bool Updater::setType(int type)
{
    qDebug() << fixed::log::setType << type;
    switch (type) {
    case fixed::installLocation::applicationFolder:
        installDirectory = QCoreApplication::applicationDirPath();
        break;
    case fixed::installLocation::programFiles: {
        const QString programFiles = platform::programFilesFolder();
        if (programFiles.isEmpty()) {
            qDebug() << fixed::log::programFilesFailed;
            return false;
        }
        installDirectory = platform::appendPath(programFiles, "Orvane");
        break;
    }
    case fixed::installLocation::dataFolder:
        installDirectory = DataFolder::path();
        break;
    case fixed::installLocation::applicationParent: {
        // An empty QDir means the working directory, so that is set first, and it stays set for
        // the whole process. From /opt/app/bin the result is /opt/app.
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
    releaseFetch->setSigningKey(publicKey);
}

void Updater::setVerifyAll(bool verify)
{
    verifyAll = verify;
}

void Updater::setTransferLimits(
    const TransferWatchdog::Limits &files, const TransferWatchdog::Limits &schema)
{
    installQueue->setLimits(files);
    releaseFetch->setLimits(schema);
}

void Updater::setRetryIntervals(const RetryPolicy::Intervals &intervals)
{
    retryPolicy.setIntervals(intervals);
}

void Updater::setOfflineStart(int seconds)
{
    offlineStartSeconds = seconds;
}

// Starts one check, or just logs when one is running. The retry timer passes quiet, which leaves
// out the checking status at the start; the percentage still returns to 0.
void Updater::synchronize(bool quiet)
{
    // A run ends before the next begins: the retry is armed only at its end.
    if (run) {
        qCDebug(diagnostics) << "A check is running already; it decides what follows";
        return;
    }
    updateTimer->stop();
    // Once for all the checks of an attempt, which repeat every few seconds.
    if (!attempt.isValid())
        logRunHeader();
    emit synchronizeDownloadAndInstallPercentage(0);
    if (!quiet) {
        qDebug() << fixed::log::checking;
        emit synchronizeUpdatesProgress(fixed::status::checking);
    }
    if (!hasSchemaUrl()) {
        qDebug() << fixed::log::noSchemaUrl;
        return;
    }
    run.emplace();
    // Started by the first run and left alone by retries, so that the offline start is measured
    // from the first check and the log header is written once.
    if (!attempt.isValid())
        attempt.start();
    qDebug() << fixed::log::startSynchronize;
    QNetworkReply *reply = releaseFetch->requestSchema(schemaUrl);
    // Qt emits errorOccurred before finished, so a network error is already noted in the run when
    // schemaFinished() gets the reply.
    connect(reply, &QNetworkReply::finished, this, &Updater::replySchemaDownloadFinished);
    connect(reply, &QNetworkReply::errorOccurred, this, &Updater::replyFileDownloadErrorOccured);
}

void Updater::logRunHeader() const
{
    // Whatever fails next, the log names what support asks first; never a
    // credential of the schema's address or of the proxy.
    const std::optional<QNetworkProxy> route = HttpConnector::routeFor(QUrl(schemaUrl));
    const QString proxy = !route ? QStringLiteral("none that carries https")
        : route->type() == QNetworkProxy::NoProxy ? QStringLiteral("none")
                                                  : route->hostName();
    qCDebug(diagnostics).noquote()
        << QString("Talvix Installer %1; schema %2; data folder %3; proxy %4")
               .arg(QLatin1String(buildconfig::installerVersion),
                   schemaUrl.isEmpty() ? QStringLiteral("none")
                                       : QUrl(schemaUrl).toString(QUrl::RemoveUserInfo),
                   installDirectory,
                   proxy);
}

void Updater::replyFinished(QNetworkReply *reply)
{
    reply->deleteLater();
}

void Updater::replySchemaDownloadFinished()
{
    releaseFetch->schemaFinished(qobject_cast<QNetworkReply *>(sender()));
}

void Updater::evaluateSchema(QByteArray body)
{
    // The queue learns which release this is before checkRelease() asks it whether an entry is
    // blocked.
    installQueue->setRelease(Sha256::hash(body));
    emit synchronizeUpdatesProgress(fixed::status::checking);
    const QList<fileLocation> outdated = collectOutdatedFiles(body);
    // A large release's document is not needed while its files are installed.
    body = QByteArray();
    // An empty list can mean an up-to-date install, a refused release or failed checks; endRun()
    // tells them apart by the run's outcome. Space is tested last, and enoughSpaceFor() notes a
    // shortage in the run itself.
    if (outdated.isEmpty() || run->outcome() == RunOutcome::Stopped
        || !enoughSpaceFor(outdatedEntries)) {
        endRun();
        return;
    }
    installQueue->start(
        installDirectory, outdatedEntries, roomForUnlistedSizes(), localCheck->record());
}

QList<fileLocation> Updater::collectOutdatedFiles(const QByteArray &schema)
{
    outdatedEntries = readRelease(schema) ? checkRelease() : QList<SchemaEntry>();
    QList<fileLocation> outdated;
    for (const SchemaEntry &entry : std::as_const(outdatedEntries))
        outdated.append(fileLocation::of(entry));
    return outdated;
}

bool Updater::readRelease(const QByteArray &schema)
{
    // Emptied first, so that an empty body does not leave an earlier release's entries and version
    // for endRun() to work on.
    release = Schema();
    if (schema.isEmpty())
        return false;
    release = SchemaReader(installDirectory).read(schema);
    if (const QString refusal = releaseFetch->refusal(release, installDirectory);
        !refusal.isEmpty()) {
        fail(RunOutcome::RetryOwnFailure, FailureCause::ReleaseRefused, refusal);
        return false;
    }
    releaseFetch->noteAccepted(release, installDirectory);
    emit synchronizeApplicationVersion(release.version);
    qDebug() << fixed::log::baseUrl << release.baseUrl;
    return !refuseUnsafePaths();
}

// True means the release is refused. A path that climbs out is skipped and does not refuse the
// release by itself; of the others, all are logged but the status names the first.
bool Updater::refuseUnsafePaths()
{
    QStringList unsafe;
    for (const QString &path : std::as_const(release.rejectedPaths)) {
        // The format drops a path that climbs out; any other one it lists
        // is a fault of the release, which is then installed not at all.
        if (SchemaReader::climbsOut(path)) {
            qCDebug(diagnostics) << "Skipping a path outside the install directory: " << path;
            continue;
        }
        qCDebug(diagnostics) << "Release refused, it lists a path this installer will not write: "
                             << path;
        unsafe.append(path);
    }
    if (unsafe.isEmpty())
        return false;
    fail(RunOutcome::RetryOwnFailure, FailureCause::ReleaseRefused,
        QString(own::status::releaseListsUnsafePath).arg(unsafe.first()));
    return true;
}

// The results stand in the order of release.entries. A failure noted for one entry does not hold
// back the others: outdated ones are still returned, to be installed in the same run.
QList<SchemaEntry> Updater::checkRelease()
{
    localCheck = std::make_unique<LocalCheck>(installDirectory);
    connect(localCheck.get(), &LocalCheck::percentRead, this,
        &Updater::synchronizeDownloadAndInstallPercentage);
    const std::optional<QList<int>> results = localCheck->run(release.entries, !verifyAll);
    if (!results) {
        // Without this the empty list would look like an install with nothing to fetch; as
        // Stopped, the run ends with no completion reported.
        run->stop();
        return {};
    }
    QList<SchemaEntry> outdated;
    for (qsizetype i = 0; i < results->size(); ++i) {
        const SchemaEntry &entry = release.entries.at(i);
        const int result = results->at(i);
        if (result == LocalCheck::UpToDate)
            continue;
        // An outdated entry that the queue blocks is not fetched in this run; it falls through to
        // the last branch below and is reported as a file that keeps arriving damaged.
        if (result == LocalCheck::Outdated && !installQueue->blocked(entry)) {
            outdated.append(entry);
            continue;
        }
        const QString name = entry.fileName();
        if (result == LocalCheck::FolderUnusable) {
            qCDebug(diagnostics) << "Cannot create the folder of a listed file: "
                                 << entry.localDirectory();
            fail(RunOutcome::RetryOwnFailure, FailureCause::LocalDisk,
                QString(own::status::folderUnusable).arg(name));
        } else if (result == LocalCheck::Unreadable) {
            qCDebug(diagnostics) << "Cannot check the installed file: " << entry.localPath();
            fail(RunOutcome::RetryOwnFailure, FailureCause::LocalDisk,
                QString(own::status::fileInTheWay).arg(name));
        } else {
            fail(RunOutcome::RetryOwnFailure, FailureCause::HostFile,
                QString(own::status::keepsArrivingDamaged).arg(name));
        }
    }
    return outdated;
}

int Updater::checkLocalFile(const QString &relativePath, const QString &directory,
    const QString &hash, int algorithm, FileCheck *details)
{
    const FileCheck check
        = LocalCheck::checkFile(installDirectory, relativePath, directory, hash, algorithm);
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
    const QByteArray digest = Sha256::hashFile(filePath, &size);
    // Even a file of no bytes has a 32-byte SHA-256, so an empty digest is a failure and not an
    // empty file.
    if (digest.isEmpty())
        return result;
    result.digest = digest;
    result.size = size;
    result.ok = true;
    return result;
}

qint64 Updater::roomForUnlistedSizes() const
{
    // A schema that lists no sizes bounds no body: "Filesize", which readers
    // of the format pass over, is no bound either. The volume is the bound.
    const QStorageInfo volume(installDirectory);
    return StagingArea::roomForUnlistedSize(volume.bytesAvailable(), volume.bytesTotal());
}

// Counts what is still to be fetched, with kept parts of earlier downloads looked up by the
// entry's hash. Entries without a positive size cannot be counted and are passed over.
bool Updater::enoughSpaceFor(const QList<SchemaEntry> &outdated)
{
    const QHash<QString, qint64> kept = StagingArea(StateFolder(installDirectory)).keptParts();
    qint64 needed = 0;
    for (const SchemaEntry &entry : outdated) {
        // Files of 1000 and 500 bytes with 400 and 700 bytes kept need 600 + 0 = 600. Without the
        // floor at 0 the surplus of the second would hide 200 bytes of the first.
        if (entry.size > 0)
            needed += qMax<qint64>(0, entry.size - kept.value(entry.hash()));
    }
    const qint64 available = QStorageInfo(installDirectory).bytesAvailable();
    if (needed <= available)
        return true;
    qCDebug(diagnostics) << "Not enough free disk space, bytes needed: " << needed
                         << " available: " << available;
    fail(RunOutcome::RetryOwnFailure, FailureCause::LocalDisk,
        QString(own::status::noSpace)
            .arg(QLocale::system().formattedDataSize(
                needed - available, 1, QLocale::DataSizeTraditionalFormat)));
    return false;
}

void Updater::reportUpToDate()
{
    emit synchronizeUpdatesProgress(fixed::status::upToDate);
    emit synchronizeDownloadAndInstallPercentage(100);
    emit synchronizeUpdatesCompleted();
}

void Updater::fail(RunOutcome retry, FailureCause cause, const QString &status)
{
    // Only the first failure of a check speaks; the later ones are in the log.
    const bool first = run->ownFailureStatus().isEmpty();
    run->fail(retry, cause, status);
    if (first)
        emit synchronizeUpdatesProgress(status);
}

// Unlike fail(), this also works with no run open; the status is then shown without being noted
// anywhere. The retrying notice follows later, while the retry itself is armed in endRun().
void Updater::reportConnectionIssue(QNetworkReply::NetworkError code)
{
    if (run)
        run->fail(RunOutcome::RetryNetwork, FailureCause::Network);
    emit synchronizeUpdatesProgress(fixed::status::connectionIssue);
    qDebug() << fixed::log::networkIssue << code;
    scheduleRetryNotice();
}

// Closes the open run, which it needs, and decides what follows. It works on a copy of the report,
// since the run is dropped before the outcome is signalled.
void Updater::endRun()
{
    const RunReport report = *run;
    run.reset();
    // No local check exists when the run ended before a release was checked. Otherwise the record
    // is saved whatever the outcome, and before offlineStartDue(), which loads the install record
    // from its file.
    if (localCheck)
        localCheck->saveRecord(release.entries, report.installedFiles());
    localCheck.reset();
    const RunOutcome outcome
        = offlineStartDue(report) ? RunOutcome::StartOffline : report.outcome();
    switch (outcome) {
    case RunOutcome::Complete:
        // The first completed run of a release makes it the floor, whether
        // it had anything to fetch or not.
        releaseFetch->raiseFloor(release, installDirectory);
        if (report.installedFiles() > 0) {
            qDebug() << fixed::log::completeNoErrors;
            reportUpToDate();
        } else {
            reportUpToDate();
            qDebug() << fixed::log::upToDate;
        }
        break;
    case RunOutcome::RetryOwnFailure:
        // What kept the run from completing is the last thing the player
        // reads, whatever files were installed after it.
        if (lastStatus != report.ownFailureStatus())
            emit synchronizeUpdatesProgress(report.ownFailureStatus());
        break;
    case RunOutcome::StartOffline:
        startOffline(report.cause());
        break;
    case RunOutcome::RetryNetwork:
    case RunOutcome::Stopped:
        break;
    }
    int delay = retryPolicy.delayAfter(outcome, report.msSinceNetworkFailure());
    // A check falls due when the offline start does, so that it decides then.
    const qint64 untilOffline = qint64(offlineStartSeconds) * 1000 - attempt.elapsed();
    // With 60 s set, 50 s passed and a wait of 30000 ms, untilOffline is 10000 and the check comes
    // after 10 s. Once the 60 s are over, the policy's own wait applies. A negative delay arms no
    // timer.
    if (delay >= 0 && offlineStartSeconds > 0 && untilOffline > 0)
        delay = int(qMin<qint64>(delay, untilOffline));
    if (delay >= 0)
        updateTimer->start(delay);
}

void Updater::startOffline(FailureCause cause)
{
    const QString reason = cause == FailureCause::Network ? own::status::offlineNetwork
        : cause == FailureCause::ReleaseRefused           ? own::status::offlineRelease
                                                          : own::status::offlineFile;
    qCDebug(diagnostics).noquote() << "No update completed within" << offlineStartSeconds
                                   << "s; the installed client starts without it:" << reason;
    emit synchronizeOfflineStart(reason);
}

// Asked at the end of a run, not by a timer of its own, which is why endRun() shortens the wait.
// The tests stop at the first that fails, so the two that look into the install folder come last.
bool Updater::offlineStartDue(const RunReport &report) const
{
    const RunOutcome outcome = report.outcome();
    // A failure on the player's own disk needs the player, not the game.
    return offlineStartSeconds > 0 && attempt.elapsed() >= qint64(offlineStartSeconds) * 1000
        && (outcome == RunOutcome::RetryNetwork || outcome == RunOutcome::RetryOwnFailure)
        && report.cause() != FailureCause::LocalDisk && StartedClient(installDirectory).wasStarted()
        && newestClientVerified();
}

// Judges the client in the last folder listed, so it relies on the newest being last. The file is
// not hashed here: its present stamp is checked against the install record, and an empty answer
// counts as not verified.
bool Updater::newestClientVerified() const
{
    const QStringList folders = VersionFolders::list(QDir(installDirectory));
    if (folders.isEmpty())
        return false;
    const QString relativePath = '/' + folders.last() + '/' + fixed::name::client;
    InstallRecord record(installDirectory);
    record.load(StateFolder(installDirectory).filePath("install-record"));
    return !record
                .verifiedDigest(relativePath, platform::fileStamp(installDirectory + relativePath))
                .isEmpty();
}

void Updater::watchFileReply(QNetworkReply *reply, const fileLocation &file)
{
    qDebug() << fixed::log::downloadStart << file.url << fixed::log::downloadHash << file.hash;
    // This property marks the reply as a file's: replyFileDownloadErrorOccured() finds it and
    // stays silent, leaving the report to the queue. Without it a failed file would be shown as a
    // connection issue straight away.
    reply->setProperty(fixed::name::filePathProperty, QVariant::fromValue(file));
    connect(reply, &QNetworkReply::finished, this, &Updater::replyFileDownloadFinished);
    connect(reply, &QNetworkReply::errorOccurred, this, &Updater::replyFileDownloadErrorOccured);
    connect(
        reply, &QNetworkReply::sslErrors, this, [] { qDebug() << fixed::log::sslErrorsOccurred; });
    connect(reply, &QNetworkReply::socketStartedConnecting, this,
        [] { qDebug() << fixed::log::startedConnecting; });
    qDebug() << fixed::log::enteringLoop;
}

void Updater::replyFileDownloadFinished()
{
    qDebug() << fixed::log::replyFinished;
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    qDebug() << fixed::log::downloadFinished << reply->error();
    reply->deleteLater();
}

void Updater::replyFileDownloadErrorOccured(QNetworkReply::NetworkError code)
{
    // The program ended this reply itself and reports the reason its own
    // way; a file's failure is reported when its turn comes (InstallQueue).
    if (sender()
        && (sender()->property("refused").toBool()
            || sender()->property(fixed::name::filePathProperty).isValid()))
        return;
    reportConnectionIssue(code);
}

// Shows a text and nothing more; the next check comes from updateTimer. With this as context, the
// notice is dropped if the updater is destroyed first.
void Updater::scheduleRetryNotice()
{
    QTimer::singleShot(retryPolicy.intervals().notice, Qt::PreciseTimer, this, [this] {
        qDebug() << fixed::log::retrying;
        emit synchronizeUpdatesProgress(fixed::status::retrying);
    });
}

void Updater::httpManagerSslError(QNetworkReply *, QList<QSslError> errors)
{
    // Never ignored: the handshake fails and the request ends with an error.
    qDebug() << fixed::log::sslErrorAbort << errors;
}

// Despite the name, it is fed by the install queue's progressed signal, connected in
// connectParts().
void Updater::replySchemaDownloadProgress(qlonglong bytesReceived, qlonglong bytesTotal)
{
    qDebug() << fixed::log::progressReceived << bytesReceived << fixed::log::progressTotal
             << bytesTotal;
    // A total of 0, or of -1 while it is not known, gives no percentage, which also avoids
    // dividing by zero. The fraction is cut off: 150 of 400 bytes gives 37.
    if (bytesTotal > 0)
        emit synchronizeDownloadAndInstallPercentage(int(bytesReceived * 100 / bytesTotal));
}

void Updater::updateTimerTimeout()
{
    // Quiet, so that repeated retries do not announce a check to the player at each start.
    synchronize(true);
}
