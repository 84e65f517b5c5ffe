#include "connectproxy.h"
#include "httpstestserver.h"
#include "networkthreads.h"
#include "updater/net/httpclient.h"
#include "updater/net/httpreply.h"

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
    void redirects_data();
    void redirects();
    void untrustedServerIsRefused();
    void abortEndsTheReplyOnce();
    void readerThatLagsHoldsTheConnectionBack();
    void requestsThroughAProxyGoThroughTheManager();
    void headerValuesCannotEndTheLine();

private:
    // Waits for the reply to finish, reading as it comes; returns the body.
    static QByteArray readToEnd(QNetworkReply *reply);
    QNetworkReply *get(const QString &path);

    std::unique_ptr<HttpsTestServer> server;
    std::unique_ptr<QNetworkAccessManager> manager;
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

void tst_HttpClient::cleanup()
{
    manager.reset();
    server.reset();
}

void tst_HttpClient::cleanupTestCase()
{
    QVERIFY(waitForNetworkThreadsToEnd());
}

QNetworkReply *tst_HttpClient::get(const QString &path)
{
    return client->get(QNetworkRequest(QUrl(server->baseUrl() + path)));
}

QByteArray tst_HttpClient::readToEnd(QNetworkReply *reply)
{
    QByteArray body;
    const auto take = [&] { body += reply->readAll(); };
    QObject::connect(reply, &QIODevice::readyRead, reply, take);
    take();
    if (!reply->isFinished())
        QSignalSpy(reply, &QNetworkReply::finished).wait(20000);
    take();
    return body;
}

void tst_HttpClient::replyFraming_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
                            << QByteArray("hello");
    QTest::newRow("empty") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                           << QByteArray();
    QTest::newRow("chunked, with extension and trailer")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "5;name=x\r\nhello\r\nA\r\n, world!!!\r\n0\r\nX-Trailer: 1\r\n\r\n")
        << QByteArray("hello, world!!!");
    QTest::newRow("interim reply first")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        << QByteArray("ok");
    QTest::newRow("folded case and spacing of headers")
        << QByteArray("HTTP/1.1 200 OK\r\ncontent-length:   3  \r\n\r\nabc") << QByteArray("abc");
    QTest::newRow("until the connection closes")
        << QByteArray("HTTP/1.0 200 OK\r\n\r\nto the end") << QByteArray("to the end");
}

void tst_HttpClient::replyFraming()
{
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, body);
    const bool closes = !reply.contains("Length") && !reply.contains("chunked");
    server->setRawReply(
        "/file", reply, closes ? ReplyPlan::Ending::Close : ReplyPlan::Ending::Complete);
    QNetworkReply *got = get("/file");
    QCOMPARE(readToEnd(got), body);
    QCOMPARE(got->error(), QNetworkReply::NoError);
    QCOMPARE(got->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
}

void tst_HttpClient::brokenReplies_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QNetworkReply::NetworkError>("error");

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
    QTest::newRow("chunk size too large") << QByteArray(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "fffffffffffffffff\r\nhello") << QNetworkReply::ProtocolFailure;
    QTest::newRow("body cut short")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello")
        << QNetworkReply::RemoteHostClosedError;
    QTest::newRow("chunks cut short")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")
        << QNetworkReply::RemoteHostClosedError;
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
    server->setRawReply("/file", reply, ReplyPlan::Ending::Close);
    QNetworkReply *got = get("/file");
    QSignalSpy errors(got, &QNetworkReply::errorOccurred);
    QSignalSpy finished(got, &QNetworkReply::finished);
    readToEnd(got);
    QVERIFY(got->isFinished());
    QCOMPARE(got->error(), error);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(finished.size(), 1);
}

void tst_HttpClient::connectionsAreKeptAndRenewed()
{
    server->addFile("/a", "first");
    server->addFile("/b", "second");
    QCOMPARE(readToEnd(get("/a")), QByteArray("first"));
    QCOMPARE(readToEnd(get("/b")), QByteArray("second"));
    QCOMPARE(server->connectionCount(), 1);

    // The server drops the idle connection: the next request goes out on a new one.
    server->closeAllConnections();
    QNetworkReply *again = get("/a");
    QCOMPARE(readToEnd(again), QByteArray("first"));
    QCOMPARE(again->error(), QNetworkReply::NoError);
    QCOMPARE(server->connectionCount(), 2);

    // Several at once share at most a few connections, and each gets its own body.
    QList<QNetworkReply *> replies;
    for (int i = 0; i < 20; ++i)
        replies.append(get(i % 2 ? "/a" : "/b"));
    for (int i = 0; i < 20; ++i)
        QCOMPARE(readToEnd(replies[i]), QByteArray(i % 2 ? "first" : "second"));
    QVERIFY(server->connectionCount() <= 2 + 6);
}

