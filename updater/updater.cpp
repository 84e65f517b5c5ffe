#include "updater.h"

#include "ed25519.h"
#include "filedownload.h"
#include "leftoverfiles.h"
#include "platform.h"
#include "schemareader.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QListIterator>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QStandardPaths>
#include <QTimer>
#include <QtConcurrent>

namespace {

constexpr int transferTimeout = 30000;
constexpr int retryInterval = 5000;
constexpr int retryNoticeDelay = 2000;
constexpr int hashProgressInterval = 100;
// Keeps memory flat however large a file is: the network layer stops reading
// when this much is waiting for us.
constexpr qint64 readBufferSize = 1 << 20;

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
    file.hash = entry.hash;
    file.relativePath = entry.relativePath;
    file.localPath = entry.localPath;
    file.directory = entry.directory;
    file.baseUrl = baseUrl;
    file.url = entry.url;
    file.fileName = entry.fileName;
    file.targetPath = entry.localPath;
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

} // namespace

Updater::Updater()
    : QObject(nullptr)
{
    registerMetaTypes();
    updateTimer = new QTimer(this);
    connect(updateTimer, &QTimer::timeout, this, &Updater::updateTimerTimeout);
    networkManager = new QNetworkAccessManager(this);
    connect(networkManager, &QNetworkAccessManager::finished, this, &Updater::replyFinished);
    connect(networkManager, &QNetworkAccessManager::sslErrors, this, &Updater::httpManagerSslError);
    networkManager->setTransferTimeout(transferTimeout);
    setType(0);
}

Updater::~Updater()
{
    qDebug() << "dtor";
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
        installDirectory = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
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

void Updater::synchronize(bool quiet)
{
    updateTimer->stop();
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
    QNetworkReply *reply
        = networkManager->get(QNetworkRequest(QUrl(schemaUrl, QUrl::TolerantMode)));
    connect(reply, &QNetworkReply::finished, this, &Updater::replySchemaDownloadFinished);
    connect(reply, &QNetworkReply::errorOccurred, this, &Updater::replyFileDownloadErrorOccured);
}

void Updater::replyFinished(QNetworkReply *reply)
{
    reply->deleteLater();
}

void Updater::replySchemaDownloadFinished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError)
        return;
    if (signingKey.isEmpty())
        evaluateSchema(body);
    else
        requestSignature(body);
}

void Updater::requestSignature(const QByteArray &schema)
{
    QNetworkReply *reply
        = networkManager->get(QNetworkRequest(QUrl(schemaUrl + ".sig", QUrl::TolerantMode)));
    connect(reply, &QNetworkReply::errorOccurred, this, &Updater::replyFileDownloadErrorOccured);
    connect(reply, &QNetworkReply::finished, this, [this, reply, schema] {
        const QByteArray encoded = reply->readAll().trimmed();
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
        evaluateSchema(schema);
    });
}

void Updater::signatureRejected()
{
    armRetry();
    emit synchronizeUpdatesProgress("Connection issue detected ...");
    scheduleRetryNotice();
}

void Updater::evaluateSchema(const QByteArray &body)
{
    checkRunning = true;
    emit synchronizeUpdatesProgress("Checking for new updates ...");
    const QList<fileLocation> outdated = collectOutdatedFiles(body);
    if (stopped)
        return;
    if (outdated.isEmpty()) {
        reportUpToDate();
        qDebug() << "Upto date";
    } else {
        downloadOutdatedFiles(outdated);
    }
    checkRunning = false;
    if (retryDeferred && !stopped) {
        retryDeferred = false;
        synchronize(true);
    }
}

QList<fileLocation> Updater::collectOutdatedFiles(const QByteArray &schema)
{
    QList<fileLocation> outdated;
    if (schema.isEmpty())
        return outdated;
    const Schema release = SchemaReader(installDirectory).read(schema);
    emit synchronizeApplicationVersion(release.version);
    qDebug() << "base: " << release.baseUrl;
    for (const QString &path : release.rejectedPaths)
        qDebug() << "Skipping a path outside the install directory: " << path;

    const QList<int> results = checkLocalFiles(release.entries);
    for (qsizetype i = 0; i < results.size(); ++i) {
        if (results.at(i) == 1)
            outdated.append(outdatedFile(release.entries.at(i), release.baseUrl));
    }
    return outdated;
}

QList<int> Updater::checkLocalFiles(const QList<SchemaEntry> &entries)
{
    // Directory listings and stats of a cold install take long enough to
    // freeze the window, so they run on a worker too.
    const QFuture<qint64> sized = QtConcurrent::run([entries] {
        if (const int removed = LeftoverFiles::remove(entries))
            qDebug() << "Removed temporary files of interrupted downloads: " << removed;
        qint64 total = 0;
        for (const SchemaEntry &entry : entries)
            total += QFileInfo(entry.localPath).size();
        return total;
    });
    if (!waitFor(sized)) {
        stopped = true;
        return {};
    }
    const qint64 totalBytes = sized.result();

    Sha256::Progress progress;
    hashProgress = &progress;
    QTimer progressTimer;
    connect(&progressTimer, &QTimer::timeout, this, [&] {
        if (totalBytes > 0)
            emit synchronizeDownloadAndInstallPercentage(
                int(progress.bytesDone.load() * 100 / totalBytes));
    });
    progressTimer.start(hashProgressInterval);

    // Hashing runs on every core while the GUI thread keeps serving events.
    QFuture<int> future = QtConcurrent::mapped(entries, [this](const SchemaEntry &entry) {
        return checkLocalFile(
            entry.relativePath, entry.directory, entry.hash, QCryptographicHash::Sha256);
    });
    const bool finished = waitFor(future);
    if (!finished) {
        progress.cancelled = true;
        future.cancel();
        future.waitForFinished();
        stopped = true;
    }
    hashProgress = nullptr;
    return finished ? future.results() : QList<int>();
}

