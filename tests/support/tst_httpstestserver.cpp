/*
 * Checks an HTTPS test server by talking to it over real TLS connections within one process and
 * thread. A typical test starts a server, gives it content and perhaps a fault, sends requests
 * through QNetworkAccessManager and compares the replies, and often the server's own records, with
 * what was set up. RawClient writes its requests by hand where exact bytes or an unending body
 * matter. Client and server share one event loop, so waits go through QTest::qWaitFor(); a
 * blocking wait would keep the server from answering. initTestCase() must make the test CA trusted
 * before the first connection.
 */
#include "httpstestserver.h"
#include "networkthreads.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <zlib.h>

#include <memory>
#include <tuple>

using Certificate = HttpsTestServer::Certificate;
using Fault = HttpsTestServer::Fault;

namespace {

// How fetch() judges the body: equal, each bit inverted, cut at half, complete but announced as
// twice as long, or not looked at, as for error replies.
enum class Body { Same, Flipped, Half, Overpromised, Unchecked };
// Which If-Range header ranges() sends. The values other than None and StaleTag are derived from
// the validators of a HEAD reply taken just before.
enum class IfRange { None, CurrentTag, StaleTag, WeakTag, CurrentDate, EarlierDate };

// The limit of each single wait, not of a whole test. It has to cover the slowest exchange here,
// such as 64 MiB of endless body.
constexpr int ReplyTimeoutMs = 20000;
// A range well inside sampleBody(), longer than one chunk.
constexpr qint64 RangeFirst = 1000;
// 307200 bytes from offset 1000 end at offset 308199, within the 614400 bytes of sampleBody().
constexpr qint64 RangeLength = 300 * 1024;
// GMT is quoted, so it is plain text to Qt: parsing does not take a time zone from it, and
// formatting does not convert to one.
const QString HttpDateFormat = QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'");

// Several chunks long, so streaming and back-pressure take part.
QByteArray sampleBody()
{
    // The seed is fixed, so each call gives the same 614400 bytes. ranges_data() relies on this
    // when it calls again just for the size.
    QByteArray body(600 * 1024, Qt::Uninitialized);
    QRandomGenerator generator(42);
    for (char &byte : body)
        byte = char(generator.bounded(256));
    return body;
}

// Takes the bytes by value, so the caller's content stays as it was and can still be compared.
QByteArray flipped(QByteArray bytes)
{
    for (char &byte : bytes)
        byte = char(~byte);
    return bytes;
}

// Gives 0 when no HTTP status arrived, since an unset attribute converts to 0.
int statusOf(const QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// The path is joined on as URL text, so a space has to be written as %20 by the caller.
QNetworkRequest requestFor(const HttpsTestServer &server, const QString &path)
{
    return QNetworkRequest(QUrl(server.baseUrl() + path));
}

// A failed reply counts as finished too, so callers have to check error() themselves; false means
// that the time ran out.
bool waitUntilFinished(QNetworkReply *reply)
{
    return QTest::qWaitFor([reply] { return reply->isFinished(); }, ReplyTimeoutMs);
}

// HTTP ranges include their last byte, hence the - 1: first 1000 and length 307200 give
// "bytes=1000-308199".
QByteArray rangeHeader(qint64 first, qint64 length)
{
    return "bytes=" + QByteArray::number(first) + '-' + QByteArray::number(first + length - 1);
}

QDateTime parseHttpDate(const QByteArray &text)
{
    QDateTime time = QLocale::c().toDateTime(QString::fromLatin1(text), HttpDateFormat);
    // The parsed time carries the right digits but counts as local time. This relabels it as UTC
    // without shifting the clock; a conversion would move it by the local offset.
    time.setTimeSpec(Qt::UTC);
    return time;
}

QByteArray httpDate(const QDateTime &time)
{
    // Converted to UTC first, because the format prints "GMT" whatever zone the time is in. The C
    // locale keeps day and month names English.
    return QLocale::c().toString(time.toUTC(), HttpDateFormat).toLatin1();
}

// Either of HTTP's zlib-based codings, told apart by their headers as zlib does.
QByteArray inflated(const QByteArray &compressed)
{
    // Adding 32 to zlib's window bits turns on detection of gzip and zlib headers; with the
    // maximum of 15 this makes 47.
    constexpr int AutomaticHeader = MAX_WBITS + 32;
    z_stream stream {};
    if (inflateInit2(&stream, AutomaticHeader) != Z_OK)
        return QByteArray();
    // zlib wants a non-const input pointer. data() on this copy detaches it, so the caller's bytes
    // are not shared with zlib.
    QByteArray input = compressed;
    stream.next_in = reinterpret_cast<Bytef *>(input.data());
    stream.avail_in = uInt(input.size());
    QByteArray output;
    QByteArray block(64 * 1024, Qt::Uninitialized);
    int result = Z_OK;
    // Runs until the stream ends or zlib reports an error. Input that stops early ends the loop as
    // well: with nothing left to read, inflate() reports that it can make no progress.
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(block.data());
        stream.avail_out = uInt(block.size());
        result = inflate(&stream, Z_NO_FLUSH);
        // avail_out is what zlib left unused of the block, so the difference is this round's
        // output; the last round usually fills only part of it.
        output.append(block.constData(), block.size() - stream.avail_out);
    }
    inflateEnd(&stream);
    // Cut or damaged input gives an empty result, which no caller here can mistake for its
    // content, as that is never empty.
    return result == Z_STREAM_END ? output : QByteArray();
}

// AddressSanitizer holds freed memory back for a while, so the resident size
// of a process that streams says nothing about what it keeps.
#ifdef __SANITIZE_ADDRESS__
constexpr bool ResidentSizeIsMeaningful = false;
#else
constexpr bool ResidentSizeIsMeaningful = true;
#endif

// Resident memory of this process, in bytes.
qint64 residentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The kernel writes a line such as "VmRSS:     1234 kB", which gives 1234 * 1024 = 1263616
    // bytes. The multiline option lets ^ and $ match at that line within the whole text.
    const QRegularExpression line(
        QStringLiteral("^VmRSS:\\s+(\\d+) kB$"), QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = line.match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLongLong() * 1024 : -1;
}

// What the server's sockets still have to send, plain and encrypted.
qint64 serverQueuedBytes(const HttpsTestServer &server)
{
    qint64 queued = 0;
    // findChildren() searches the whole object tree below the server, so sockets nested under
    // other children count too.
    const auto sockets = server.findChildren<QSslSocket *>();
    for (const QSslSocket *socket : sockets)
        queued += socket->bytesToWrite() + socket->encryptedBytesToWrite();
    return queued;
}

// A client that writes its own request and sees the reply's exact bytes. It
// keeps only the start of the body, so an endless one costs it no memory.
class RawClient {
public:
    explicit RawClient(const HttpsTestServer &server)
    {
        // The lambda needs no context object: the socket is a member and cannot outlive the client
        // that the lambda points to.
        QObject::connect(&m_socket, &QSslSocket::readyRead, [this] { receive(); });
        m_socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port());
    }

