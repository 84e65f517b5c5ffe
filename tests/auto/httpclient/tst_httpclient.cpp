/*
 * Drives HttpClient against a local TLS server that sends exact bytes, stalls or drops
 * connections, and checks body, error and the number of connections used. init() gives each test a
 * new server and client, so the server's counts start at zero. Most tests start a request, attach
 * signal spies and then call readToEnd(), which turns the event loop until the reply finishes. The
 * connection counts matter as much as the bodies, as they show whether a connection was reused or
 * given up. The proxy setting is shared by the whole process, so cleanup() takes it back.
 */
#include "connectproxy.h"
#include "deadlistener.h"
#include "httpstestserver.h"
#include "networkthreads.h"
#include "updater/net/httpclient.h"
#include "updater/net/httpresponseparser.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <memory>

class tst_HttpClient : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void replyFraming_data();
    void replyFraming();
    void brokenReplies_data();
    void brokenReplies();
    void connectionsAreKeptAndRenewed();
    void deadKeptAliveConnectionsGiveWayToANewOne();
    void deadAddressIsPassedOver();
    void redirects_data();
    void redirects();
    void untrustedServerIsRefused();
    void abortEndsTheReplyOnce();
    void readerThatLagsHoldsTheConnectionBack();
    void throughAProxy_data();
    void throughAProxy();
    void redirectToAnotherHostAsksForItsProxy();
    void headerValuesCannotEndTheLine();

private:
    // Waits for the reply to finish, reading as it comes; returns the body.
    static QByteArray readToEnd(QNetworkReply *reply);
    QNetworkReply *get(const QString &path);
    // Every request goes to proxy, but for loopback, which is never proxied.
    static void useProxy(const ConnectProxy &proxy, const QString &credentials = QString(),
        QNetworkProxy::ProxyType type = QNetworkProxy::HttpProxy);

    std::unique_ptr<HttpsTestServer> server;
    std::unique_ptr<QNetworkAccessManager> manager;
    // Set anew by init() for each test and not deleted by this class; it is built on the manager,
    // which cleanup() destroys.
    HttpClient *client = nullptr;
};

void tst_HttpClient::initTestCase()
{
    HttpsTestServer::trustTestCa();
}

void tst_HttpClient::init()
{
    server = std::make_unique<HttpsTestServer>();
    QVERIFY(server->listen());
    manager = std::make_unique<QNetworkAccessManager>();
    client = new HttpClient(manager.get());
}

// Client and manager end before the server they talk to. The proxy is reset here so that a failed
// check in a proxy test cannot leave it set for the next one.
void tst_HttpClient::cleanup()
{
    QNetworkProxy::setApplicationProxy(QNetworkProxy());
    manager.reset();
    server.reset();
}

// By now cleanup() has destroyed the last client, so network threads that are still running count
// as a failure.
void tst_HttpClient::cleanupTestCase()
{
    QVERIFY(waitForNetworkThreadsToEnd());
}

// The base URL is read at each call, so a test may replace the server and go on using this.
QNetworkReply *tst_HttpClient::get(const QString &path)
{
    return client->get(QNetworkRequest(QUrl(server->baseUrl() + path)));
}

// "player:secret" is split at its first colon into user and password; later colons stay in the
// password. Empty credentials give an empty user and password.
void tst_HttpClient::useProxy(
    const ConnectProxy &proxy, const QString &credentials, QNetworkProxy::ProxyType type)
{
    const QUrl url(proxy.url());
    QNetworkProxy::setApplicationProxy(QNetworkProxy(type, url.host(), quint16(url.port()),
        credentials.section(':', 0, 0), credentials.section(':', 1)));
}

// Reading as data arrives keeps a reply with a small read buffer moving; waiting for the end alone
// would stall once the buffer is full. After 20 s without an end it returns what it has, and the
// caller's check of body or isFinished() fails.
QByteArray tst_HttpClient::readToEnd(QNetworkReply *reply)
{
    QByteArray body;
    const auto take = [&] { body += reply->readAll(); };
    QObject::connect(reply, &QIODevice::readyRead, reply, take);
    // Takes what arrived before the signal was connected.
    take();
    // A reply that has already finished does not signal again, and waiting for it would last the
    // full 20 s.
    if (!reply->isFinished())
        QSignalSpy(reply, &QNetworkReply::finished).wait(20000);
    // Picks up bytes that came with the end of the reply.
    take();
    return body;
}