int Updater::checkLocalFile(
    const QString &relativePath, const QString &directory, const QString &hash, int algorithm)
{
    const QString filePath = QString("%1%2").arg(installDirectory, relativePath);
    const QString directoryPath = QString("%1%2").arg(installDirectory, directory);
    if (!QDir(directoryPath).exists() && !QDir().mkpath(directoryPath))
        return 2;
    if (!QFile::exists(filePath))
        return 1;
    const FileHashResult installed = fileHash(filePath, algorithm);
    if (installed.ok && QString::fromLatin1(installed.digest.toHex()) != hash)
        return 1;
    return 0;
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

void Updater::reportUpToDate()
{
    emit synchronizeUpdatesProgress("Your client version is up to date.");
    emit synchronizeDownloadAndInstallPercentage(100);
    emit synchronizeUpdatesCompleted();
}

void Updater::downloadOutdatedFiles(const QList<fileLocation> &files)
{
    everythingInstalled = true;
    QListIterator<fileLocation> it(files);
    while (it.hasNext()) {
        if (!downloadFile(it.next()))
            return;
        if (!it.hasNext() && everythingInstalled) {
            qDebug() << "Complete no errors";
            reportUpToDate();
        }
    }
}

bool Updater::downloadFile(const fileLocation &file)
{
    emit synchronizeUpdatesProgress(QString("Installing update for %1 ...").arg(file.fileName));
    qDebug() << "START DL: " << file.url << "HASH: " << file.hash;
    QNetworkRequest request(QUrl(file.url, QUrl::TolerantMode));
    // Qt 6.4's HTTP/2 ignores the read buffer cap and would hold whole files.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    activeDownload = std::make_unique<FileDownload>(file);
    QNetworkReply *reply = networkManager->get(request);
    reply->setReadBufferSize(readBufferSize);
    QEventLoop loop;
    reply->setProperty("filePath", QVariant::fromValue(file));
    connect(reply, &QNetworkReply::finished, this, &Updater::replyFileDownloadFinished);
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    connect(reply, &QNetworkReply::errorOccurred, this, &Updater::replyFileDownloadErrorOccured);
    connect(reply, &QNetworkReply::downloadProgress, this, &Updater::replySchemaDownloadProgress);
    connect(reply, &QNetworkReply::sslErrors, this, [] { qDebug() << "SSL ERRORS OCCURRED!"; });
    connect(reply, &QNetworkReply::socketStartedConnecting, this,
        [] { qDebug() << "reply2 started connecting"; });
    connect(reply, &QNetworkReply::readyRead, this, &Updater::receiveFileData);
    qDebug() << "Entering in event loop";
    loop.exec();
    if (!reply->isFinished()) {
        // The application is quitting: drop the download and leave the old file.
        stopped = true;
        reply->disconnect(this);
        reply->abort();
        activeDownload.reset();
        return false;
    }
    qDebug() << "Dl finished slot1" << reply->error();
    return true;
}

void Updater::receiveFileData()
{
    activeDownload->receive(qobject_cast<QNetworkReply *>(sender()));
}

void Updater::replyFileDownloadFinished()
{
    qDebug() << "repl..";
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    const fileLocation file = reply->property("filePath").value<fileLocation>();
    const std::unique_ptr<FileDownload> download = std::move(activeDownload);
    download->receive(reply);
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        download->discard();
        return;
    }
    if (!download->isOpen()) {
        sequenceFailed();
        return;
    }
    qDebug() << "_CCC: " << file.fileName;
    emit synchronizeUpdatesProgress(QString("Installing update for %1").arg(file.fileName));
    qDebug() << "Writing file to: " << file.localPath;
    qDebug() << "Checking HASH SHA256";
    // Verified before it replaces anything: a bad download never reaches the install.
    if (download->receivedHash() != file.hash) {
        download->discard();
        qDebug() << "Hash mismatch, file not correct written";
        emit synchronizeUpdatesProgress(
            QString("File corruption detected for %1 ...").arg(file.fileName));
        sequenceFailed();
        return;
    }
    if (!download->commit()) {
        sequenceFailed();
        return;
    }
    emit synchronizeUpdatesProgress(QString("Installation completed for %1").arg(file.localPath));
    qDebug() << "File written to: " << file.localPath;
    qDebug() << "Hash is equal, file is correctly written";
    emit synchronizeUpdatesProgress(
        QString("Finished installing update for %1 ...").arg(file.fileName));
}

void Updater::replyFileDownloadErrorOccured(QNetworkReply::NetworkError code)
{
    armRetry();
    emit synchronizeUpdatesProgress("Connection issue detected ...");
    qDebug() << "ISUEE: " << code;
    scheduleRetryNotice();
}

void Updater::setSigningKey(const QByteArray &publicKey)
{
    signingKey = publicKey;
}

void Updater::sequenceFailed()
{
    armRetry();
    scheduleRetryNotice();
}

void Updater::armRetry()
{
    everythingInstalled = false;
    updateTimer->start(retryInterval);
}

void Updater::scheduleRetryNotice()
{
    QTimer::singleShot(retryNoticeDelay, this, [this] {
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