    // The server runs on this thread, so this waits with the event loop running.
    bool send(const QByteArray &request)
    {
        // A failed handshake is not told apart from a slow one; both show as false once the
        // timeout is over.
        if (!QTest::qWaitFor([this] { return m_socket.isEncrypted(); }, ReplyTimeoutMs))
            return false;
        // write() only queues the request. It goes out while a later wait, such as head(), runs
        // the event loop.
        m_socket.write(request);
        return true;
    }

    // The status line and headers, each ending in CRLF, once they are complete.
    QByteArray head()
    {
        // Once complete, the head is kept, so further calls return the same bytes without waiting.
        const bool complete = QTest::qWaitFor([this] { return m_headComplete; }, ReplyTimeoutMs);
        return complete ? m_head : QByteArray();
    }

    // count is the total since the reply began, not a number of further bytes.
    bool waitForBodyBytes(qint64 count)
    {
        return QTest::qWaitFor([this, count] { return m_bodyBytes >= count; }, ReplyTimeoutMs);
    }

    qint64 bodyBytes() const
    {
        return m_bodyBytes;
    }

    QByteArray bodyStart() const
    {
        return m_bodyStart;
    }

    void abort()
    {
        m_socket.abort();
    }

private:
    static constexpr qsizetype KeptBodyBytes = 64 * 1024;

    void receive()
    {
        QByteArray data = m_socket.readAll();
        if (!m_headComplete) {
            // The head may arrive in several pieces and the blank line may be split between two of
            // them, so the search runs over everything gathered so far.
            m_head += data;
            const qsizetype end = m_head.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            // Skips the four bytes of CRLF CRLF; what follows them is already body. With
            // "...\r\n\r\nab", data becomes "ab". The head is then cut two bytes after the match,
            // which keeps the last header's own CRLF.
            data = m_head.mid(end + 4);
            m_head.truncate(end + 2);
            m_headComplete = true;
        }
        m_bodyBytes += data.size();
        // Total and kept bytes part ways here: with 60 KiB kept, a piece of 10 KiB adds 4 KiB to
        // the start but 10 KiB to the count. Once 64 KiB are kept, left(0) adds nothing.
        m_bodyStart += data.left(KeptBodyBytes - m_bodyStart.size());
    }

    QSslSocket m_socket;
    QByteArray m_head;
    bool m_headComplete = false;
    qint64 m_bodyBytes = 0;
    QByteArray m_bodyStart;
};

// Each extra header must bring its own CRLF, since the blank line that ends the request follows
// directly. A missing one would run the header into that line and leave the server waiting for
// more.
QByteArray getRequest(const QString &path, const QByteArray &extraHeaders = QByteArray())
{
    return "GET " + path.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
}

} // namespace

// Qt Test runs the private slots in the order declared, with initTestCase() first and
// cleanupTestCase() last. A slot ending in _data fills the table for the test of the same name,
// which then runs once for each row on a fresh server.
class TestHttpsTestServer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void caCertificateDatesAreRead();
    void fetch_data();
    void fetch();
    void certificate_data();
    void certificate();
    void sequentialRequests();
    void throttledBodyTakesLonger();
    void closeAllConnectionsEndsStalledReply();
    void ranges_data();
    void ranges();
    void rangeReplyHeaderBytes();
    void validators();
    void compression_data();
    void compression();
    void compressedZeros_data();
    void compressedZeros();
    void endlessBody();
    void slowDrip_data();
    void slowDrip();
    void requestRecords();
    void cleanupTestCase();
};

void TestHttpsTestServer::initTestCase()
{
    // Changes the default TLS configuration, which the managers and raw sockets of the later tests
    // take up; without it their handshakes would fail.
    HttpsTestServer::trustTestCa();
}

// The CA ends in 2119: its dates are GeneralizedTime, past the 2038 limit.
void TestHttpsTestServer::caCertificateDatesAreRead()
{
    const QSslCertificate ca(HttpsTestServer::caCertificatePem());
    QVERIFY(!ca.isNull());
    QCOMPARE(ca.effectiveDate().date(), QDate(2020, 1, 1));
    QCOMPARE(ca.expiryDate().date(), QDate(2119, 12, 31));
}

// Each row pairs a fault with the status, client error and body it must lead to. bodyStarts is the
// number of bodyStarted signals, which is 0 for 404 and 500 because the signal belongs to 200 and
// 206 replies.
void TestHttpsTestServer::fetch_data()
{
    QTest::addColumn<bool>("fromDisk");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<bool>("ranged");
    QTest::addColumn<int>("status");
    QTest::addColumn<QNetworkReply::NetworkError>("error");
    QTest::addColumn<Body>("body");
    QTest::addColumn<int>("bodyStarts");

    QTest::newRow("memory") << false << Fault::None << false << 200 << QNetworkReply::NoError
                            << Body::Same << 1;
    QTest::newRow("disk") << true << Fault::None << false << 200 << QNetworkReply::NoError
                          << Body::Same << 1;
    QTest::newRow("404") << false << Fault::NotFound404 << false << 404
                         << QNetworkReply::ContentNotFoundError << Body::Unchecked << 0;
    QTest::newRow("500") << false << Fault::ServerError500 << false << 500
                         << QNetworkReply::InternalServerError << Body::Unchecked << 0;
    QTest::newRow("close mid body") << true << Fault::CloseMidBody << false << 200
                                    << QNetworkReply::RemoteHostClosedError << Body::Half << 1;
    // The manager's transfer timeout ends the reply.
    QTest::newRow("stall") << true << Fault::Stall << false << 200
                           << QNetworkReply::OperationCanceledError << Body::Half << 1;
    // No network error is expected: the length is right, so HTTP gives the client no means of
    // noticing the altered bytes.
    QTest::newRow("wrong body") << true << Fault::WrongBody << false << 200
                                << QNetworkReply::NoError << Body::Flipped << 1;
    // The 614400 bytes are announced as 1228800, so the client is still waiting for the second
    // half when the connection closes.
    QTest::newRow("wrong length") << true << Fault::WrongLength << false << 200
                                  << QNetworkReply::RemoteHostClosedError << Body::Overpromised
                                  << 1;
    // In the ranged rows, half and double refer to the requested range of 307200 bytes, not to the
    // whole file.
    QTest::newRow("range") << true << Fault::None << true << 206 << QNetworkReply::NoError
                           << Body::Same << 1;
    QTest::newRow("range, close mid body")
        << true << Fault::CloseMidBody << true << 206 << QNetworkReply::RemoteHostClosedError
        << Body::Half << 1;
    QTest::newRow("range, stall") << false << Fault::Stall << true << 206
                                  << QNetworkReply::OperationCanceledError << Body::Half << 1;
    QTest::newRow("range, wrong body")
        << false << Fault::WrongBody << true << 206 << QNetworkReply::NoError << Body::Flipped << 1;
    QTest::newRow("range, wrong length")
        << false << Fault::WrongLength << true << 206 << QNetworkReply::RemoteHostClosedError
        << Body::Overpromised << 1;
}