// Well-formed replies, usual and odd, with the body they must give. "keeps" tells whether the
// connection is still fit for another request: that needs a known end of the reply and nothing
// doubtful in it.
void tst_HttpClient::replyFraming_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("keeps"); // the connection serves the next request

    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    const QByteArray chunked = ok + "Transfer-Encoding: chunked\r\n";
    QTest::newRow("length") << ok + "Content-Length: 5\r\n\r\nhello" << QByteArray("hello") << true;
    QTest::newRow("empty") << ok + "Content-Length: 0\r\n\r\n" << QByteArray() << true;
    // Size 5 gives "hello"; size A is hexadecimal for the 10 bytes of ", world!!!". The extension
    // after the semicolon and the trailer after the 0 chunk must not show up in the body.
    QTest::newRow("chunked, with extension and trailer")
        << chunked + "\r\n5;name=x\r\nhello\r\nA\r\n, world!!!\r\n0\r\nX-Trailer: 1\r\n\r\n"
        << QByteArray("hello, world!!!") << true;
    // The interim head has no body and is not the answer; the status the caller sees must be the
    // 200 that follows.
    QTest::newRow("interim reply first")
        << "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nok" << QByteArray("ok")
        << true;
    QTest::newRow("folded case and spacing of headers")
        << ok + "content-length:   3  \r\n\r\nabc" << QByteArray("abc") << true;
    // With neither a length nor chunks, the close of the connection is the end of the body, so
    // nothing can be kept.
    QTest::newRow("until the connection closes")
        << QByteArray("HTTP/1.0 200 OK\r\n\r\nto the end") << QByteArray("to the end") << false;
    QTest::newRow("bare line feeds")
        << QByteArray("HTTP/1.1 200 OK\nContent-Length: 5\n\nhello") << QByteArray("hello") << true;
    // Legal, if unusual (RFC 9112).
    QTest::newRow("folded header lines")
        << ok + "X-Note: one\r\n\ttwo\r\nContent-Length:\r\n 5\r\n\r\nhello" << QByteArray("hello")
        << true;
    QTest::newRow("the same length twice")
        << ok + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello" << QByteArray("hello")
        << true;
    QTest::newRow("a length listed twice in one field")
        << ok + "Content-Length: 5, 5\r\n\r\nhello" << QByteArray("hello") << true;
    // More digits than a 64-bit number can have, though the value is 5. A check for overflow has
    // to look at the value and not at the number of digits.
    QTest::newRow("a length with many leading zeros")
        << ok + "Content-Length: 00000000000000000000005\r\n\r\nhello" << QByteArray("hello")
        << true;
    QTest::newRow("a chunk size with many leading zeros")
        << chunked + "\r\n00000000000000000000005\r\nhello\r\n0\r\n\r\n"
        << QByteArray("hello") << true;
    // The chunks decide, so the body is "hello" and not its first 3 bytes. The two headers
    // contradict each other, and the connection is not used again.
    QTest::newRow("chunks and a stale length")
        << chunked + "Content-Length: 3\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
        << QByteArray("hello") << false;
    // Sits exactly on the limit, so the final reply must still be accepted.
    QTest::newRow("as many interim replies as allowed")
        << QByteArray("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n")
                .repeated(HttpResponseParser::maxInterimReplies)
            + ok + "Content-Length: 2\r\n\r\nok"
        << QByteArray("ok") << true;
    QByteArray manyFields;
    // One less than the limit, because the Content-Length added below is the last field allowed.
    // Distinct names keep the fields from being merged.
    for (int i = 0; i < HttpResponseParser::maxFields - 1; ++i)
        manyFields += "X-Field-" + QByteArray::number(i) + ": " + QByteArray(230, 'v') + "\r\n";
    QTest::newRow("63 KB of distinct fields")
        << ok + manyFields + "Content-Length: 5\r\n\r\nhello" << QByteArray("hello") << true;
    // Hostile: what follows a reply is no reply.
    QTest::newRow("bytes after the reply")
        << ok + "Content-Length: 5\r\n\r\nhello" + ok + "Content-Length: 4\r\n\r\nevil"
        << QByteArray("hello") << false;
}

