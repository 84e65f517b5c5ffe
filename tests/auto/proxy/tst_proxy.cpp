#include "connectproxy.h"
#include "httpstestserver.h"
#include "installerprocess.h"
#include "isolatedprofile.h"
#include "releasefixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

// Players whose only way out is their network's proxy: the real program,
// told of a forwarding proxy the way the system tells it (https_proxy on
// Linux), reaches a server whose name only that proxy knows, still checks the
// server's certificate through the tunnel, and never proxies loopback.
class tst_Proxy : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void updatesThroughProxy();
    void untrustedServerBehindProxyIsRefused();
    void loopbackIsNotProxied();

private:
    void publish(HttpsTestServer &server, const QString &baseUrl);
    std::unique_ptr<InstallerProcess> startInstaller(const QString &program);
    void runCompleteUpdate(const QString &program, const HttpsTestServer &server);
    QStringList publishedRequests() const;
    QString clientLog() const;
    QString dataDirectory() const;
    static QByteArray readFile(const QString &path);

    std::unique_ptr<IsolatedProfile> profile;
    std::unique_ptr<ConnectProxy> proxy;
    QMap<QString, QByteArray> published; // path below the data directory -> content
};

namespace {

const char proxiedTarget[] = "updates.talvix.test:443";
const char proxiedSchemaUrl[] = "https://updates.talvix.test/schema.json";
const char proxiedBaseUrl[] = "https://updates.talvix.test/release";

} // namespace

void tst_Proxy::init()
{
    profile = std::make_unique<IsolatedProfile>();
    QVERIFY(profile->isValid());
    proxy = std::make_unique<ConnectProxy>();
    QVERIFY(proxy->listen());
    published.clear();
}

void tst_Proxy::cleanup()
{
    proxy.reset();
    profile.reset();
}

QByteArray tst_Proxy::readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString tst_Proxy::clientLog() const
{
    return profile->path() + "/client.log";
}

QString tst_Proxy::dataDirectory() const
{
    return profile->dataHome() + "/Talvix";
}

// One version folder: the client and a data file in a subfolder.
void tst_Proxy::publish(HttpsTestServer &server, const QString &baseUrl)
{
    const ReleaseFixture release
        = ReleaseFixture(1.21)
              .add("/talvix-1.0.0/Talvix.exe", readFile(TALVIX_TESTCLIENT_PATH))
              .add("/talvix-1.0.0/data/content.pak", "content of 1.0.0")
              .setBaseUrl(baseUrl);
    release.publishOn(server);
    published = release.files();
}

QStringList tst_Proxy::publishedRequests() const
{
    QStringList requests { "/schema.json" };
    for (const QString &path : published.keys())
        requests << "/release" + path;
    requests.sort();
    return requests;
}

// The proxy is set for the child alone, as a player's system would set it.
std::unique_ptr<InstallerProcess> tst_Proxy::startInstaller(const QString &program)
{
    auto installer = std::make_unique<InstallerProcess>(program, *profile);
    installer->setEnvironmentVariable("https_proxy", proxy->url());
    installer->setEnvironmentVariable("no_proxy", "");
    installer->setEnvironmentVariable("TALVIX_TESTCLIENT_LOG", clientLog());
    if (!installer->start({ "--hide" }))
        return nullptr;
    return installer;
}

// The program installs everything published and starts the client.
void tst_Proxy::runCompleteUpdate(const QString &program, const HttpsTestServer &server)
{
    const std::unique_ptr<InstallerProcess> installer = startInstaller(program);
    QVERIFY(installer);
    QVERIFY2(installer->waitForExit(60000), installer->log().constData());
    QVERIFY2(installer->exitedWith(0), installer->log().constData());

    QStringList requests = server.requests();
    requests.sort();
    QCOMPARE(requests, publishedRequests());
    for (auto it = published.cbegin(); it != published.cend(); ++it)
        QCOMPARE(readFile(dataDirectory() + it.key()), it.value());
    // The client, started detached, writes into the profile; it must be done first.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(clientLog()), 30000);
}

void tst_Proxy::updatesThroughProxy()
{
    // The server listens on a port the program is never told; the name in its
    // schema URL does not resolve. Only the proxy's mapping leads there.
    HttpsTestServer server(HttpsTestServer::Certificate::NamedHost);
    QVERIFY(server.listen());
    proxy->mapTarget(proxiedTarget, server.port());
    publish(server, proxiedBaseUrl);
    profile->setSchemaUrl(proxiedSchemaUrl);

    runCompleteUpdate(TALVIX_INSTALLER_PATH, server);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!proxy->connects().isEmpty());
    for (const QString &target : proxy->connects())
        QCOMPARE(target, QString(proxiedTarget));
}

void tst_Proxy::untrustedServerBehindProxyIsRefused()
{
    // The right name, but a CA the program does not trust.
    HttpsTestServer server(HttpsTestServer::Certificate::UntrustedNamedHost);
    QVERIFY(server.listen());
    proxy->mapTarget(proxiedTarget, server.port());
    publish(server, proxiedBaseUrl);
    profile->setSchemaUrl(proxiedSchemaUrl);

    const std::unique_ptr<InstallerProcess> installer = startInstaller(TALVIX_INSTALLER_PATH);
    QVERIFY(installer);
    // A second tunnel is the retry after the first attempt failed.
    QTRY_VERIFY_WITH_TIMEOUT(proxy->connects().size() >= 2, 30000);
    QVERIFY2(installer->isRunning(), installer->log().constData());
    QCOMPARE(server.requests(), QStringList());
    QVERIFY(!QFileInfo::exists(dataDirectory() + "/talvix-1.0.0"));
}

void tst_Proxy::loopbackIsNotProxied()
{
    HttpsTestServer server;
    QVERIFY(server.listen());
    profile->setSchemaUrl(server.baseUrl() + "/schema.json");
    // Were loopback proxied, the proxy would record it and still deliver.
    proxy->mapTarget(QString("127.0.0.1:%1").arg(server.port()), server.port());
    publish(server, server.baseUrl() + "/release");

    runCompleteUpdate(TALVIX_INSTALLER_PATH, server);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(proxy->connects(), QStringList());
}

QTEST_GUILESS_MAIN(tst_Proxy)
#include "tst_proxy.moc"