// What the client received, what the server announced and what it says it sent agree.
void TestHttpsTestServer::fetch()
{
    QFETCH(bool, fromDisk);
    QFETCH(Fault, fault);
    QFETCH(bool, ranged);
    QFETCH(int, status);
    QFETCH(QNetworkReply::NetworkError, error);
    QFETCH(Body, body);
    QFETCH(int, bodyStarts);

    const QByteArray content = sampleBody();
    const QByteArray expected = ranged ? content.mid(RangeFirst, RangeLength) : content;
    // Declared before the server, so it is destroyed after it and the served file exists as long
    // as the server does.
    QTemporaryDir dir;
    HttpsTestServer server;
    QVERIFY(server.listen());
    if (fromDisk) {
        // The file closes at the end of this block, which writes out its buffer before the first
        // request reads it.
        QFile file(dir.filePath(QStringLiteral("file.bin")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
        server.addFileFromDisk(QStringLiteral("/file.bin"), file.fileName());
    } else {
        server.addFile(QStringLiteral("/file.bin"), content);
    }
    server.setFault(QStringLiteral("/file.bin"), fault);
    // The spy has to exist before the request is sent, or it could miss the signal.
    QSignalSpy started(&server, &HttpsTestServer::bodyStarted);

    QNetworkAccessManager manager;
    // Only a stalled reply may end by timeout; a slow machine must not end the others.
    if (fault == Fault::Stall)
        manager.setTransferTimeout(1000);
    QNetworkRequest request = requestFor(server, QStringLiteral("/file.bin"));
    if (ranged)
        request.setRawHeader("Range", rangeHeader(RangeFirst, RangeLength));
    QNetworkReply *reply = manager.get(request);
    // The Half and Overpromised cases compare this count instead of the body. It keeps the last
    // progress reported before the reply ended.
    qint64 arrived = 0;
    connect(reply, &QNetworkReply::downloadProgress, this,
        [&arrived](qint64 bytesReceived) { arrived = bytesReceived; });
    QVERIFY(waitUntilFinished(reply));

    QCOMPARE(statusOf(reply), status);
    QCOMPARE(reply->error(), error);
    QCOMPARE(started.count(), bodyStarts);
    const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    const qint64 sent = server.bodyBytesSent(QStringLiteral("/file.bin"));
    switch (body) {
    case Body::Same:
        QVERIFY(reply->readAll() == expected);
        QCOMPARE(announced, expected.size());
        QCOMPARE(sent, expected.size());
        break;
    case Body::Flipped:
        QVERIFY(reply->readAll() == flipped(expected));
        QCOMPARE(announced, expected.size());
        QCOMPARE(sent, expected.size());
        break;
    case Body::Half:
        // For the whole file this is 614400 / 2 = 307200 bytes, for the range 153600. The
        // announced length must still be the full one, which is what lets a client see that the
        // body is short.
        QCOMPARE(arrived, expected.size() / 2);
        QCOMPARE(announced, expected.size());
        QCOMPARE(sent, expected.size() / 2);
        break;
    case Body::Overpromised:
        QCOMPARE(arrived, expected.size());
        QCOMPARE(announced, 2 * expected.size());
        QCOMPARE(sent, expected.size());
        break;
    // The status, the error and the missing bodyStarted signal were checked above; the text of an
    // error page does not matter here.
    case Body::Unchecked:
        break;
    }
}

// NamedHost and UntrustedNamedHost have no row, because the requests here go to 127.0.0.1.
void TestHttpsTestServer::certificate_data()
{
    QTest::addColumn<Certificate>("certificate");
    QTest::addColumn<QSslError::SslError>("sslError");

    QTest::newRow("trusted") << Certificate::Trusted << QSslError::NoError;
    QTest::newRow("untrusted") << Certificate::Untrusted
                               << QSslError::UnableToGetLocalIssuerCertificate;
    QTest::newRow("wrong host") << Certificate::WrongHost << QSslError::HostNameMismatch;
    QTest::newRow("expired") << Certificate::Expired << QSslError::CertificateExpired;
}

void TestHttpsTestServer::certificate()
{
    QFETCH(Certificate, certificate);
    QFETCH(QSslError::SslError, sslError);

    // Constructed with the trusted certificate, so the switch itself is tested too.
    HttpsTestServer server;
    server.setCertificate(certificate);
    server.addFile(QStringLiteral("/schema.json"), "{}");
    QVERIFY(server.listen());

    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(requestFor(server, QStringLiteral("/schema.json")));
    QList<QSslError::SslError> seen;
    // The slot only notes the errors. It does not call ignoreSslErrors(), so the handshake goes on
    // to fail as it would in a program.
    connect(reply, &QNetworkReply::sslErrors, this, [&seen](const QList<QSslError> &errors) {
        for (const QSslError &error : errors)
            seen.append(error.error());
    });
    QVERIFY(waitUntilFinished(reply));

    if (sslError == QSslError::NoError) {
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->readAll(), QByteArray("{}"));
        QVERIFY(seen.isEmpty());
    } else {
        QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);
        // One certificate can raise several errors at once, so the expected one has to be among
        // them rather than the only one. On failure the message gives their number.
        QVERIFY2(seen.contains(sslError), qPrintable(QString::number(seen.size())));
        // The client breaks off during the handshake, before it sends a request, so the server
        // must have recorded none.
        QCOMPARE(server.requestCount(QStringLiteral("/schema.json")), 0);
    }
}