// Fetches the reply and then a second file, as a framing mistake may show up only in what the
// connection delivers next.
void tst_HttpClient::replyFraming()
{
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, body);
    QFETCH(bool, keeps);
    // True for a reply that gives neither a length nor chunks: the server has to close, or the
    // client would wait for more. In the other rows the connection is left open, so the client
    // must find the end of the body itself.
    const bool closes = !reply.toLower().contains("length") && !reply.contains("chunked");
    server->setRawReply(
        "/file", reply, closes ? ReplyPlan::Ending::Close : ReplyPlan::Ending::Complete);
    server->addFile("/next", "next");
    QNetworkReply *got = get("/file");
    QCOMPARE(readToEnd(got), body);
    QCOMPARE(got->error(), QNetworkReply::NoError);
    QCOMPARE(got->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    // A connection read wrongly would hand the next request what is left of this one.
    QCOMPARE(readToEnd(get("/next")), QByteArray("next"));
    // The server counts connections accepted: 1 means "/next" went over the first one, 2 that the
    // client gave it up.
    QCOMPARE(server->connectionCount(), keeps ? 1 : 2);
}

// Replies that must fail, with the error each maps to: ProtocolFailure for bytes that break the
// rules or a limit, RemoteHostClosedError for a reply that ends too early, and the usual errors
// for the statuses 404 and 500.
void tst_HttpClient::brokenReplies_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QNetworkReply::NetworkError>("error");

    // About 70 KiB in one field, more than a head may take. The head does end properly, so it is
    // its size that has to be refused.
    const QByteArray longHeader = "X-Long: " + QByteArray(70 * 1024, 'a') + "\r\n";
    QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH\r\n\r\n")
                              << QNetworkReply::ProtocolFailure;
    QTest::newRow("headers without end") << QByteArray("HTTP/1.1 200 OK\r\n" + longHeader + "\r\nx")
                                         << QNetworkReply::ProtocolFailure;
    QTest::newRow("length not a number")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello")
        << QNetworkReply::ProtocolFailure;
    QTest::newRow("negative length")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhello")
        << QNetworkReply::ProtocolFailure;
    QTest::newRow("chunk size not hex") << QByteArray(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n")
                                        << QNetworkReply::ProtocolFailure;
    // A valid hexadecimal number that does not fit a signed 64-bit size. It must be refused and
    // not wrap round to a small or negative one.
    QTest::newRow("chunk size too large") << QByteArray(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "fffffffffffffffff\r\nhello") << QNetworkReply::ProtocolFailure;
    // Only 5 of the 10 bytes come before the close. A short body must not pass for a complete one.
    QTest::newRow("body cut short")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello")
        << QNetworkReply::RemoteHostClosedError;
    QTest::newRow("chunks cut short")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")
        << QNetworkReply::RemoteHostClosedError;
    // Hostile, and answered with one error, soon.
    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    const QByteArray chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    // After the 5 bytes of "hello" a line end is due, but "XYZ" comes.
    QTest::newRow("chunk data longer than its size") << chunked + "5\r\nhelloXYZ\r\n0\r\n\r\n"
                                                     << QNetworkReply::ProtocolFailure;
    // Cut at 8 KiB, the rest would read as a line of its own.
    QTest::newRow("status line over 8 KiB")
        << "HTTP/1.1 200 " + QByteArray(8180, 'a') + "X-Rest: 1\r\nContent-Length: 5\r\n\r\nhello"
        << QNetworkReply::ProtocolFailure;
    // "5;" and the filler make 8193 bytes. Were the line cut there, "hello" would look like the
    // data of the chunk.
    QTest::newRow("chunk line over 8 KiB") << chunked + "5;" + QByteArray(8191, 'e')
            + "hello\r\n0\r\n\r\n" << QNetworkReply::ProtocolFailure;
    QTest::newRow("endless interim replies")
        << QByteArray("HTTP/1.1 102 Processing\r\n\r\n").repeated(1000) + ok
            + "Content-Length: 5\r\n\r\nhello"
        << QNetworkReply::ProtocolFailure;
    QTest::newRow("endless trailers")
        << chunked + "5\r\nhello\r\n0\r\n" + QByteArray("X-Trailer: 1\r\n").repeated(10000) + "\r\n"
        << QNetworkReply::ProtocolFailure;
    // Each line stays below 8 KiB, at about 8006 bytes, but nine such heads come to some 72 KB.
    // The cap has to count the heads together and not start afresh with each one.
    QTest::newRow("heads over their cap together")
        << ("HTTP/1.1 103 Early Hints\r\nLink: " + QByteArray(8000, 'l') + "\r\n\r\n").repeated(9)
            + ok + "Content-Length: 5\r\n\r\nhello"
        << QNetworkReply::ProtocolFailure;
    QByteArray tooManyFields;
    // Runs to maxFields inclusive, so with Content-Length the head has two fields more than
    // allowed.
    for (int i = 0; i <= HttpResponseParser::maxFields; ++i)
        tooManyFields += "X-" + QByteArray::number(i) + ": 1\r\n";
    QTest::newRow("more fields than allowed")
        << ok + tooManyFields + "Content-Length: 5\r\n\r\nhello" << QNetworkReply::ProtocolFailure;
    // The same length twice is accepted in replyFraming(); two different ones leave the end of the
    // body open to doubt and are refused.
    QTest::newRow("lengths that differ")
        << ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello"
        << QNetworkReply::ProtocolFailure;
    // The client does not undo gzip, so handing on the chunks' content would give the caller
    // compressed bytes as the body.
    QTest::newRow("a coding besides chunked")
        << ok + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
        << QNetworkReply::ProtocolFailure;
    // A 1xx status, but not an interim one: no HTTP reply follows it, so it cannot be skipped like
    // 100 or 103.
    QTest::newRow("a switch of protocols")
        << QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n")
        << QNetworkReply::ProtocolFailure;
    QTest::newRow("a folded line with no field before it")
        << ok + " folded\r\nContent-Length: 5\r\n\r\nhello" << QNetworkReply::ProtocolFailure;
    QTest::newRow("not found") << QByteArray(
        "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnone")
                               << QNetworkReply::ContentNotFoundError;
    QTest::newRow("server error") << QByteArray("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n")
                                  << QNetworkReply::InternalServerError;
}

