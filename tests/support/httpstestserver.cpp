/*
 * Serves files over HTTPS on the loopback address, with faults that can be switched on per path.
 * acceptConnections() wraps each TLS socket in an HttpsTestConnection, which calls respond() with
 * the requests it parses. respond() records the request and returns either a raw reply or a plan
 * that planFile() builds from the stored file, the request's headers and the path's fault. The
 * plan's callbacks report back while the connection sends, so m_records and m_answering keep
 * changing after respond() has returned. Files and faults are looked up at each request, so a
 * change to them applies from the next one.
 */
#include "httpstestserver.h"

#include "byterange.h"
#include "endlessdevice.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>

#include <limits>
#include <optional>

namespace {

constexpr int ETagHashBytes = 16;
constexpr qint64 CountingBlockSize = 256 * 1024;
// IMF-fixdate, the one form of HTTP date a server sends.
const QString HttpDateFormat = QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'");

QString certificateName(HttpsTestServer::Certificate certificate)
{
    switch (certificate) {
    case HttpsTestServer::Certificate::Trusted:
        return QStringLiteral("server");
    case HttpsTestServer::Certificate::Untrusted:
        return QStringLiteral("untrusted");
    case HttpsTestServer::Certificate::WrongHost:
        return QStringLiteral("wronghost");
    case HttpsTestServer::Certificate::Expired:
        return QStringLiteral("expired");
    case HttpsTestServer::Certificate::NamedHost:
        return QStringLiteral("namedhost");
    case HttpsTestServer::Certificate::UntrustedNamedHost:
        return QStringLiteral("untrusted-namedhost");
    }
    Q_UNREACHABLE();
}

QByteArray quoted(const QByteArray &text)
{
    return '"' + text + '"';
}

// HTTP dates have whole seconds.
QDateTime wholeSeconds(const QDateTime &time)
{
    // A stored time with milliseconds would not equal the same time read back from an If-Range
    // header.
    return QDateTime::fromSecsSinceEpoch(time.toSecsSinceEpoch(), Qt::UTC);
}

// A changed file must not keep its date, even when it changes within a second.
QDateTime modifiedAfter(const QDateTime &previous)
{
    const QDateTime now = wholeSeconds(QDateTime::currentDateTimeUtc());
    // Three changes while the clock shows 12:00:00 get 12:00:00, 12:00:01 and 12:00:02, so the
    // date can run ahead of the clock.
    return previous.isValid() && now <= previous ? previous.addSecs(1) : now;
}

QByteArray httpDate(const QDateTime &time)
{
    // The C locale gives the English day and month names that HTTP requires, whatever the system's
    // language.
    return QLocale::c().toString(time.toUTC(), HttpDateFormat).toLatin1();
}

QDateTime parseHttpDate(const QByteArray &text)
{
    QDateTime time = QLocale::c().toDateTime(QString::fromLatin1(text), HttpDateFormat);
    // The format matches GMT as plain text, so the result counts as local time until it is marked
    // as UTC. This keeps the clock reading and changes only its zone.
    time.setTimeSpec(Qt::UTC);
    return time;
}

// If-Range compares strongly: a weak tag on either side never matches.
bool ifRangeMatches(const QByteArray &ifRange, const QByteArray &etag, const QDateTime &modified)
{
    if (ifRange.startsWith('"'))
        return ifRange == etag;
    if (ifRange.startsWith("W/"))
        return false;
    const QDateTime date = parseHttpDate(ifRange);
    // The date has to be equal; a later one does not match either.
    return date.isValid() && date == modified;
}

QByteArray weakened(const QByteArray &etag)
{
    return etag.startsWith("W/") ? etag : "W/" + etag;
}

bool refused(const QList<QByteArray> &parameters)
{
    for (const QByteArray &parameter : parameters) {
        const QByteArray text = parameter.trimmed().toLower();
        bool ok = false;
        // "gzip;q=0" refuses gzip. An unreadable weight such as "q=x" also converts to 0, but ok
        // is then false and the coding stays accepted.
        if (text.startsWith("q=") && text.mid(2).toDouble(&ok) <= 0 && ok)
            return true;
    }
    return false;
}

// Gzip when the client takes it, as common servers prefer it.
std::optional<DeflateDevice::Format> acceptedFormat(const QByteArray &acceptEncoding)
{
    QList<QByteArray> accepted;
    for (const QByteArray &item : acceptEncoding.split(',')) {
        const QList<QByteArray> parts = item.split(';');
        if (!refused(parts.mid(1)))
            accepted.append(parts.first().trimmed().toLower());
    }
    // Weights other than zero do not affect the choice: "gzip;q=0.1, deflate;q=1" still gives
    // gzip.
    if (accepted.contains("gzip"))
        return DeflateDevice::Format::Gzip;
    if (accepted.contains("deflate"))
        return DeflateDevice::Format::Zlib;
    return std::nullopt;
}

QByteArray codingName(DeflateDevice::Format format)
{
    return format == DeflateDevice::Format::Gzip ? "gzip" : "deflate";
}

// Compresses once without keeping the result, so the reply can announce its length
// and then stream it.
qint64 compressedSize(std::unique_ptr<QIODevice> source, DeflateDevice::Format format)
{
    DeflateDevice device(std::move(source), format);
    device.open(QIODevice::ReadOnly);
    QByteArray block(CountingBlockSize, Qt::Uninitialized);
    qint64 total = 0;
    // A sequential device cannot tell its length beforehand, so the output is read to its end and
    // counted.
    for (qint64 read; (read = device.read(block.data(), block.size())) > 0;)
        total += read;
    return total;
}

void addValidators(ReplyPlan &plan, const QByteArray &etag, const QDateTime &modified)
{
    plan.addHeader("ETag", etag);
    plan.addHeader("Last-Modified", httpDate(modified));
}

ReplyPlan planPart(std::unique_ptr<QIODevice> device, const ByteRange &range, qint64 total)
{
    ReplyPlan plan;
    plan.status = 206;
    // The connection reads from the device's current position, so it has to stand at the first
    // byte of the range.
    device->seek(range.first);
    plan.setBody(std::move(device), range.length);
    // The last position is inclusive: 50 bytes from position 100 of 1000 give "bytes
    // 100-149/1000", while Content-Length is 50.
    plan.addHeader("Content-Range",
        "bytes " + QByteArray::number(range.first) + '-'
            + QByteArray::number(range.first + range.length - 1) + '/' + QByteArray::number(total));
    return plan;
}

ReplyPlan planUnsatisfiable(qint64 total)
{
    ReplyPlan plan = ReplyPlan::error(416);
    plan.addHeader("Content-Range", "bytes */" + QByteArray::number(total));
    return plan;
}

} // namespace