// Replies one after another on a kept-alive connection stay correctly framed,
// including HEAD and error replies, and paths are matched once decoded.
void TestHttpsTestServer::sequentialRequests()
{
    HttpsTestServer server;
    QVERIFY(server.listen());
    const QByteArray content = sampleBody();
    server.addFile(QStringLiteral("/a file.bin"), content);
    const QNetworkRequest file = requestFor(server, QStringLiteral("/a%20file.bin"));
    QNetworkAccessManager manager;

    QNetworkReply *head = manager.head(file);
    QVERIFY(waitUntilFinished(head));
    QCOMPARE(statusOf(head), 200);
    QCOMPARE(head->header(QNetworkRequest::ContentLengthHeader).toLongLong(), content.size());
    // A HEAD reply announces the length but carries no body. Body bytes sent by mistake would be
    // read as the start of the next reply on the same connection.
    QVERIFY(head->readAll().isEmpty());

    QNetworkReply *missing = manager.get(requestFor(server, QStringLiteral("/missing")));
    QVERIFY(waitUntilFinished(missing));
    QCOMPARE(statusOf(missing), 404);

    QNetworkReply *get = manager.get(file);
    QVERIFY(waitUntilFinished(get));
    QVERIFY(get->readAll() == content);

    // The same request now has to give 404, which shows that the file is looked up at each
    // request.
    server.removeFile(QStringLiteral("/a file.bin"));
    QNetworkReply *removed = manager.get(file);
    QVERIFY(waitUntilFinished(removed));
    QCOMPARE(statusOf(removed), 404);

    // A request is recorded whatever its method and answer: the file's path appears for the HEAD,
    // the successful GET and the GET after its removal, hence the count of 3 below.
    const QStringList expected { QStringLiteral("/a file.bin"), QStringLiteral("/missing"),
        QStringLiteral("/a file.bin"), QStringLiteral("/a file.bin") };
    QCOMPARE(server.requests(), expected);
    QCOMPARE(server.requestCount(QStringLiteral("/a file.bin")), 3);
}

void TestHttpsTestServer::throttledBodyTakesLonger()
{
    HttpsTestServer server;
    QVERIFY(server.listen());
    const QByteArray content = sampleBody().left(128 * 1024);
    server.addFile(QStringLiteral("/slow.bin"), content);
    // 128 KiB at 256 KiB per second take 500 ms. The rate applies to bodies started later, so it
    // is set before the request.
    server.setBytesPerSecond(256 * 1024);

    QNetworkAccessManager manager;
    QElapsedTimer timer;
    timer.start();
    QNetworkReply *reply = manager.get(requestFor(server, QStringLiteral("/slow.bin")));
    QVERIFY(waitUntilFinished(reply));

    // Half a second at that rate; timers may fire a little early.
    QVERIFY2(timer.elapsed() >= 400, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QVERIFY(reply->readAll() == content);
}

void TestHttpsTestServer::closeAllConnectionsEndsStalledReply()
{
    HttpsTestServer server;
    QVERIFY(server.listen());
    server.addFile(QStringLiteral("/file.bin"), sampleBody());
    server.setFault(QStringLiteral("/file.bin"), Fault::Stall);
    // Sender and receiver live on one thread, so the connections are closed directly inside the
    // signal, just after the headers were written.
    connect(&server, &HttpsTestServer::bodyStarted, &server, &HttpsTestServer::closeAllConnections);

    // No transfer timeout is set, so only the closed connection can end this reply; if it stayed
    // open, the wait below would fail.
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(requestFor(server, QStringLiteral("/file.bin")));
    QVERIFY(waitUntilFinished(reply));

    QCOMPARE(reply->error(), QNetworkReply::RemoteHostClosedError);
}

// first and length name the part of the file that must arrive. They are 0 in the 416 rows, where
// ranges() returns before using them.
void TestHttpsTestServer::ranges_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<IfRange>("ifRange");
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("length");

    const qint64 total = sampleBody().size();
    QTest::newRow("no range") << Fault::None << QByteArray() << IfRange::None << 200 << 0ll
                              << total;
    // Offsets 1000 to 614399 make 613400 bytes.
    QTest::newRow("from an offset") << Fault::None << QByteArray("bytes=1000-") << IfRange::None
                                    << 206 << 1000ll << total - 1000;
    // Both ends are included, so 1000-1999 is 1000 bytes, not 999.
    QTest::newRow("closed") << Fault::None << QByteArray("bytes=1000-1999") << IfRange::None << 206
                            << 1000ll << 1000ll;
    QTest::newRow("single byte") << Fault::None << QByteArray("bytes=0-0") << IfRange::None << 206
                                 << 0ll << 1ll;
    // A last position beyond the file is cut back to its end, which makes this the same reply as
    // "bytes=1000-".
    QTest::newRow("last past the end") << Fault::None << QByteArray("bytes=1000-99999999")
                                       << IfRange::None << 206 << 1000ll << total - 1000;
    // The last 300 bytes, from offset 614100 to 614399.
    QTest::newRow("suffix") << Fault::None << QByteArray("bytes=-300") << IfRange::None << 206
                            << total - 300 << 300ll;
    // The last valid offset is 614399, so a start at 614400 selects nothing and is refused rather
    // than answered with an empty body.
    QTest::newRow("starts at the end") << Fault::None << "bytes=" + QByteArray::number(total) + '-'
                                       << IfRange::None << 416 << 0ll << 0ll;
    // Well-formed, but it asks for the last 0 bytes, which no reply can satisfy; hence 416 and not
    // the 200 of a malformed header.
    QTest::newRow("empty suffix") << Fault::None << QByteArray("bytes=-0") << IfRange::None << 416
                                  << 0ll << 0ll;
    // This server does not send multipart replies: several ranges get the whole file.
    QTest::newRow("two ranges") << Fault::None << QByteArray("bytes=0-9,20-29") << IfRange::None
                                << 200 << 0ll << total;
    // This row and the next two hold headers that do not form a valid byte range. They count as
    // absent, so the answer is the whole file and not an error.
    QTest::newRow("malformed") << Fault::None << QByteArray("bytes=ten-") << IfRange::None << 200
                               << 0ll << total;
    QTest::newRow("other unit") << Fault::None << QByteArray("items=0-9") << IfRange::None << 200
                                << 0ll << total;
    QTest::newRow("reversed") << Fault::None << QByteArray("bytes=9-0") << IfRange::None << 200
                              << 0ll << total;
    QTest::newRow("server ignores ranges")
        << Fault::IgnoreRange << QByteArray("bytes=1000-") << IfRange::None << 200 << 0ll << total;
    QTest::newRow("server refuses ranges")
        << Fault::RefuseRange << QByteArray("bytes=1000-") << IfRange::None << 416 << 0ll << 0ll;
    QTest::newRow("server refuses ranges, none asked")
        << Fault::RefuseRange << QByteArray() << IfRange::None << 200 << 0ll << total;
    QTest::newRow("if-range, current tag") << Fault::None << QByteArray("bytes=1000-")
                                           << IfRange::CurrentTag << 206 << 1000ll << total - 1000;
    QTest::newRow("if-range, stale tag")
        << Fault::None << QByteArray("bytes=1000-") << IfRange::StaleTag << 200 << 0ll << total;
    // If-Range calls for a strong comparison, so a weak tag does not match even when its quoted
    // part is the current one.
    QTest::newRow("if-range, weak tag")
        << Fault::None << QByteArray("bytes=1000-") << IfRange::WeakTag << 200 << 0ll << total;
    QTest::newRow("if-range, current date")
        << Fault::None << QByteArray("bytes=1000-") << IfRange::CurrentDate << 206 << 1000ll
        << total - 1000;
    // One second off is enough to fail: the date has to match exactly, and the file is then sent
    // whole.
    QTest::newRow("if-range, earlier date")
        << Fault::None << QByteArray("bytes=1000-") << IfRange::EarlierDate << 200 << 0ll << total;
    // A matching tag does not bring the range back when the server ignores ranges.
    QTest::newRow("if-range, server ignores ranges")
        << Fault::IgnoreRange << QByteArray("bytes=1000-") << IfRange::CurrentTag << 200 << 0ll
        << total;
}

