/*
 * Runs the updater against a local HTTPS server and checks which release schemas it accepts. Each
 * data row gets its own profile and server, publishes a schema, calls synchronize, then waits for
 * a completion, a status text or the update timer before it looks at files and request counts. The
 * two key pairs are made once, before the tests, and are just read afterwards. The last test calls
 * the Ed25519 functions directly, without a server.
 */
#include "common/fixedtexts.h"
#include "common/owntexts.h"
#include "httpstestserver.h"
#include "isolatedprofile.h"
#include "messagecapture.h"
#include "releasefixture.h"
#include "updater/release/ed25519.h"
#include "updater/updater.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

// A schema counts only with a valid signature of the studio's key: whoever
// controls the server cannot get anything installed without it.
class tst_Signing : public QObject {
    Q_OBJECT

public:
    // What the server offers as /schema.json.sig, or what happens to the schema once it is signed.
    enum class Signature { Good, Missing, OfOtherBytes, SchemaChangedAfter, OtherKey, Malformed };
    Q_ENUM(Signature)

private slots:
    void initTestCase();
    void signedSchema_data();
    void signedSchema();
    void olderSignedReleaseRefused_data();
    void olderSignedReleaseRefused();
    void undatedSchemaRefused_data();
    void undatedSchemaRefused();
    void keyRoundTrip();

private:
    Ed25519::KeyPair studioKey;
    Ed25519::KeyPair otherKey;
};

// Qt Test runs this before the other tests and skips them if it fails. Two equal keys would make
// the "signed with another key" row meaningless, hence the last check.
void tst_Signing::initTestCase()
{
    HttpsTestServer::trustTestCa();
    studioKey = Ed25519::generate();
    otherKey = Ed25519::generate();
    QCOMPARE(studioKey.publicKey.size(), 32);
    QVERIFY(studioKey.publicKey != otherKey.publicKey);
}

void tst_Signing::signedSchema_data()
{
    QTest::addColumn<bool>("keyBuiltIn");
    QTest::addColumn<Signature>("signature");
    QTest::addColumn<bool>("installs");

    QTest::newRow("good signature") << true << Signature::Good << true;
    QTest::newRow("no signature file") << true << Signature::Missing << false;
    QTest::newRow("signature of other bytes") << true << Signature::OfOtherBytes << false;
    QTest::newRow("schema changed after signing") << true << Signature::SchemaChangedAfter << false;
    QTest::newRow("signed with another key") << true << Signature::OtherKey << false;
    QTest::newRow("malformed signature file") << true << Signature::Malformed << false;
    // An empty key turns the demand for a signature off, so the same missing file that is refused
    // above does no harm here.
    QTest::newRow("no key built in: unsigned schema installs")
        << false << Signature::Missing << true;
}