// Resources of a static library must be registered by hand, outside any namespace.
static QByteArray readCertificateFile(const QString &fileName)
{
    Q_INIT_RESOURCE(certs);
    QFile file(QStringLiteral(":/talvix-test-support/certs/") + fileName);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("Missing test certificate file %s", qPrintable(fileName));
    return file.readAll();
}

HttpsTestServer::HttpsTestServer(Certificate certificate, QObject *parent)
    : QObject(parent)
    , m_server(new QSslServer(this))
{
    connect(m_server, &QSslServer::pendingConnectionAvailable, this,
        &HttpsTestServer::acceptConnections);
    setCertificate(certificate);
}

bool HttpsTestServer::listen(quint16 port)
{
    // Port 0 lets the system choose a free port, which port() then reports.
    return m_server->listen(QHostAddress::LocalHost, port);
}

quint16 HttpsTestServer::port() const
{
    return m_server->serverPort();
}

QString HttpsTestServer::baseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(port());
}

void HttpsTestServer::setCertificate(Certificate certificate)
{
    const QString name = certificateName(certificate);
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(QSslCertificate(readCertificateFile(name + ".pem")));
    configuration.setPrivateKey(QSslKey(readCertificateFile(name + ".key"), QSsl::Ec));
    // The server asks clients for no certificate.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    // The client under test speaks HTTP/1.1; never let it negotiate h2.
    configuration.setAllowedNextProtocols({ QByteArray(QSslConfiguration::NextProtocolHttp1_1) });
    // Applies to connections that arrive from now on; those already open keep their certificate.
    m_server->setSslConfiguration(configuration);
}