void tst_HttpClient::redirects_data()
{
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<QNetworkReply::NetworkError>("error");

    QTest::newRow("relative") << QByteArray("/target") << QNetworkReply::NoError;
    QTest::newRow("to plain http")
        << QByteArray("http://127.0.0.1:1/target") << QNetworkReply::InsecureRedirectError;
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
        QCOMPARE(got->url(), QUrl(server->baseUrl() + "/target"));
    } else {
        QCOMPARE(server->requestCount("/target"), 0);
    }
}

void tst_HttpClient::untrustedServerIsRefused()
{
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
    QVERIFY(QTest::qWaitFor([&] { return got->bytesAvailable() > 0; }, 20000));
    QCOMPARE(got->readAll(), QByteArray(32, 'x'));
    got->abort();
    got->abort();
    QCOMPARE(got->error(), QNetworkReply::OperationCanceledError);
    QCOMPARE(finished.size(), 1);
    // The connection it had is not handed to the next request.
    server->addFile("/a", "first");
    QCOMPARE(readToEnd(get("/a")), QByteArray("first"));
    QCOMPARE(server->connectionCount(), 2);
}

void tst_HttpClient::readerThatLagsHoldsTheConnectionBack()
{
    constexpr qint64 cap = 1 << 20;
    QByteArray large(64 << 20, Qt::Uninitialized);
    for (int i = 0; i < large.size(); ++i)
        large[i] = char(i * 7 + (i >> 12));
    server->addFile("/large", large);
    QNetworkReply *got = get("/large");
    got->setReadBufferSize(cap);
    // Far more than it was asked for, and nothing is read for a while: what
    // waits stays near the read buffer, however much the server could send.
    QVERIFY(QTest::qWaitFor([&] { return got->bytesAvailable() >= cap; }, 20000));
    QVERIFY(!QTest::qWaitFor([&] { return got->bytesAvailable() > 16 * cap; }, 1500));
    QVERIFY(!got->isFinished());
    QCOMPARE(readToEnd(got), large);
    QCOMPARE(got->error(), QNetworkReply::NoError);
}

void tst_HttpClient::requestsThroughAProxyGoThroughTheManager()
{
    // A name only the proxy knows: loopback addresses are never proxied.
    const QString target = "updates.talvix.test:443";
    HttpsTestServer named(HttpsTestServer::Certificate::NamedHost);
    QVERIFY(named.listen());
    named.addFile("/a", "first");
    ConnectProxy proxy;
    QVERIFY(proxy.listen());
    proxy.mapTarget(target, named.port());
    const QUrl proxyUrl(proxy.url());
    const auto noProxy = qScopeGuard([] { QNetworkProxy::setApplicationProxy(QNetworkProxy()); });
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, proxyUrl.host(), quint16(proxyUrl.port())));
    QNetworkReply *got = client->get(QNetworkRequest(QUrl("https://" + target + "/a")));
    QVERIFY(!qobject_cast<HttpReply *>(got));
    QCOMPARE(readToEnd(got), QByteArray("first"));
    QCOMPARE(proxy.connects(), QStringList { target });
}

void tst_HttpClient::headerValuesCannotEndTheLine()
{
    server->addFile("/a", "first");
    QNetworkRequest request(QUrl(server->baseUrl() + "/a"));
    request.setRawHeader("If-Range", "\"v\"\r\nX-Injected: 1");
    request.setRawHeader("X-Plain", "kept");
    QCOMPARE(readToEnd(client->get(request)), QByteArray("first"));
    const HttpRequest seen = server->requestRecords().constLast();
    QCOMPARE(seen.headers.value("x-plain"), QByteArray("kept"));
    QVERIFY(!seen.headers.contains("x-injected"));
    QVERIFY(!seen.headers.contains("if-range"));
}

QTEST_GUILESS_MAIN(tst_HttpClient)
#include "tst_httpclient.moc"