void tst_HttpClient::brokenReplies()
{
    QFETCH(QByteArray, reply);
    QFETCH(QNetworkReply::NetworkError, error);
    // The server closes after the last byte, so a client that waited for more would also end. The
    // row's exact error tells the two apart.
    server->setRawReply("/file", reply, ReplyPlan::Ending::Close);
    QNetworkReply *got = get("/file");
    // The spies are attached after get() has returned, so a failure has to be signalled later,
    // from the event loop, to be counted.
    QSignalSpy errors(got, &QNetworkReply::errorOccurred);
    QSignalSpy finished(got, &QNetworkReply::finished);
    readToEnd(got);
    QVERIFY(got->isFinished());
    QCOMPARE(got->error(), error);
    // One error and one end, even where the close of the connection follows a reply that had
    // already failed.
    QCOMPARE(errors.size(), 1);
    QCOMPARE(finished.size(), 1);
}

// Follows the connection count through reuse, renewal and the limit per host.
void tst_HttpClient::connectionsAreKeptAndRenewed()
{
    server->addFile("/a", "first");
    server->addFile("/b", "second");
    // A caller connects after get() returns and still hears that a
    // connection starts; a reply on a kept connection starts none.
    QNetworkReply *first = get("/a");
    QSignalSpy firstConnects(first, &QNetworkReply::socketStartedConnecting);
    QCOMPARE(readToEnd(first), QByteArray("first"));
    QNetworkReply *second = get("/b");
    QSignalSpy secondConnects(second, &QNetworkReply::socketStartedConnecting);
    QCOMPARE(readToEnd(second), QByteArray("second"));
    // The second request went over the first connection, which its spy confirms by hearing no
    // start of a connection.
    QCOMPARE(server->connectionCount(), 1);
    QCOMPARE(firstConnects.count(), 1);
    QCOMPARE(secondConnects.count(), 0);

    // The server drops the idle connection: the next request goes out on a new one.
    server->closeAllConnections();
    QNetworkReply *again = get("/a");
    QCOMPARE(readToEnd(again), QByteArray("first"));
    QCOMPARE(again->error(), QNetworkReply::NoError);
    // One connection from before the drop and one after it; the caller sees no error from the lost
    // one.
    QCOMPARE(server->connectionCount(), 2);

    // More at once than a host gets connections share 64 of them, and each
    // gets its own body.
    QList<QNetworkReply *> replies;
    // All 80 are started before any is read, so they compete for connections. The two contents
    // alternate, so a body handed to the wrong reply is noticed.
    for (int i = 0; i < 80; ++i)
        replies.append(get(i % 2 ? "/a" : "/b"));
    for (int i = 0; i < 80; ++i)
        QCOMPARE(readToEnd(replies[i]), QByteArray(i % 2 ? "first" : "second"));
    // 2 connections were opened earlier in this test and at most 64 are added, so at least 16 of
    // the 80 requests have to share.
    QVERIFY2(server->connectionCount() <= 2 + 64,
        qPrintable(QString::number(server->connectionCount())));
}