void HttpsTestServer::addFile(const QString &urlPath, const QByteArray &body)
{
    const QByteArray hash = QCryptographicHash::hash(body, QCryptographicHash::Sha256);
    // An unknown path yields an invalid date here, and modifiedAfter() then uses the current time.
    const QDateTime previous = m_files.value(urlPath).lastModified;
    // The tag comes from the content, 16 hash bytes as 32 hex digits, so adding the same body
    // again keeps the tag but moves the date.
    m_files.insert(urlPath,
        File {
            body, QString(), quoted(hash.left(ETagHashBytes).toHex()), modifiedAfter(previous) });
}

void HttpsTestServer::addFileFromDisk(const QString &urlPath, const QString &localFile)
{
    // The empty tag and invalid date tell resolved() to take both from the disk.
    m_files.insert(urlPath, File { QByteArray(), localFile, QByteArray(), QDateTime() });
}

void HttpsTestServer::removeFile(const QString &urlPath)
{
    m_files.remove(urlPath);
}

void HttpsTestServer::setFault(const QString &urlPath, Fault fault)
{
    if (fault == Fault::None)
        m_faults.remove(urlPath);
    else
        m_faults.insert(urlPath, fault);
}

void HttpsTestServer::setBytesPerSecond(qint64 rate)
{
    m_bytesPerSecond = rate;
}

void HttpsTestServer::setDripInterval(int milliseconds)
{
    m_dripIntervalMs = milliseconds;
}

void HttpsTestServer::setETag(const QString &urlPath, const QByteArray &etag)
{
    const auto file = m_files.find(urlPath);
    if (file == m_files.end())
        return;
    // For a file from disk this fetches the date clients have been given so far, so that the new
    // one is later. From then on the stored tag and date replace those from the disk.
    const File current = resolved(*file);
    file->etag = etag;
    file->lastModified = modifiedAfter(current.lastModified);
}

void HttpsTestServer::setOfferCompression(const QString &urlPath, bool offer)
{
    if (offer)
        m_compressed.insert(urlPath);
    else
        m_compressed.remove(urlPath);
}

void HttpsTestServer::setRawReply(
    const QString &urlPath, const QByteArray &reply, ReplyPlan::Ending ending)
{
    // A raw reply takes precedence over the path's file and fault, and answers whatever method the
    // request uses.
    m_rawReplies.insert(urlPath, { reply, ending });
}

void HttpsTestServer::dropConnectionsAfter(int replies)
{
    m_repliesPerConnection = replies;
}

int HttpsTestServer::connectionCount() const
{
    return m_connections;
}

int HttpsTestServer::requestCount(const QString &urlPath) const
{
    // Requests dropped by the limit on replies per connection are not recorded, so they do not
    // count here.
    return int(requests().count(urlPath));
}

QStringList HttpsTestServer::requests() const
{
    QStringList paths;
    for (const RequestRecord &record : m_records)
        paths.append(record.path);
    return paths;
}

int HttpsTestServer::mostRequestsAtOnce() const
{
    return m_mostAnswering;
}

QList<HttpsTestServer::RequestRecord> HttpsTestServer::requestRecords() const
{
    return m_records;
}

qint64 HttpsTestServer::bodyBytesSent(const QString &urlPath) const
{
    qint64 total = 0;
    for (const RequestRecord &record : m_records) {
        if (record.path == urlPath)
            total += record.bodyBytesSent;
    }
    return total;
}

void HttpsTestServer::closeAllConnections()
{
    // abort() deletes a connection later, from the event loop, so the pointers in this list stay
    // valid throughout the loop.
    const auto connections = findChildren<HttpsTestConnection *>(Qt::FindDirectChildrenOnly);
    for (HttpsTestConnection *connection : connections)
        connection->abort();
}

QByteArray HttpsTestServer::caCertificatePem()
{
    return readCertificateFile(QStringLiteral("ca.pem"));
}

void HttpsTestServer::trustTestCa()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(QSslCertificate::fromData(caCertificatePem()));
    // This changes the default for the whole process, so it has to run before the configurations
    // that should trust the CA are made from it.
    QSslConfiguration::setDefaultConfiguration(configuration);
}

void HttpsTestServer::acceptConnections()
{
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (m_server->hasPendingConnections()) {
        auto *socket = qobject_cast<QSslSocket *>(m_server->nextPendingConnection());
        ++m_connections;
        // As a child of the server, the connection is found by closeAllConnections() and does not
        // outlive the server its responder points to.
        auto *connection = new HttpsTestConnection(
            socket, [this](const HttpRequest &request) { return respond(request); }, this);
        connect(connection, &HttpsTestConnection::bodyStarted, this, &HttpsTestServer::bodyStarted);
    }
}