void tst_Signing::signedSchema()
{
    QFETCH(bool, keyBuiltIn);
    QFETCH(Signature, signature);
    QFETCH(bool, installs);

    // A fresh profile for each row keeps a release installed by an earlier row from deciding this
    // one. It must be applied before any standard path is looked up.
    IsolatedProfile profile;
    profile.applyToCurrentProcess();
    HttpsTestServer server;
    QVERIFY(server.listen());
    const QByteArray client = "#!/bin/sh\necho the studio's client\n";
    // The schema names the key that signed it, as the publisher writes it.
    const QByteArray namedKey
        = signature == Signature::OtherKey ? otherKey.publicKey : studioKey.publicKey;
    // The expiry lies well ahead, so a refusal here can be put down to the signature and not to
    // the date.
    const ReleaseFixture release
        = ReleaseFixture(1)
              .add("/talvix-1.0.0/Talvix.exe", client)
              .setExpires(QDateTime::currentDateTimeUtc().addDays(30))
              .setMember("SigningKey", QString::fromLatin1(namedKey.toBase64()));
    // Puts up the files alone. The schema and its signature are added by hand below, because some
    // rows have to alter one of them first.
    release.publishFilesOn(server);
    QByteArray schema = release.schema(server.baseUrl());
    QByteArray sig = Ed25519::sign(schema, studioKey.privateKeyPem);
    switch (signature) {
    case Signature::Good:
    case Signature::Missing:
        break;
    case Signature::OfOtherBytes:
        sig = Ed25519::sign("some other document", studioKey.privateKeyPem);
        break;
    case Signature::SchemaChangedAfter:
        // Turns the first "1.0.0" into "2.0.0". The length stays the same, but the signature made
        // above now belongs to other bytes.
        schema[schema.indexOf("1.0.0")] = '2';
        break;
    case Signature::OtherKey:
        sig = Ed25519::sign(schema, otherKey.privateKeyPem);
        break;
    case Signature::Malformed:
        // An asterisk is not in the base64 alphabet. This text is served as it stands, while real
        // signatures are encoded below.
        sig = "not*base64*at*all";
        break;
    }
    server.addFile("/schema.json", schema);
    if (signature != Signature::Missing)
        server.addFile(
            "/schema.json.sig", signature == Signature::Malformed ? sig : sig.toBase64() + "\n");

    // Has to exist before the updater runs, or its log lines would be missed. debugLines is a
    // reference, so it also shows lines captured later.
    const MessageCapture messages;
    const QStringList &debugLines = messages.captured;
    QStringList statuses;
    bool completed = false;
    Updater updater;
    connect(&updater, &Updater::synchronizeUpdatesProgress, this,
        [&](const QString &status) { statuses << status; });
    connect(&updater, &Updater::synchronizeUpdatesCompleted, this, [&] { completed = true; });
    updater.setSchemaUrl(server.baseUrl() + "/schema.json");
    updater.setType(2);
    updater.setSigningKey(keyBuiltIn ? studioKey.publicKey : QByteArray());
    updater.synchronize(false);

    const QString dataDirectory = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (installs) {
        QTRY_VERIFY(completed);
        QFile installed(dataDirectory + "/talvix-1.0.0/Talvix.exe");
        QVERIFY(installed.open(QIODevice::ReadOnly));
        QCOMPARE(installed.readAll(), client);
        return;
    }
    // Not the connection's fault, and said so.
    QTRY_VERIFY(statuses.contains(own::status::releaseNotSigned));
    QVERIFY(!statuses.contains(fixed::status::connectionIssue));
    // Waiting for the timer lets the refused run come to its end, so that the checks below for
    // things that must not have happened are not made too early.
    QTRY_VERIFY(updater.findChild<QTimer *>("updateTimer")->isActive());
    // The log tells a studio's wrong key from a signature of another schema.
    const QString trusted = Ed25519::fingerprint(studioKey.publicKey);
    // Log lines that name the studio key's fingerprint. Exactly one is expected when a well-formed
    // signature was refused, which is what makes told.first() valid below; the missing and
    // malformed rows may have none.
    const QStringList told = debugLines.filter(trusted);
    QVERIFY2(told.size() == 1 || signature == Signature::Missing
            || signature == Signature::Malformed,
        qPrintable(debugLines.join('\n')));
    // With a wrong key the line names both fingerprints: the one built in and the one the schema
    // claims.
    if (signature == Signature::OtherKey)
        QVERIFY(told.first().contains(Ed25519::fingerprint(otherKey.publicKey)));
    // Here the schema names the studio's key, so the other fingerprint must not appear and the
    // line has to speak of a mismatch.
    if (signature == Signature::OfOtherBytes || signature == Signature::SchemaChangedAfter)
        QVERIFY(!told.first().contains(Ed25519::fingerprint(otherKey.publicKey))
            && told.first().contains("does not match"));
    // The signature was asked for, and the schema read no further.
    QVERIFY(server.requestCount("/schema.json.sig") >= 1);
    // Nothing was read from the schema: no folder, no download, no completion.
    QVERIFY(!completed);
    QCOMPARE(statuses.count(fixed::status::checking), 1); // only the one before the request
    QVERIFY(!QFileInfo::exists(dataDirectory + "/talvix-1.0.0"));
    QCOMPARE(server.requestCount("/release/talvix-1.0.0/Talvix.exe"), 0);
}