// A kept connection may be dead without the client knowing. The request must then be sent again on
// a new connection, with no error shown to the caller.
void tst_HttpClient::deadKeptAliveConnectionsGiveWayToANewOne()
{
    server->addFile("/a", "first");
    // Six at once open six connections, all kept alive afterwards.
    QList<QNetworkReply *> replies;
    // Started together, so none of them can wait for another's connection to become free.
    for (int i = 0; i < 6; ++i)
        replies.append(get("/a"));
    for (QNetworkReply *reply : replies)
        QCOMPARE(readToEnd(reply), QByteArray("first"));
    QCOMPARE(server->connectionCount(), 6);

    // The server has dropped every one of them meanwhile, without a word.
    server->dropConnectionsAfter(1);
    QNetworkReply *got = get("/a");
    QCOMPARE(readToEnd(got), QByteArray("first"));
    QCOMPARE(got->error(), QNetworkReply::NoError);
    // Six from before and a single new one: the client may not open one for each dead connection.
    QCOMPARE(server->connectionCount(), 7);
}

void tst_HttpClient::deadAddressIsPassedOver()
{
    // The name's IPv6 address, listed first, takes no connection; its IPv4 one serves.
    HttpsTestServer named(HttpsTestServer::Certificate::NamedHost);
    QVERIFY(named.listen());
    named.addFile("/a", "first");
    // Holds the same port on the IPv6 loopback address, so the two addresses of the name differ
    // just in whether they answer.
    DeadListener dead;
    QVERIFY(dead.listen(QHostAddress::LocalHostIPv6, named.port()));
    // Replaces the system's name lookup, as the name exists only within the test. Another name
    // would get an empty result.
    client->setNameLookup(
        [](const QString &host, QObject *context, std::function<void(const QHostInfo &)> done) {
            QHostInfo info;
            if (host == "updates.talvix.test")
                info.setAddresses({ QHostAddress::LocalHostIPv6, QHostAddress::LocalHost });
            // Queued, so the answer comes after the lookup call has returned, as with a real
            // lookup. done is copied because it runs after this function has ended, and the call
            // is dropped if context is destroyed first.
            QMetaObject::invokeMethod(
                context, [done, info] { done(info); }, Qt::QueuedConnection);
        });
    QElapsedTimer clock;
    clock.start();
    QNetworkReply *got = client->get(
        QNetworkRequest(QUrl(QString("https://updates.talvix.test:%1/a").arg(named.port()))));
    QCOMPARE(readToEnd(got), QByteArray("first"));
    qInfo("served after %lld ms", clock.elapsed());
    // Shows that the second address is tried soon, and not after the first has run into a connect
    // timeout.
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
}