// The validators come from a HEAD request first, as a resuming client would have them.
void TestHttpsTestServer::ranges()
{
    QFETCH(Fault, fault);
    QFETCH(QByteArray, range);
    QFETCH(IfRange, ifRange);
    QFETCH(int, status);
    QFETCH(qint64, first);
    QFETCH(qint64, length);

    const QByteArray content = sampleBody();
    HttpsTestServer server;
    QVERIFY(server.listen());
    server.addFile(QStringLiteral("/file.bin"), content);
    server.setFault(QStringLiteral("/file.bin"), fault);
    QNetworkAccessManager manager;
    // This request has no Range, so even a server that refuses ranges answers it in full, with
    // both validators.
    QNetworkReply *head = manager.head(requestFor(server, QStringLiteral("/file.bin")));
    QVERIFY(waitUntilFinished(head));
    const QByteArray etag = head->rawHeader("ETag");
    const QByteArray lastModified = head->rawHeader("Last-Modified");
    // Checked before use, as the EarlierDate case calculates with the parsed date.
    QVERIFY(parseHttpDate(lastModified).isValid());

    QNetworkRequest request = requestFor(server, QStringLiteral("/file.bin"));
    if (!range.isEmpty())
        request.setRawHeader("Range", range);
    switch (ifRange) {
    case IfRange::None:
        break;
    case IfRange::CurrentTag:
        request.setRawHeader("If-Range", etag);
        break;
    case IfRange::StaleTag:
        // Correctly quoted, but 16 digits long where the server's own tags for files in memory
        // have 32, so it cannot match.
        request.setRawHeader("If-Range", "\"0123456789abcdef\"");
        break;
    case IfRange::WeakTag:
        request.setRawHeader("If-Range", "W/" + etag);
        break;
    case IfRange::CurrentDate:
        request.setRawHeader("If-Range", lastModified);
        break;
    case IfRange::EarlierDate:
        // HTTP dates have whole seconds, so this is the smallest step back that the header can
        // show.
        request.setRawHeader("If-Range", httpDate(parseHttpDate(lastModified).addSecs(-1)));
        break;
    }
    QNetworkReply *reply = manager.get(request);
    QVERIFY(waitUntilFinished(reply));

    QCOMPARE(statusOf(reply), status);
    // The HEAD request was recorded first, so the last record belongs to the GET.
    const HttpsTestServer::RequestRecord record = server.requestRecords().last();
    QCOMPARE(record.status, status);
    // Header names are looked up in lower case. A missing header gives an empty value, which
    // equals the empty range of the rows without one.
    QCOMPARE(record.headers.value("range"), range);
    const QByteArray total = QByteArray::number(content.size());
    if (status == 416) {
        QCOMPARE(reply->rawHeader("Content-Range"), "bytes */" + total);
        return;
    }
    QVERIFY(reply->readAll() == content.mid(first, length));
    QCOMPARE(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), length);
    QCOMPARE(record.bodyBytesSent, length);
    // For the closed range this is "bytes 1000-1999/614400". A 200 reply must not have the header
    // at all, and a missing one reads as empty.
    const QByteArray contentRange = status == 206 ? "bytes " + QByteArray::number(first) + '-'
            + QByteArray::number(first + length - 1) + '/' + total
                                                  : QByteArray();
    QCOMPARE(reply->rawHeader("Content-Range"), contentRange);
    // The GET must show the same validators as the HEAD, whether it is answered with a part or the
    // whole.
    QCOMPARE(reply->rawHeader("ETag"), etag);
    QCOMPARE(reply->rawHeader("Last-Modified"), lastModified);
    QCOMPARE(reply->rawHeader("Accept-Ranges"),
        fault == Fault::IgnoreRange ? QByteArray() : QByteArray("bytes"));
}

// The bytes on the wire, not a client's reading of them.
void TestHttpsTestServer::rangeReplyHeaderBytes()
{
    const QByteArray content = sampleBody();
    HttpsTestServer server;
    QVERIFY(server.listen());
    server.addFile(QStringLiteral("/file.bin"), content);

    RawClient client(server);
    QVERIFY(client.send(getRequest(QStringLiteral("/file.bin"), "Range: bytes=10-19\r\n")));
    // Splitting at the line feed leaves the carriage return on each line, which is why the
    // expected lines end in \r and a bare line feed would be noticed.
    const QList<QByteArray> lines = client.head().split('\n');
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.first(), QByteArray("HTTP/1.1 206 Partial Content\r"));
    QVERIFY(lines.contains("Content-Length: 10\r"));
    QVERIFY(
        lines.contains("Content-Range: bytes 10-19/" + QByteArray::number(content.size()) + '\r'));
    QVERIFY(lines.contains("Accept-Ranges: bytes\r"));
    QVERIFY(lines.contains("Connection: keep-alive\r"));
    const QString head = QString::fromLatin1(client.head());
    // The expression is not multiline, so (^|\r\n) ties the name to the start of a line. 32 hex
    // digits stand for 16 bytes.
    QVERIFY2(
        head.contains(QRegularExpression(QStringLiteral("(^|\r\n)ETag: \"[0-9a-f]{32}\"\r\n"))),
        qPrintable(head));
    QVERIFY2(head.contains(QRegularExpression(
                 QStringLiteral("(^|\r\n)Last-Modified: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} "
                                "\\d{2}:\\d{2}:\\d{2} GMT\r\n"))),
        qPrintable(head));
    // The head can be complete before the body has come, so the body needs a wait of its own.
    QVERIFY(client.waitForBodyBytes(10));
    QCOMPARE(client.bodyStart(), content.mid(10, 10));
}