void tst_Signing::olderSignedReleaseRefused_data()
{
    QTest::addColumn<bool>("alreadyInstalled"); // release 2's files were there before it
    QTest::addColumn<double>("version"); // of the schema served afterwards
    QTest::addColumn<int>("publishedDaysEarlier"); // -1: it names no publication time

    QTest::newRow("release 1 after release 2 fetched its files") << false << 1.0 << 1;
    QTest::newRow("release 1 after release 2 needed no download") << true << 1.0 << 1;
    QTest::newRow("release 2 replayed, published earlier") << false << 2.0 << 1;
    // A higher version number does not make up for an earlier publication time.
    QTest::newRow("release 3 published earlier") << false << 3.0 << 1;
    QTest::newRow("release 2 replayed without a publication time") << false << 2.0 << -1;
}

void tst_Signing::olderSignedReleaseRefused()
{
    QFETCH(bool, alreadyInstalled);
    QFETCH(double, version);
    QFETCH(int, publishedDaysEarlier);

    IsolatedProfile profile;
    profile.applyToCurrentProcess();
    const QString dataDirectory = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    HttpsTestServer server;
    QVERIFY(server.listen());
    const QByteArray settings2 = "release 2 settings";
    // Writes the very bytes release 2 carries, so that run has nothing to download. The file is
    // closed, and so flushed, at the end of this block, before the updater looks at it.
    if (alreadyInstalled) {
        QVERIFY(QDir().mkpath(dataDirectory + "/data"));
        QFile file(dataDirectory + "/data/settings.ini");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(settings2);
    }
    // Kept for the second schema, whose time is counted back from it: one day earlier makes it 25
    // hours old.
    const QDateTime published = QDateTime::currentDateTimeUtc().addSecs(-3600);
    ReleaseFixture(2)
        .add("/data/settings.ini", settings2)
        .setMember("Published", published.toString(Qt::ISODate))
        .signWith(studioKey.privateKeyPem)
        .publishOn(server);

    int completions = 0;
    Updater updater;
    connect(&updater, &Updater::synchronizeUpdatesCompleted, this, [&] { ++completions; });
    updater.setSchemaUrl(server.baseUrl() + "/schema.json");
    updater.setType(2);
    updater.setSigningKey(studioKey.publicKey);
    updater.synchronize(false);
    // Release 2 has to be completed first, as it is what the next schema is measured against. The
    // same updater is used for both runs.
    QTRY_COMPARE(completions, 1);

    // Whoever controls the host now serves an older schema, validly signed:
    // a rollback, or a replay that would put back what the studio replaced.
    ReleaseFixture older(version);
    // Signed with the studio's own key, so the signature cannot be the reason for the refusal.
    older.add("/data/settings.ini", "older settings").signWith(studioKey.privateKeyPem);
    if (publishedDaysEarlier >= 0)
        older.setMember(
            "Published", published.addDays(-publishedDaysEarlier).toString(Qt::ISODate));
    older.publishOn(server);
    // Taken before the second run. If the first asked once for the schema and once for the
    // signature, the wait below ends at the second signature request.
    const int schemaRequests = server.requestCount("/schema.json");
    updater.synchronize(false);
    QTRY_VERIFY(server.requestCount("/schema.json.sig") > schemaRequests);
    QVERIFY(
        QTest::qWaitFor([&] { return updater.findChild<QTimer *>("updateTimer")->isActive(); }));
    QCOMPARE(completions, 1);
    // The one request is release 2's own download, and there is none if the file was there before.
    // Either way the older release adds nothing.
    QCOMPARE(server.requestCount("/release/data/settings.ini"), alreadyInstalled ? 0 : 1);
    QFile installed(dataDirectory + "/data/settings.ini");
    QVERIFY(installed.open(QIODevice::ReadOnly));
    QCOMPARE(installed.readAll(), settings2);
}

