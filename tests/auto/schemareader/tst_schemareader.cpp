#include "schemareader.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

// How a schema document reads: the lenient rules, the derived paths and URLs,
// and the entries that are refused because they would leave the install folder.
class tst_SchemaReader : public QObject {
    Q_OBJECT

private slots:
    void read_data();
    void read();
    void derivedValues_data();
    void derivedValues();
};

namespace {

const char hashA[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

QByteArray directoryDocument(const QByteArray &directoryMap)
{
    return R"({"Baseurl": "https://cdn.test/r", "Version": 1.5, "Directory": )" + directoryMap
        + "}";
}

QStringList relativePaths(const QList<SchemaEntry> &entries)
{
    QStringList paths;
    for (const SchemaEntry &entry : entries)
        paths << entry.relativePath;
    return paths;
}

} // namespace

void tst_SchemaReader::read_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("hasVersion");
    QTest::addColumn<double>("version");
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QStringList>("rejected");

    const QByteArray h = QByteArray("\"") + hashA + "\"";
    QTest::newRow("empty body") << QByteArray() << false << 0.0 << QStringList() << QStringList();
    QTest::newRow("plain text") << QByteArray("<html>oops</html>") << true << 0.0 << QStringList()
                                << QStringList();
    QTest::newRow("array") << QByteArray("[1,2]") << true << 0.0 << QStringList() << QStringList();
    QTest::newRow("version as string")
        << QByteArray(R"({"Version": "2.0"})") << true << 0.0 << QStringList() << QStringList();
    QTest::newRow("whole version")
        << QByteArray(R"({"Version": 2})") << true << 2.0 << QStringList() << QStringList();
    QTest::newRow("key order") << directoryDocument("{\"/plugins\": {\"b.dll\": " + h
        + ", \"a.dll\": " + h + "}, \"/\": {\"app.exe\": " + h + ", \"Z.txt\": " + h + "}}")
                               << true << 1.5
                               << QStringList { "/Z.txt", "/app.exe", "/plugins/a.dll",
                                      "/plugins/b.dll" }
                               << QStringList();
    QTest::newRow("wrong types and empty keys skipped")
        << directoryDocument("{\"\": {\"x\": " + h + "}, \"/n\": 5, \"/d\": {\"\": " + h
               + ", \"num\": 7, \"empty\": \"\", \"obj\": {\"deep\": " + h + "}, \"ok\": " + h
               + "}}")
        << true << 1.5 << QStringList { "/d/ok" } << QStringList();
    QTest::newRow("second object member is a directory map too") << QByteArray(
        "{\"Directory\": {\"/\": {\"a\": " + h + "}}, \"Extra\": {\"/x\": {\"b\": " + h
        + "}}}") << true << 0.0 << QStringList { "/a", "/x/b" } << QStringList();
    QTest::newRow("trailing slash keeps its separator")
        << directoryDocument("{\"/plugins/\": {\"codec.dll\": " + h + "}}") << true << 1.5
        << QStringList { "/plugins//codec.dll" } << QStringList();
    QTest::newRow("unsafe paths dropped")
        << directoryDocument("{\"/\": {\"..\": " + h + ", \"a:b\": " + h + ", \"c\\\\d\": " + h
               + ", \"ok\": " + h + "}, \"/../up\": {\"x\": " + h + "}, \"Evil\": {\"y\": " + h
               + "}, \"/a/./b\": {\"z\": " + h + "}, \"C:\": {\"w\": " + h
               + "}, \"/nul\\u0000\": {\"v\": " + h + "}}")
        << true << 1.5 << QStringList { "/ok" }
        << QStringList { "/../up/x", "/a/./b/z", "/..", "/a:b", "/c\\d", "C:/w", "Evil/y",
               QString("/nul") + QChar(0) + "/v" };
}

void tst_SchemaReader::read()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, hasVersion);
    QFETCH(double, version);
    QFETCH(QStringList, paths);
    QFETCH(QStringList, rejected);

    const Schema schema = SchemaReader("/home/u/.local/share/Talvix").read(body);
    QCOMPARE(schema.hasVersion, hasVersion);
    QCOMPARE(schema.version, version);
    QCOMPARE(relativePaths(schema.entries), paths);
    QStringList sortedRejected = schema.rejectedPaths;
    sortedRejected.sort();
    rejected.sort();
    QCOMPARE(sortedRejected, rejected);
}

void tst_SchemaReader::derivedValues_data()
{
    QTest::addColumn<QString>("directory");
    QTest::addColumn<QString>("baseUrl");
    QTest::addColumn<QString>("relativePath");
    QTest::addColumn<QString>("localDirectory");
    QTest::addColumn<QString>("url");

    QTest::newRow("root") << "/"
                          << "https://cdn.test/r"
                          << "/app.exe"
                          << "/inst/"
                          << "https://cdn.test/r/app.exe";
    QTest::newRow("nested") << "/plugins"
                            << "https://cdn.test/r"
                            << "/plugins/app.exe"
                            << "/inst/plugins"
                            << "https://cdn.test/r/plugins/app.exe";
    QTest::newRow("base url with slash") << "/"
                                         << "https://cdn.test/r/"
                                         << "/app.exe"
                                         << "/inst/"
                                         << "https://cdn.test/r//app.exe";
    QTest::newRow("percent stays") << "/100%"
                                   << "https://cdn.test/%1"
                                   << "/100%/app.exe"
                                   << "/inst/100%"
                                   << "https://cdn.test/%1/100%/app.exe";
}

void tst_SchemaReader::derivedValues()
{
    QFETCH(QString, directory);
    QFETCH(QString, baseUrl);
    QFETCH(QString, relativePath);
    QFETCH(QString, localDirectory);
    QFETCH(QString, url);

    const QJsonObject files { { "app.exe", hashA } };
    const QJsonObject document { { "Baseurl", baseUrl },
        { "Directory", QJsonObject { { directory, files } } } };
    const Schema schema = SchemaReader("/inst").read(QJsonDocument(document).toJson());
    QCOMPARE(schema.entries.size(), 1);
    const SchemaEntry &entry = schema.entries.first();
    QCOMPARE(entry.relativePath, relativePath);
    QCOMPARE(entry.localPath(), "/inst" + relativePath);
    QCOMPARE(entry.localDirectory(), localDirectory);
    QCOMPARE(entry.url(), url);
    QCOMPARE(entry.fileName, QString("app.exe"));
    QCOMPARE(entry.hash, QString(hashA));
}

QTEST_GUILESS_MAIN(tst_SchemaReader)
#include "tst_schemareader.moc"