void TestHttpsTestServer::validators()
{
    QTemporaryDir dir;
    const QString localFile = dir.filePath(QStringLiteral("disk.bin"));
    // Opening for writing empties the file, so each call replaces the whole content. The file is
    // closed on return, before the server looks at it.
    const auto writeDiskFile = [&localFile](const QByteArray &content) {
        QFile file(localFile);
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
    };
    QVERIFY(writeDiskFile("first"));
    HttpsTestServer server;
    QVERIFY(server.listen());
    server.addFile(QStringLiteral("/a"), "one content");
    server.addFile(QStringLiteral("/b"), "another content");
    server.addFileFromDisk(QStringLiteral("/disk"), localFile);
    QNetworkAccessManager manager;
    // Asks with HEAD, since the headers are enough, and returns the tag with the parsed date. A
    // timeout gives an empty tag, which fails the pattern checks below.
    const auto headersOf = [&](const QString &path) {
        QNetworkReply *reply = manager.head(requestFor(server, path));
        const bool finished = waitUntilFinished(reply);
        return std::make_pair(finished ? reply->rawHeader("ETag") : QByteArray(),
            parseHttpDate(reply->rawHeader("Last-Modified")));
    };

    // From memory: a strong tag of the content, stable, and different for other content.
    const auto [tagA, modifiedA] = headersOf(QStringLiteral("/a"));
    QVERIFY2(QRegularExpression(QStringLiteral("^\"[0-9a-f]{32}\"$")).match(tagA).hasMatch(), tagA);
    QCOMPARE(headersOf(QStringLiteral("/a")).first, tagA);
    QVERIFY(headersOf(QStringLiteral("/b")).first != tagA);
    QVERIFY(modifiedA.isValid());
    QVERIFY(modifiedA <= QDateTime::currentDateTimeUtc());
    // Adding equal content again must keep the tag: it depends on the content, not on when the
    // file was added.
    server.addFile(QStringLiteral("/a"), "one content");
    QCOMPARE(headersOf(QStringLiteral("/a")).first, tagA);

    // Changing the tag counts as changing the file: its date moves on too.
    server.setETag(QStringLiteral("/a"), "\"v2\"");
    const auto [tagA2, modifiedA2] = headersOf(QStringLiteral("/a"));
    QCOMPARE(tagA2, QByteArray("\"v2\""));
    // The header shows whole seconds, so the date has to move by at least one second even though
    // the tag changes within moments of the file being added.
    QVERIFY(modifiedA2 > modifiedA);

    // From disk: the file's own date, and a new tag once it is rewritten.
    const auto [diskTag, diskModified] = headersOf(QStringLiteral("/disk"));
    QVERIFY2(
        QRegularExpression(QStringLiteral("^\"[0-9a-f]+-[0-9a-f]+\"$")).match(diskTag).hasMatch(),
        diskTag);
    // The file system may keep fractions of a second that the header drops, so both sides are
    // compared in whole seconds.
    QCOMPARE(
        diskModified.toSecsSinceEpoch(), QFileInfo(localFile).lastModified().toSecsSinceEpoch());
    // The size goes from 5 to 14 bytes, so the tag changes even if both writes get the same
    // modification time.
    QVERIFY(writeDiskFile("second, longer"));
    QVERIFY(headersOf(QStringLiteral("/disk")).first != diskTag);
}

// coding is the Content-Encoding expected; empty means that the file must arrive uncompressed.
void TestHttpsTestServer::compression_data()
{
    QTest::addColumn<bool>("offered");
    QTest::addColumn<QByteArray>("acceptEncoding");
    QTest::addColumn<bool>("ranged");
    QTest::addColumn<QByteArray>("coding");

    QTest::newRow("gzip") << true << QByteArray("gzip") << false << QByteArray("gzip");
    QTest::newRow("deflate") << true << QByteArray("deflate") << false << QByteArray("deflate");
    QTest::newRow("gzip preferred")
        << true << QByteArray("deflate, gzip") << false << QByteArray("gzip");
    // A quality of 0 forbids a coding, so gzip must not be chosen although it is named and
    // otherwise preferred.
    QTest::newRow("gzip refused") << true << QByteArray("gzip;q=0, deflate") << false
                                  << QByteArray("deflate");
    QTest::newRow("identity") << true << QByteArray("identity") << false << QByteArray();
    QTest::newRow("unknown coding") << true << QByteArray("br") << false << QByteArray();
    QTest::newRow("not offered") << false << QByteArray("gzip, deflate") << false << QByteArray();
    // The range counts bytes of the plain file, so the reply must hold exactly those and not a
    // part of a compressed stream.
    QTest::newRow("range stays plain") << true << QByteArray("gzip") << true << QByteArray();
}