void tst_Signing::undatedSchemaRefused_data()
{
    QTest::addColumn<QJsonValue>("expires"); // Undefined: no "Expires" at all
    QTest::addColumn<bool>("installs");
    QTest::addColumn<QString>("status");

    const QDateTime now = QDateTime::currentDateTimeUtc();
    QTest::newRow("a month ahead") << QJsonValue(now.addDays(30).toString(Qt::ISODate)) << true
                                   << QString(fixed::status::upToDate);
    QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << false
                            << QString(own::status::releaseUnusable);
    QTest::newRow("empty") << QJsonValue("") << false << QString(own::status::releaseUnusable);
    // The wrong JSON type: a number is refused where a date as text is expected.
    QTest::newRow("a number") << QJsonValue(2000000000) << false
                              << QString(own::status::releaseUnusable);
    // The same moment as in the accepted row, but without the "Z" that Qt::ISODate writes for UTC.
    QTest::newRow("no zone") << QJsonValue(now.addDays(30).toString("yyyy-MM-ddTHH:mm:ss")) << false
                             << QString(own::status::releaseUnusable);
    // Well formed and far ahead, but February has no 30th day.
    QTest::newRow("impossible date")
        << QJsonValue("2099-02-30T00:00:00Z") << false << QString(own::status::releaseUnusable);
    // A readable date in the past gets a status of its own, unlike the unusable ones above.
    QTest::newRow("expired") << QJsonValue(now.addDays(-1).toString(Qt::ISODate)) << false
                             << QString(own::status::releaseExpired);
}

void tst_Signing::undatedSchemaRefused()
{
    QFETCH(QJsonValue, expires);
    QFETCH(bool, installs);
    QFETCH(QString, status);

    IsolatedProfile profile;
    profile.applyToCurrentProcess();
    HttpsTestServer server;
    QVERIFY(server.listen());
    ReleaseFixture release(1);
    release.add("/data/settings.ini", "settings").signWith(studioKey.privateKeyPem);
    // Undefined stands for a member that is not there, so it is left out instead of being written
    // as a value.
    if (expires.isUndefined())
        release.omitExpiry();
    else
        release.setMember("Expires", expires);
    release.publishOn(server);

    QStringList statuses;
    Updater updater;
    connect(&updater, &Updater::synchronizeUpdatesProgress, this,
        [&](const QString &text) { statuses << text; });
    updater.setSchemaUrl(server.baseUrl() + "/schema.json");
    updater.setType(2);
    updater.setSigningKey(studioKey.publicKey);
    updater.synchronize(false);
    // The status text marks the outcome of the run, so the downloads are counted after it: one if
    // the release installs, none if it is refused.
    QTRY_VERIFY(statuses.contains(status));
    QCOMPARE(server.requestCount("/release/data/settings.ini"), installs ? 1 : 0);
}

// Bad input must give an empty result or false. A signature has 64 bytes and a public key 32, so
// 63 and 31 are each one byte short and must fail to verify.
void tst_Signing::keyRoundTrip()
{
    QCOMPARE(Ed25519::publicKeyOf(studioKey.privateKeyPem), studioKey.publicKey);
    QVERIFY(Ed25519::publicKeyOf("not a key").isEmpty());
    QVERIFY(Ed25519::sign("x", "not a key").isEmpty());
    const QByteArray signature = Ed25519::sign("message", studioKey.privateKeyPem);
    QCOMPARE(signature.size(), 64);
    QVERIFY(Ed25519::verify("message", signature, studioKey.publicKey));
    QVERIFY(!Ed25519::verify("message", signature.left(63), studioKey.publicKey));
    QVERIFY(!Ed25519::verify("message", signature, studioKey.publicKey.left(31)));
}

// The application name has to be set before the tests run, because AppDataLocation, where they
// look for installed files, is built from it. The application object also provides the event loop
// that the waiting macros and the network need.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("Talvix");
    tst_Signing test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_signing.moc"