void tst_HttpClient::redirects_data()
{
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<QNetworkReply::NetworkError>("error");

    QTest::newRow("relative") << QByteArray("/target") << QNetworkReply::NoError;
    // Nothing needs to listen there: the client must refuse the step from https to http before
    // connecting.
    QTest::newRow("to plain http")
        << QByteArray("http://127.0.0.1:1/target") << QNetworkReply::InsecureRedirectError;
    // Each answer leads back to the same path, so only the client's own limit on redirects ends
    // the request.
    QTest::newRow("to itself, endlessly")
        << QByteArray("/moved") << QNetworkReply::TooManyRedirectsError;
}

void tst_HttpClient::redirects()
{
    QFETCH(QByteArray, location);
    QFETCH(QNetworkReply::NetworkError, error);
    server->setRawReply(
        "/moved", "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
    server->addFile("/target", "arrived");
    QNetworkReply *got = get("/moved");
    const QByteArray body = readToEnd(got);
    QCOMPARE(got->error(), error);
    if (error == QNetworkReply::NoError) {
        QCOMPARE(body, QByteArray("arrived"));
        // After a redirect the reply reports the address it ended at, not the one asked for.
        QCOMPARE(got->url(), QUrl(server->baseUrl() + "/target"));
    } else {
        // A refused redirect must not have reached the target on the way to its error.
        QCOMPARE(server->requestCount("/target"), 0);
    }
}

// Besides the error, the server must have seen no request: nothing of it may be sent before the
// certificate is accepted.
void tst_HttpClient::untrustedServerIsRefused()
{
    // Replaces the server from init(). get() then builds its URL from the new one.
    server = std::make_unique<HttpsTestServer>(HttpsTestServer::Certificate::Untrusted);
    QVERIFY(server->listen());
    server->addFile("/a", "secret");
    QSignalSpy sslErrors(client, &HttpClient::sslErrors);
    QNetworkReply *got = get("/a");
    QVERIFY(readToEnd(got).isEmpty());
    QCOMPARE(got->error(), QNetworkReply::SslHandshakeFailedError);
    QCOMPARE(sslErrors.size(), 1);
    QCOMPARE(server->requests(), QStringList());
}

void tst_HttpClient::abortEndsTheReplyOnce()
{
    // Half of it comes in one piece, then nothing: the connection looks idle.
    server->addFile("/stalls", QByteArray(64, 'x'));
    server->setFault("/stalls", HttpsTestServer::Fault::Stall);
    QNetworkReply *got = get("/stalls");
    QSignalSpy finished(got, &QNetworkReply::finished);
    // Waits until the first half is there, so the abort hits a reply in the middle of its body.
    QVERIFY(QTest::qWaitFor([&] { return got->bytesAvailable() > 0; }, 20000));
    QCOMPARE(got->readAll(), QByteArray(32, 'x'));
    got->abort();
    // The second call must do nothing. The checks follow without a turn of the event loop, so the
    // error and the finished signal have to come from within abort().
    got->abort();
    QCOMPARE(got->error(), QNetworkReply::OperationCanceledError);
    QCOMPARE(finished.size(), 1);
    // The connection it had is not handed to the next request.
    server->addFile("/a", "first");
    QCOMPARE(readToEnd(get("/a")), QByteArray("first"));
    // 32 bytes of the first body were still due on the old connection, and the next request would
    // have read them as its own reply.
    QCOMPARE(server->connectionCount(), 2);
}

// The read buffer has to slow the server down through the connection itself; otherwise a reader
// that lags would have the whole 64 MiB pile up in memory.
void tst_HttpClient::readerThatLagsHoldsTheConnectionBack()
{
    constexpr qint64 cap = 1 << 20;
    QByteArray large(64 << 20, Qt::Uninitialized);
    // The first term repeats after 256 bytes and the second grows by one every 4096: byte 0 is 0,
    // byte 256 is 0 again and byte 4096 is 1. Blocks that are lost or swapped therefore show in
    // the comparison.
    for (int i = 0; i < large.size(); ++i)
        large[i] = char(i * 7 + (i >> 12));
    server->addFile("/large", large);
    QNetworkReply *got = get("/large");
    got->setReadBufferSize(cap);
    // Far more than it was asked for, and nothing is read for a while: what
    // waits stays near the read buffer, however much the server could send.
    QVERIFY(QTest::qWaitFor([&] { return got->bytesAvailable() >= cap; }, 20000));
    // Watches for 1.5 s with nobody reading. The limit of 16 MiB leaves room for what is on its
    // way beyond the 1 MiB buffer, yet is far below the full 64 MiB.
    QVERIFY(!QTest::qWaitFor([&] { return got->bytesAvailable() > 16 * cap; }, 1500));
    QVERIFY(!got->isFinished());
    // Reading must set the transfer going again, with no byte lost at the pause.
    QCOMPARE(readToEnd(got), large);
    QCOMPARE(got->error(), QNetworkReply::NoError);
}

// Each row names the kind of proxy, the host asked for and the certificate behind it. An empty
// "required" means the proxy asks for no credentials.
void tst_HttpClient::throughAProxy_data()
{
    QTest::addColumn<QNetworkProxy::ProxyType>("type");
    QTest::addColumn<QString>("host");
    QTest::addColumn<HttpsTestServer::Certificate>("certificate");
    QTest::addColumn<QString>("required"); // credentials the proxy asks for
    QTest::addColumn<QString>("given");
    QTest::addColumn<bool>("endlessHead");
    QTest::addColumn<QNetworkReply::NetworkError>("error");

    // Names only the proxy knows: loopback addresses are never proxied.
    const QString named = "updates.talvix.test";
    const QString unknown = "elsewhere.talvix.test";
    const auto http = QNetworkProxy::HttpProxy;
    const auto socks = QNetworkProxy::Socks5Proxy;
    const auto trusted = HttpsTestServer::Certificate::NamedHost;
    const auto untrusted = HttpsTestServer::Certificate::UntrustedNamedHost;
    const QString none;
    const auto fine = QNetworkReply::NoError;
    QTest::newRow("tunnel") << http << named << trusted << none << none << false << fine;
    QTest::newRow("credentials asked and given") << http << named << trusted << "player:secret"
                                                 << "player:secret" << false << fine;
    QTest::newRow("credentials asked, none given")
        << http << named << trusted << "player:secret" << none << false
        << QNetworkReply::ProxyAuthenticationRequiredError;
    QTest::newRow("host the proxy cannot reach")
        << http << unknown << trusted << none << none << false
        << QNetworkReply::ProxyConnectionRefusedError;
    QTest::newRow("endless answer to CONNECT")
        << http << named << trusted << none << none << true << QNetworkReply::UnknownProxyError;
    // The tunnel changes nothing of the trust in the host.
    QTest::newRow("untrusted host behind the proxy")
        << http << named << untrusted << none << none << false
        << QNetworkReply::SslHandshakeFailedError;
    // The proxy does reach this host, and the certificate comes from the trusted CA, but it was
    // issued for another name.
    QTest::newRow("certificate of another name behind the proxy")
        << http << "other.talvix.test" << trusted << none << none << false
        << QNetworkReply::SslHandshakeFailedError;
    QTest::newRow("SOCKS5") << socks << named << trusted << none << none << false << fine;
    QTest::newRow("SOCKS5, host the proxy cannot reach")
        << socks << unknown << trusted << none << none << false << QNetworkReply::HostNotFoundError;
    QTest::newRow("SOCKS5, untrusted host behind the proxy")
        << socks << named << untrusted << none << none << false
        << QNetworkReply::SslHandshakeFailedError;
}

void tst_HttpClient::throughAProxy()
{
    QFETCH(QNetworkProxy::ProxyType, type);
    QFETCH(QString, host);
    QFETCH(HttpsTestServer::Certificate, certificate);
    QFETCH(QString, required);
    QFETCH(QString, given);
    QFETCH(bool, endlessHead);
    QFETCH(QNetworkReply::NetworkError, error);

    HttpsTestServer behind(certificate);
    QVERIFY(behind.listen());
    behind.addFile("/a", "first");
    ConnectProxy proxy;
    QVERIFY(proxy.listen());
    // Both names lead to the same server, on whatever port it got. "elsewhere.talvix.test" is left
    // out, which makes it the host the proxy cannot reach.
    for (const QString name : { "updates.talvix.test", "other.talvix.test" })
        proxy.mapTarget(name + ":443", behind.port());
    proxy.setEndlessHead(endlessHead);
    if (!required.isEmpty())
        proxy.requireCredentials(
            required.section(':', 0, 0).toUtf8(), required.section(':', 1).toUtf8());
    useProxy(proxy, given, type);

    QNetworkReply *got = client->get(QNetworkRequest(QUrl("https://" + host + "/a")));
    QSignalSpy errors(got, &QNetworkReply::errorOccurred);
    const QByteArray body = readToEnd(got);
    QVERIFY(got->isFinished());
    QCOMPARE(got->error(), error);
    // A failure in the proxy or in the handshake behind it is reported once, and success not at
    // all.
    QCOMPARE(errors.size(), error == QNetworkReply::NoError ? 0 : 1);
    QCOMPARE(body, error == QNetworkReply::NoError ? QByteArray("first") : QByteArray());
    // Holds in the failing rows too: the proxy is asked once, by name and not by an address the
    // client looked up itself, and a failure is not retried.
    QCOMPARE(proxy.connects(), QStringList { host + ":443" });
    // Unless the tunnel and the certificate are both in order, the host behind must not see a
    // request.
    QCOMPARE(
        behind.requests(), error == QNetworkReply::NoError ? QStringList { "/a" } : QStringList());
}

// The proxy has to be chosen again for the new host after a redirect, not carried over from the
// first request.
void tst_HttpClient::redirectToAnotherHostAsksForItsProxy()
{
    // The first host is reached straight, the one it sends the client on to
    // only through the proxy.
    HttpsTestServer named(HttpsTestServer::Certificate::NamedHost);
    QVERIFY(named.listen());
    named.addFile("/target", "arrived");
    ConnectProxy proxy;
    QVERIFY(proxy.listen());
    proxy.mapTarget("updates.talvix.test:443", named.port());
    useProxy(proxy);
    server->setRawReply("/moved",
        "HTTP/1.1 302 Found\r\nLocation: https://updates.talvix.test/target\r\n"
        "Content-Length: 0\r\n\r\n");

    QNetworkReply *got = get("/moved");
    QCOMPARE(readToEnd(got), QByteArray("arrived"));
    QCOMPARE(got->error(), QNetworkReply::NoError);
    QCOMPARE(server->requests(), QStringList { "/moved" });
    // The loopback host is missing from this list, so the first request did go straight.
    QCOMPARE(proxy.connects(), QStringList { "updates.talvix.test:443" });
}

// A value with a line break would add a header of its own to the request. Such a header is left
// out whole, while the request and its other headers go through.
void tst_HttpClient::headerValuesCannotEndTheLine()
{
    server->addFile("/a", "first");
    QNetworkRequest request(QUrl(server->baseUrl() + "/a"));
    request.setRawHeader("If-Range", "\"v\"\r\nX-Injected: 1");
    request.setRawHeader("X-Plain", "kept");
    QCOMPARE(readToEnd(client->get(request)), QByteArray("first"));
    const HttpRequest seen = server->requestRecords().constLast();
    // The server's record is looked up by lower-case names, whatever case the request was given.
    QCOMPARE(seen.headers.value("x-plain"), QByteArray("kept"));
    QVERIFY(!seen.headers.contains("x-injected"));
    // The part before the line break must not be sent either, as a shortened value could mean
    // something else.
    QVERIFY(!seen.headers.contains("if-range"));
}

// Runs with an event loop but no display; the moc output follows because the class is declared in
// this source file.
QTEST_GUILESS_MAIN(tst_HttpClient)
#include "tst_httpclient.moc"