// The request names its codings itself, so the manager hands over the bytes as sent.
void TestHttpsTestServer::compression()
{
    QFETCH(bool, offered);
    QFETCH(QByteArray, acceptEncoding);
    QFETCH(bool, ranged);
    QFETCH(QByteArray, coding);

    // 21 characters repeated 30000 times make 630000 bytes, long enough for the range used here
    // and very easy to compress.
    const QByteArray content = QByteArray("all work and no play ").repeated(30000);
    HttpsTestServer server;
    QVERIFY(server.listen());
    server.addFile(QStringLiteral("/text"), content);
    server.setOfferCompression(QStringLiteral("/text"), offered);
    QNetworkRequest request = requestFor(server, QStringLiteral("/text"));
    request.setRawHeader("Accept-Encoding", acceptEncoding);
    if (ranged)
        request.setRawHeader("Range", rangeHeader(RangeFirst, RangeLength));
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(request);
    QVERIFY(waitUntilFinished(reply));

    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->rawHeader("Content-Encoding"), coding);
    const QByteArray received = reply->readAll();
    // Length and count refer to the bytes on the wire, so for a compressed reply both are the
    // compressed size.
    QCOMPARE(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), received.size());
    QCOMPARE(server.bodyBytesSent(QStringLiteral("/text")), received.size());
    const QByteArray etag = reply->rawHeader("ETag");
    if (coding.isEmpty()) {
        QVERIFY(received == (ranged ? content.mid(RangeFirst, RangeLength) : content));
        // A strong tag starts with the quote itself, a weak one with W/. Plain bytes keep the
        // strong tag that a later If-Range needs.
        QVERIFY(etag.startsWith('"'));
        return;
    }
    // The compressed body has to stay below 630000 / 100 = 6300 bytes, which rules out plain
    // content under a false label.
    QVERIFY2(received.size() < content.size() / 100, qPrintable(QString::number(received.size())));
    QVERIFY(inflated(received) == content);
    QVERIFY(etag.startsWith("W/\""));
    if (coding == "gzip") {
        // inflated() accepts both formats, so the gzip signature is checked apart; a zlib stream
        // cannot start with these bytes.
        QVERIFY(received.startsWith("\x1f\x8b"));
    } else {
        // qUncompress() takes exactly the zlib format behind a big-endian length.
        QByteArray prefixed(4, '\0');
        // 630000 is written as the bytes 00 09 9C F0.
        qToBigEndian<quint32>(quint32(content.size()), prefixed.data());
        QVERIFY(qUncompress(prefixed + received) == content);
    }
}

// 8 and 32 MiB lie on either side of the size at which Qt's check sets in. The last row shows that
// the limit concerns the decoding and not the size as such.
void TestHttpsTestServer::compressedZeros_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QByteArray>("acceptEncoding"); // empty: the manager's own, which it decodes
    QTest::addColumn<bool>("delivered");

    QTest::newRow("8 MiB, decoded") << 8ll * 1024 * 1024 << QByteArray() << true;
    QTest::newRow("32 MiB, refused") << 32ll * 1024 * 1024 << QByteArray() << false;
    QTest::newRow("32 MiB, identity") << 32ll * 1024 * 1024 << QByteArray("identity") << true;
}

// Qt's client refuses a body that inflates far beyond its compressed size once it is
// large, unless it asked for the plain one: an installer fetching a large file of
// zeros must ask so.
void TestHttpsTestServer::compressedZeros()
{
    QFETCH(qint64, size);
    QFETCH(QByteArray, acceptEncoding);
    QFETCH(bool, delivered);

    QTemporaryDir dir;
    QFile zeros(dir.filePath(QStringLiteral("zeros.bin")));
    QVERIFY(zeros.open(QIODevice::WriteOnly));
    // Growing an empty file this way fills it with zeros without a buffer of that size in memory.
    QVERIFY(zeros.resize(size));
    zeros.close();
    HttpsTestServer server;
    QVERIFY(server.listen());
    server.addFileFromDisk(QStringLiteral("/zeros.bin"), zeros.fileName());
    server.setOfferCompression(QStringLiteral("/zeros.bin"), true);
    QNetworkRequest request = requestFor(server, QStringLiteral("/zeros.bin"));
    // Setting the header at all, even to the same codings, would stop the manager from decoding
    // the reply, so it stays unset in the rows that need decoding.
    if (!acceptEncoding.isEmpty())
        request.setRawHeader("Accept-Encoding", acceptEncoding);
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(request);
    QVERIFY(waitUntilFinished(reply));

    const qint64 sent = server.bodyBytesSent(QStringLiteral("/zeros.bin"));
    if (acceptEncoding == "identity") {
        QVERIFY(reply->rawHeader("Content-Encoding").isEmpty());
        QCOMPARE(sent, size);
    } else {
        QVERIFY(server.requestRecords().last().headers.value("accept-encoding").contains("gzip"));
        // For 8 MiB this means fewer than 83886 bytes sent. It makes sure that the reply really
        // was compressed, without which a refusal below would prove nothing.
        QVERIFY2(sent > 0 && sent < size / 100, qPrintable(QString::number(sent)));
    }
    if (!delivered) {
        QVERIFY2(reply->error() != QNetworkReply::NoError, qPrintable(reply->errorString()));
        return;
    }
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QVERIFY(reply->readAll() == QByteArray(size, '\0'));
}

// Generated while sent and paced by the socket: the server's memory stays flat
// however much it sends, and it stops once the client leaves.
void TestHttpsTestServer::endlessBody()
{
    // Enough to show flat memory; a sanitized build, which cannot show it, streams less.
    constexpr qint64 Streamed = (ResidentSizeIsMeaningful ? 64 : 16) * 1024 * 1024;
    // A server that ignored the socket's pace would queue a large share of the streamed bytes; 4
    // MiB is a sixteenth of the 64 MiB of a normal build.
    constexpr qint64 AllowedQueue = 4 * 1024 * 1024;
    // The client runs in this process too, so its buffers and the TLS state of both ends are part
    // of the measured growth.
    constexpr qint64 AllowedGrowth = 24 * 1024 * 1024;
    constexpr qint64 AllowedInFlight = 32 * 1024 * 1024;
    HttpsTestServer server;
    QVERIFY(server.listen());
    server.setFault(QStringLiteral("/schema.json"), Fault::EndlessBody);

    // Measured before the client exists, so that the cost of its connection counts as growth. A
    // size that cannot be read gives -1 and fails the next line.
    const qint64 before = residentBytes();
    QVERIFY(before > 0);
    RawClient client(server);
    QVERIFY(client.send(getRequest(QStringLiteral("/schema.json"))));
    const QByteArray head = client.head();
    QVERIFY2(head.startsWith("HTTP/1.1 200 OK\r\n"), head);
    // Header names may be written in any case, hence toLower(). Without a length, the closing of
    // the connection is what marks the end of the body.
    QVERIFY2(!head.toLower().contains("content-length"), head);
    QVERIFY2(head.contains("\r\nConnection: close\r\n"), head);

    qint64 mostQueued = 0;
    QVERIFY(QTest::qWaitFor(
        [&] {
            // Sampled each time the condition is polled, so this is the largest queue seen at
            // those moments and not a guaranteed peak.
            mostQueued = qMax(mostQueued, serverQueuedBytes(server));
            return client.bodyBytes() >= Streamed;
        },
        ReplyTimeoutMs));
    const qint64 growth = residentBytes() - before;
    qInfo("%lld MiB of endless body streamed; at most %lld KiB queued by the server, resident "
          "memory grew by %lld KiB",
        client.bodyBytes() / (1024 * 1024), mostQueued / 1024, growth / 1024);
    QVERIFY2(mostQueued < AllowedQueue, qPrintable(QString::number(mostQueued)));
    if (ResidentSizeIsMeaningful)
        QVERIFY2(growth < AllowedGrowth, qPrintable(QString::number(growth)));
    QVERIFY(!client.bodyStart().isEmpty());

    client.abort();
    // The server learns of the abort through the event loop. Once its connection objects are gone
    // nothing more is sent, so the count read next is final.
    QTRY_VERIFY_WITH_TIMEOUT(
        server.findChildren<HttpsTestConnection *>().isEmpty(), ReplyTimeoutMs);
    // What went out, not what was promised: at most the socket buffers more than arrived.
    const qint64 sent = server.bodyBytesSent(QStringLiteral("/schema.json"));
    // What arrived must have been sent, so sent cannot be smaller; the surplus is what was still
    // in socket buffers when the client left.
    QVERIFY2(sent >= client.bodyBytes() && sent <= client.bodyBytes() + AllowedInFlight,
        qPrintable(QStringLiteral("%1 sent, %2 arrived").arg(sent).arg(client.bodyBytes())));
    QCOMPARE(server.requestRecords().first().status, 200);
}