ReplyPlan HttpsTestServer::respond(const HttpRequest &request)
{
    // The count starts at zero: with a limit of 2, requests 0 and 1 are answered and the third is
    // dropped.
    if (m_repliesPerConnection > 0 && request.earlierOnConnection >= m_repliesPerConnection) {
        ReplyPlan dropped;
        // Empty but not null, so the connection takes it as a raw reply of no bytes and closes
        // without an answer.
        dropped.raw = "";
        dropped.ending = ReplyPlan::Ending::Close;
        return dropped;
    }
    // The callback below needs an index, since a reference into the list could dangle once later
    // requests are appended.
    const qsizetype index = m_records.size();
    m_records.append(RequestRecord { request });
    // Sent before the reply is planned, so a directly connected slot can still change what this
    // request gets.
    emit requestReceived(request.path);

    ReplyPlan plan;
    const auto raw = m_rawReplies.constFind(request.path);
    if (raw != m_rawReplies.cend()) {
        plan.raw = raw->first;
        plan.ending = raw->second;
    } else {
        const bool head = request.method == "HEAD";
        plan = request.method == "GET" || head ? planFile(request) : ReplyPlan::error(405);
        // HEAD is planned just like GET, so both get the same headers; the connection then leaves
        // out the body.
        plan.headersOnly = head;
    }
    // For a raw reply this records the plan's default of 200, whatever status its bytes contain.
    m_records[index].status = plan.status;
    plan.bodyWritten = [this, index](qint64 bytes) { m_records[index].bodyBytesSent += bytes; };
    // Each increase is matched by one call of ended, which comes when the reply is sent, cut off
    // or begins to stall. A stalled connection therefore no longer counts as answering.
    m_mostAnswering = qMax(m_mostAnswering, ++m_answering);
    plan.ended = [this] { --m_answering; };
    return plan;
}

ReplyPlan HttpsTestServer::planFile(const HttpRequest &request) const
{
    // Faults that replace the whole reply are handled before the file is looked up, so they also
    // work for paths that have no file.
    const Fault fault = m_faults.value(request.path, Fault::None);
    if (fault == Fault::NotFound404)
        return ReplyPlan::error(404);
    if (fault == Fault::ServerError500)
        return ReplyPlan::error(500);
    if (fault == Fault::EndlessBody)
        return planEndless();

    const auto found = m_files.constFind(request.path);
    // The device is null both for an unknown path and for a file that cannot be opened; either
    // gives a 404.
    std::unique_ptr<QIODevice> device = found == m_files.cend() ? nullptr : openFile(*found);
    if (!device)
        return ReplyPlan::error(404);
    const File file = resolved(*found);
    const qint64 total = device->size();

    const QByteArray ifRange = request.headers.value("if-range");
    // If the client's validator no longer matches, the range is dropped and the whole file is
    // sent, so that old and new bytes are not joined.
    const bool rangeHonoured = fault != Fault::IgnoreRange
        && (ifRange.isEmpty() || ifRangeMatches(ifRange, file.etag, file.lastModified));
    // Checked before the range is parsed, so even a valid one is refused; a request without Range
    // is served as usual.
    if (fault == Fault::RefuseRange && request.headers.contains("range"))
        return planUnsatisfiable(total);
    const ByteRange range = rangeHonoured
        ? ByteRange::fromHeader(request.headers.value("range"), total)
        : ByteRange {};
    if (range.kind == ByteRange::Kind::Unsatisfiable)
        return planUnsatisfiable(total);

    // Ranges count bytes of the uncompressed file, so a partial reply is not compressed.
    const std::optional<DeflateDevice::Format> format
        = range.kind == ByteRange::Kind::Whole && m_compressed.contains(request.path)
        ? acceptedFormat(request.headers.value("accept-encoding"))
        : std::nullopt;
    ReplyPlan plan;
    if (range.kind == ByteRange::Kind::Part)
        plan = planPart(std::move(device), range, total);
    else if (format)
        plan = planCompressed(*found, *format);
    else
        plan.setBody(std::move(device), total);
    // Compressed bytes are another representation; nginx weakens the tag the same way.
    addValidators(plan, format ? weakened(file.etag) : file.etag, file.lastModified);
    if (fault != Fault::IgnoreRange)
        plan.addHeader("Accept-Ranges", "bytes");
    // The order matters: applyFault() comes last because it works from the length set above and
    // SlowDrip has to replace this pace.
    plan.pace = ReplyPlan::Pace::perSecond(m_bytesPerSecond);
    applyFault(plan, fault);
    return plan;
}

