#include "httpstestserver.h"
#include "networkthreads.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using Certificate = HttpsTestServer::Certificate;
using Fault = HttpsTestServer::Fault;

namespace {

enum class Body { Same, Flipped, CutShort, Unchecked };

constexpr int ReplyTimeoutMs = 20000;

// Several chunks long, so streaming and back-pressure take part.
QByteArray sampleBody()
{
    QByteArray body(600 * 1024, Qt::Uninitialized);
    QRandomGenerator generator(42);
    for (char &byte : body)
        byte = char(generator.bounded(256));
    return body;
}

QByteArray flipped(QByteArray bytes)
{
    for (char &byte : bytes)
        byte = char(~byte);
    return bytes;
}

int statusOf(const QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

QNetworkRequest requestFor(const HttpsTestServer &server, const QString &path)
{
    return QNetworkRequest(QUrl(server.baseUrl() + path));
}

bool waitUntilFinished(QNetworkReply *reply)
{
    return QTest::qWaitFor([reply] { return reply->isFinished(); }, ReplyTimeoutMs);
}

} // namespace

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
    void cleanupTestCase();
};

void TestHttpsTestServer::initTestCase()
{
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

void TestHttpsTestServer::fetch_data()
{
    QTest::addColumn<bool>("fromDisk");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("status");
    QTest::addColumn<QNetworkReply::NetworkError>("error");
    QTest::addColumn<Body>("body");
    QTest::addColumn<int>("bodyStarts");

    QTest::newRow("memory") << false << Fault::None << 200 << QNetworkReply::NoError << Body::Same
                            << 1;
    QTest::newRow("disk") << true << Fault::None << 200 << QNetworkReply::NoError << Body::Same
                          << 1;
    QTest::newRow("404") << false << Fault::NotFound404 << 404
                         << QNetworkReply::ContentNotFoundError << Body::Unchecked << 0;
    QTest::newRow("500") << false << Fault::ServerError500 << 500
                         << QNetworkReply::InternalServerError << Body::Unchecked << 0;
    QTest::newRow("close mid body") << true << Fault::CloseMidBody << 200
                                    << QNetworkReply::RemoteHostClosedError << Body::CutShort << 1;
    // The manager's transfer timeout ends the reply.
    QTest::newRow("stall") << true << Fault::Stall << 200 << QNetworkReply::OperationCanceledError
                           << Body::CutShort << 1;
    QTest::newRow("wrong body") << true << Fault::WrongBody << 200 << QNetworkReply::NoError
                                << Body::Flipped << 1;
}

void TestHttpsTestServer::fetch()
{
    QFETCH(bool, fromDisk);
    QFETCH(Fault, fault);
    QFETCH(int, status);
    QFETCH(QNetworkReply::NetworkError, error);
    QFETCH(Body, body);
    QFETCH(int, bodyStarts);

    const QByteArray content = sampleBody();
    QTemporaryDir dir;
    HttpsTestServer server;
    QVERIFY(server.listen());
    if (fromDisk) {
        QFile file(dir.filePath(QStringLiteral("file.bin")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
        server.addFileFromDisk(QStringLiteral("/file.bin"), file.fileName());
    } else {
        server.addFile(QStringLiteral("/file.bin"), content);
    }
    server.setFault(QStringLiteral("/file.bin"), fault);
    QSignalSpy started(&server, &HttpsTestServer::bodyStarted);

    QNetworkAccessManager manager;
    // Only a stalled reply may end by timeout; a slow machine must not end the others.
    if (fault == Fault::Stall)
        manager.setTransferTimeout(1000);
    QNetworkReply *reply = manager.get(requestFor(server, QStringLiteral("/file.bin")));
    qint64 arrived = 0;
    connect(reply, &QNetworkReply::downloadProgress, this,
        [&arrived](qint64 bytesReceived) { arrived = bytesReceived; });
    QVERIFY(waitUntilFinished(reply));

    QCOMPARE(statusOf(reply), status);
    QCOMPARE(reply->error(), error);
    QCOMPARE(started.count(), bodyStarts);
    switch (body) {
    case Body::Same:
        QVERIFY(reply->readAll() == content);
        break;
    case Body::Flipped:
        QVERIFY(reply->readAll() == flipped(content));
        break;
    case Body::CutShort:
        QVERIFY2(arrived > 0 && arrived < content.size(), qPrintable(QString::number(arrived)));
        break;
    case Body::Unchecked:
        break;
    }
}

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
        QVERIFY2(seen.contains(sslError), qPrintable(QString::number(seen.size())));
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
    QVERIFY(head->readAll().isEmpty());

    QNetworkReply *missing = manager.get(requestFor(server, QStringLiteral("/missing")));
    QVERIFY(waitUntilFinished(missing));
    QCOMPARE(statusOf(missing), 404);

    QNetworkReply *get = manager.get(file);
    QVERIFY(waitUntilFinished(get));
    QVERIFY(get->readAll() == content);

    server.removeFile(QStringLiteral("/a file.bin"));
    QNetworkReply *removed = manager.get(file);
    QVERIFY(waitUntilFinished(removed));
    QCOMPARE(statusOf(removed), 404);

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
    connect(&server, &HttpsTestServer::bodyStarted, &server, &HttpsTestServer::closeAllConnections);

    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(requestFor(server, QStringLiteral("/file.bin")));
    QVERIFY(waitUntilFinished(reply));

    QCOMPARE(reply->error(), QNetworkReply::RemoteHostClosedError);
}

void TestHttpsTestServer::cleanupTestCase()
{
    QVERIFY(waitForNetworkThreadsToEnd());
}

QTEST_GUILESS_MAIN(TestHttpsTestServer)
#include "tst_httpstestserver.moc"