void TestHttpsTestServer::slowDrip_data()
{
    QTest::addColumn<int>("intervalMs"); // 0: the default
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("expectedIntervalMs");

    QTest::newRow("default interval") << 0 << QByteArray("ab") << 1000;
    QTest::newRow("short interval") << 100 << QByteArray("abcdef") << 100;
}

// A client that waits gets it all, never faster than a byte an interval.
void TestHttpsTestServer::slowDrip()
{
    QFETCH(int, intervalMs);
    QFETCH(QByteArray, body);
    QFETCH(int, expectedIntervalMs);

    HttpsTestServer server;
    QVERIFY(server.listen());
    server.addFile(QStringLiteral("/drip"), body);
    server.setFault(QStringLiteral("/drip"), Fault::SlowDrip);
    // 0 leaves the setter uncalled, so that row tests the server's own default of 1000 ms.
    if (intervalMs > 0)
        server.setDripInterval(intervalMs);

    QNetworkAccessManager manager;
    QElapsedTimer timer;
    timer.start();
    QNetworkReply *reply = manager.get(requestFor(server, QStringLiteral("/drip")));
    QList<std::pair<qint64, qint64>> progress; // elapsed ms, bytes received
    connect(reply, &QNetworkReply::downloadProgress, this, [&](qint64 received) {
        progress.append({ timer.elapsed(), received });
    });
    QVERIFY(waitUntilFinished(reply));

    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), body.size());
    QCOMPARE(reply->readAll(), body);
    // Timers may fire a little early.
    const double earliestTick = expectedIntervalMs * 0.9;
    // Two bytes at 1000 ms need at least 2 * 900 = 1800 ms, six at 100 ms at least 540. The full
    // count is right because the first byte waits for an interval as well.
    QVERIFY2(timer.elapsed() >= body.size() * earliestTick,
        qPrintable(QString::number(timer.elapsed())));
    // Catches bytes that come in bursts although the total time is right. At a 100 ms interval,
    // 270 ms allow 270 / 90 + 1 = 4 bytes; the 1 leaves room for a tick on the border.
    for (const auto &[elapsed, received] : progress)
        QVERIFY2(received <= elapsed / earliestTick + 1,
            qPrintable(QStringLiteral("%1 bytes after %2 ms").arg(received).arg(elapsed)));
}

void TestHttpsTestServer::requestRecords()
{
    const QByteArray content = sampleBody();
    HttpsTestServer server;
    QVERIFY(server.listen());
    server.addFile(QStringLiteral("/a"), content);
    server.addFile(QStringLiteral("/cut"), content);
    server.setFault(QStringLiteral("/cut"), Fault::CloseMidBody);
    QNetworkAccessManager manager;
    QNetworkRequest ranged = requestFor(server, QStringLiteral("/a"));
    ranged.setRawHeader("Range", "bytes=0-99");
    // One after the other, so the records come in this order.
    QVERIFY(waitUntilFinished(manager.get(requestFor(server, QStringLiteral("/a")))));
    QVERIFY(waitUntilFinished(manager.head(requestFor(server, QStringLiteral("/a")))));
    QVERIFY(waitUntilFinished(manager.get(ranged)));
    QVERIFY(waitUntilFinished(manager.get(requestFor(server, QStringLiteral("/missing")))));
    QVERIFY(waitUntilFinished(manager.get(requestFor(server, QStringLiteral("/cut")))));

    const QList<HttpsTestServer::RequestRecord> records = server.requestRecords();
    QCOMPARE(records.size(), 5);
    // The error text counts as body too: 14 bytes with its line feed.
    const qint64 notFoundText = QByteArray("404 Not Found\n").size();
    const QList<std::tuple<QString, QByteArray, int, qint64>> expected {
        { QStringLiteral("/a"), "GET", 200, content.size() },
        { QStringLiteral("/a"), "HEAD", 200, 0 },
        { QStringLiteral("/a"), "GET", 206, 100 },
        { QStringLiteral("/missing"), "GET", 404, notFoundText },
        { QStringLiteral("/cut"), "GET", 200, content.size() / 2 },
    };
    for (qsizetype i = 0; i < records.size(); ++i) {
        const HttpsTestServer::RequestRecord &record = records.at(i);
        // Comparing tuples checks path, method, status and sent bytes at once. The HEAD has 0
        // bytes despite its announced length, and the cut reply has the 307200 that went out.
        QCOMPARE(std::make_tuple(record.path, record.method, record.status, record.bodyBytesSent),
            expected.at(i));
        // The port is part of the Host header because it is not the standard HTTPS port.
        QCOMPARE(record.headers.value("host"), "127.0.0.1:" + QByteArray::number(server.port()));
    }
    QCOMPARE(records.at(2).headers.value("range"), QByteArray("bytes=0-99"));
    // The sum over the three requests for this path: 614400 for the GET, 0 for the HEAD and 100
    // for the range.
    QCOMPARE(server.bodyBytesSent(QStringLiteral("/a")), content.size() + 100);
    QCOMPARE(server.requestCount(QStringLiteral("/a")), 3);
}

void TestHttpsTestServer::cleanupTestCase()
{
    // The managers are local to the tests, so they are gone by now and only their threads may
    // still be ending.
    QVERIFY(waitForNetworkThreadsToEnd());
}

// Runs with a QCoreApplication, which gives the event loop that the sockets need but asks for no
// display.
QTEST_GUILESS_MAIN(TestHttpsTestServer)
#include "tst_httpstestserver.moc"