ReplyPlan HttpsTestServer::planEndless() const
{
    auto device = std::make_unique<EndlessDevice>();
    device->open(QIODevice::ReadOnly);
    ReplyPlan plan;
    // A length of -1 leaves out Content-Length, so the reply ends with the connection.
    plan.setBody(std::move(device), -1);
    // The connection counts down the bytes still to send, so the largest number stands in for no
    // end.
    plan.bodyBytesToSend = std::numeric_limits<qint64>::max();
    plan.pace = ReplyPlan::Pace::perSecond(m_bytesPerSecond);
    return plan;
}

ReplyPlan HttpsTestServer::planCompressed(const File &file, DeflateDevice::Format format) const
{
    // Counting uses up its device, so the file is opened again for the reply. Both passes need the
    // same format, or the announced size would be wrong.
    const qint64 size = compressedSize(openFile(file), format);
    auto device = std::make_unique<DeflateDevice>(openFile(file), format);
    device->open(QIODevice::ReadOnly);
    ReplyPlan plan;
    plan.setBody(std::move(device), size);
    plan.addHeader("Content-Encoding", codingName(format));
    return plan;
}

void HttpsTestServer::applyFault(ReplyPlan &plan, Fault fault) const
{
    // Half of what this reply announces, which may be a range or compressed data: 1001 gives 500.
    // Content-Length keeps the full value, so the client can tell that bytes are missing.
    const qint64 half = plan.contentLength / 2;
    switch (fault) {
    case Fault::CloseMidBody:
        plan.bodyBytesToSend = half;
        plan.ending = ReplyPlan::Ending::Close;
        break;
    case Fault::Stall:
        plan.bodyBytesToSend = half;
        plan.ending = ReplyPlan::Ending::Stall;
        break;
    case Fault::WrongBody:
        // The length stays right, so only a check of the content reveals the damage.
        plan.flipBits = true;
        break;
    case Fault::WrongLength:
        // 300 bytes are announced as 600, and an empty body as 1, so the promise is broken in
        // either case. Closing afterwards keeps the client from waiting for the rest.
        plan.contentLength = qMax<qint64>(1, 2 * plan.contentLength);
        plan.ending = ReplyPlan::Ending::Close;
        break;
    case Fault::SlowDrip:
        // One byte per interval, in place of the general rate.
        plan.pace = ReplyPlan::Pace { m_dripIntervalMs, 1 };
        break;
    case Fault::None:
    case Fault::NotFound404:
    case Fault::ServerError500:
    case Fault::EndlessBody:
    case Fault::IgnoreRange:
    case Fault::RefuseRange:
        break;
    }
}

std::unique_ptr<QIODevice> HttpsTestServer::openFile(const File &file) const
{
    std::unique_ptr<QIODevice> device;
    if (file.localFile.isEmpty()) {
        auto buffer = std::make_unique<QBuffer>();
        // QByteArray shares its data, so opening a file held in memory does not copy the body.
        buffer->setData(file.body);
        device = std::move(buffer);
    } else {
        device = std::make_unique<QFile>(file.localFile);
    }
    if (!device->open(QIODevice::ReadOnly))
        return nullptr;
    return device;
}

// A file from disk takes its validators from the disk at each request, so a test
// may rewrite it; values set by setETag() win.
HttpsTestServer::File HttpsTestServer::resolved(const File &file) const
{
    if (file.localFile.isEmpty())
        return file;
    const QFileInfo info(file.localFile);
    File result = file;
    if (result.etag.isEmpty()) {
        // Modification time in milliseconds and size, both in hex: 4096 bytes changed at 1000 ms
        // give "3e8-1000".
        result.etag = quoted(QByteArray::number(info.lastModified().toMSecsSinceEpoch(), 16) + '-'
            + QByteArray::number(info.size(), 16));
    }
    // Cut to whole seconds so that the date can equal the one a client sends back in If-Range.
    if (!result.lastModified.isValid())
        result.lastModified = wholeSeconds(info.lastModified());
    return result;
}
