/*
 * Small JSON documents are handed to SchemaReader, and the Schema that comes back is checked in
 * two ways. Some tests compare it with values written out in their rows; the others use
 * QJsonDocument as the yardstick, through compareWithQJsonDocument(), which reads the same body
 * directly and once more after QJsonDocument has rewritten it. Both readings have to agree on
 * broken input too, which is why many rows are not valid JSON. The helpers in the unnamed
 * namespace build the documents and flatten a Schema into text or path lists for these
 * comparisons.
 */
#include "updater/release/schemareader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTest>

#include <cmath>

// How a schema document reads: the lenient rules, the derived paths and URLs,
// and the entries that are refused because they would leave the install folder.
class tst_SchemaReader : public QObject {
    Q_OBJECT

private slots:
    void read_data();
    void read();
    void derivedValues_data();
    void derivedValues();
    void readsAsQJsonDocument_data();
    void readsAsQJsonDocument();
    void mutatedSchemasReadAsQJsonDocument();
    void listedHashText_data();
    void listedHashText();
    void times_data();
    void times();
};

namespace {

// 64 lower-case hex digits, the length of a SHA-256 digest, so entries that use it count as having
// a digest.
const char hashA[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// The last byte is the closing brace of the document; listedHashText() and times() cut it off with
// chopped(1) to append further members.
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

// The document as QJsonDocument reads it, written out again: sorted keys,
// one of each, plain numbers and strings.
QByteArray asQJsonDocumentReadsIt(const QByteArray &body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    // A body that does not parse, or has an array at the top, becomes "{}". The reader under test
    // must then find as little in the original as it finds in an empty object.
    return document.isObject() ? document.toJson(QJsonDocument::Compact) : QByteArray("{}");
}

// The relative paths of the string-valued members of every directory map, in
// the order in which QJsonObject iterates them.
QStringList pathsInQJsonObjectOrder(const QByteArray &body)
{
    QStringList paths;
    const QJsonObject document = QJsonDocument::fromJson(body).object();
    // Each top-level member is tried, whatever its name; toObject() gives an empty object for
    // other types, so the inner loops skip them.
    for (const QJsonValue &map : document) {
        const QJsonObject directories = map.toObject();
        for (auto dir = directories.begin(); dir != directories.end(); ++dir) {
            const QJsonObject files = dir.value().toObject();
            for (auto file = files.begin(); file != files.end(); ++file) {
                // toString() is empty for a value that is no string, so this one test drops
                // numbers, objects and empty strings alike. The root directory already ends in its
                // separator: "/" and "a" give "/a", while "/d" and "a" give "/d/a".
                if (!file.key().isEmpty() && !file.value().toString().isEmpty())
                    paths << (dir.key() == "/" ? "/" : dir.key() + '/') + file.key();
            }
        }
    }
    return paths;
}

QString describe(const Schema &schema)
{
    // 17 significant digits tell any two different doubles apart. The sign is written on its own
    // so that -0 and 0 differ, which a comparison by value would miss.
    QStringList lines { QString("version %1 (sign %2)")
                            .arg(schema.version, 0, 'g', 17)
                            .arg(std::signbit(schema.version)),
        "base " + schema.baseUrl, "expires " + schema.expires.toString(Qt::ISODateWithMs),
        "published " + schema.published.toString(Qt::ISODateWithMs),
        QString("has version %1").arg(schema.hasVersion) };
    // In sorted order: QJsonDocument need not read its own output in the same
    // order (keys beyond U+D800); the order is compared on its own.
    QStringList files;
    for (const SchemaEntry &e : schema.entries)
        files << QString("entry %1 %2 %3 %4")
                     .arg(e.relativePath, e.hash())
                     .arg(e.size)
                     .arg(e.indexDigest);
    // Marked with a prefix, so a path accepted by one reading and refused by the other shows up as
    // a difference.
    for (const QString &path : schema.rejectedPaths)
        files << "rejected " + path;
    files.sort();
    return (lines + files).join('\n');
}

// Compares content first and order second. A failing QCOMPARE leaves only this helper, so a caller
// that goes on afterwards has to ask QTest whether the test has failed.
void compareWithQJsonDocument(const QByteArray &body)
{
    const SchemaReader reader("/inst");
    const Schema schema = reader.read(body);
    QCOMPARE(describe(schema), describe(reader.read(asQJsonDocumentReadsIt(body))));
    QStringList inOrder = pathsInQJsonObjectOrder(body);
    QStringList read = relativePaths(schema.entries) + schema.rejectedPaths;
    // Cuts both lists down to the accepted paths, since refused ones have no place in the order of
    // the entries and describe() has compared them already. With /d/a and /d/b accepted and /a:b
    // refused, both lists should end as /d/a, /d/b.
    for (QStringList *paths : { &inOrder, &read })
        paths->erase(
            std::remove_if(paths->begin(), paths->end(),
                [&](const QString &p) { return !relativePaths(schema.entries).contains(p); }),
            paths->end());
    QCOMPARE(read, inOrder);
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
    // An empty body is the one row without a version. Text that is no JSON, an array and a version
    // given as a string all count as having one, with the value 0.
    QTest::newRow("empty body") << QByteArray() << false << 0.0 << QStringList() << QStringList();
    QTest::newRow("plain text") << QByteArray("<html>oops</html>") << true << 0.0 << QStringList()
                                << QStringList();
    QTest::newRow("array") << QByteArray("[1,2]") << true << 0.0 << QStringList() << QStringList();
    QTest::newRow("version as string")
        << QByteArray(R"({"Version": "2.0"})") << true << 0.0 << QStringList() << QStringList();
    QTest::newRow("whole version")
        << QByteArray(R"({"Version": 2})") << true << 2.0 << QStringList() << QStringList();
    // Written in reverse and expected sorted: "/" comes before "/plugins", and "Z.txt" before
    // "app.exe" because capitals have the lower character codes.
    QTest::newRow("key order") << directoryDocument("{\"/plugins\": {\"b.dll\": " + h
        + ", \"a.dll\": " + h + "}, \"/\": {\"app.exe\": " + h + ", \"Z.txt\": " + h + "}}")
                               << true << 1.5
                               << QStringList { "/Z.txt", "/app.exe", "/plugins/a.dll",
                                      "/plugins/b.dll" }
                               << QStringList();
    // Skipped without a trace in the rejected list: an empty directory key, a directory that is a
    // number, an empty file name, and values that are a number, an empty string or an object. Only
    // /d/ok is left.
    QTest::newRow("wrong types and empty keys skipped")
        << directoryDocument("{\"\": {\"x\": " + h + "}, \"/n\": 5, \"/d\": {\"\": " + h
               + ", \"num\": 7, \"empty\": \"\", \"obj\": {\"deep\": " + h + "}, \"ok\": " + h
               + "}}")
        << true << 1.5 << QStringList { "/d/ok" } << QStringList();
    QTest::newRow("second object member is a directory map too") << QByteArray(
        "{\"Directory\": {\"/\": {\"a\": " + h + "}}, \"Extra\": {\"/x\": {\"b\": " + h
        + "}}}") << true << 0.0 << QStringList { "/a", "/x/b" } << QStringList();
    // The separator is added without looking at the end of the key, so "/plugins/" gives two
    // slashes.
    QTest::newRow("trailing slash keeps its separator")
        << directoryDocument("{\"/plugins/\": {\"codec.dll\": " + h + "}}") << true << 1.5
        << QStringList { "/plugins//codec.dll" } << QStringList();
    // Covers "..", ".", a colon, a backslash, a null character and directories that do not start
    // with a slash. Each is refused by itself: /ok from the same document is still accepted.
    QTest::newRow("unsafe paths dropped")
        << directoryDocument("{\"/\": {\"..\": " + h + ", \"a:b\": " + h + ", \"c\\\\d\": " + h
               + ", \"ok\": " + h + "}, \"/../up\": {\"x\": " + h + "}, \"Evil\": {\"y\": " + h
               + "}, \"/a/./b\": {\"z\": " + h + "}, \"C:\": {\"w\": " + h
               + "}, \"/nul\\u0000\": {\"v\": " + h + "}}")
        << true << 1.5 << QStringList { "/ok" }
        << QStringList {
               "/../up/x", "/a/./b/z", "/..", "/a:b", "/c\\d", "C:/w", "Evil/y",
               QString("/nul") + QChar(0) + "/v"
           }; // Its record, floor and staging would let a release vouch for or lower anything.
    // The name is matched without regard to case, and as a directory, as the parent of a deeper
    // one and as a plain file name in the root.
    QTest::newRow("the program's own folder is never listed")
        << directoryDocument("{\"/.talvix-installer\": {\"highest-release\": " + h
               + "}, \"/.TALVIX-Installer/staging\": {\"x\": " + h + "}, \"/\": {"
               + "\".talvix-installer\": " + h + ", \"ok\": " + h + "}}")
        << true << 1.5 << QStringList { "/ok" }
        << QStringList { "/.talvix-installer/highest-release", "/.TALVIX-Installer/staging/x",
               "/.talvix-installer" };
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
    // Sorted on both sides because only the set of refused paths is checked; the accepted ones
    // above are compared in order.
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
    // The base URL is joined as it stands, so its trailing slash and the leading one of the path
    // both stay.
    QTest::newRow("base url with slash") << "/"
                                         << "https://cdn.test/r/"
                                         << "/app.exe"
                                         << "/inst/"
                                         << "https://cdn.test/r//app.exe";
    // Percent signs on both sides would expose a URL put together with chained QString::arg()
    // calls, which would replace the %1, and one that is percent-encoded on the way.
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
    // toJson() indents by default, so this also reads a document with line breaks and spaces
    // between its tokens.
    const Schema schema = SchemaReader("/inst").read(QJsonDocument(document).toJson());
    QCOMPARE(schema.entries.size(), 1);
    const SchemaEntry &entry = schema.entries.first();
    QCOMPARE(entry.relativePath, relativePath);
    QCOMPARE(entry.localPath(), "/inst" + relativePath);
    QCOMPARE(entry.localDirectory(), localDirectory);
    QCOMPARE(entry.url(), url);
    QCOMPARE(entry.fileName(), QString("app.exe"));
    QCOMPARE(entry.hash(), QString(hashA));
}

// A schema reads as the same release whether or not it is written the way
// QJsonDocument would write it.
void tst_SchemaReader::readsAsQJsonDocument_data()
{
    QTest::addColumn<QByteArray>("body");

    const QByteArray h = QByteArray("\"") + hashA + "\"";
    // A second digest that differs from the first, so that the row with a repeated file name shows
    // which of the two values was kept.
    const QByteArray b = '"' + QByteArray(64, 'b') + '"';
    const auto files = [&](const QByteArray &members) {
        return R"({"Baseurl":"https://cdn.test/r","Directory":{"/d":{)" + members + "}}}";
    };
    // For repeated keys no expected value is written down: whichever member QJsonDocument keeps is
    // the right one.
    QTest::newRow("repeated top-level key") << QByteArray(R"({"Version":1,"Version":2})");
    QTest::newRow("repeated directory")
        << QByteArray(R"({"Directory":{"/d":{"a":)" + h + R"(},"/d":{"b":)" + h + "}}}");
    QTest::newRow("repeated file name") << files("\"a\":" + h + ",\"a\":" + b);
    QTest::newRow("repeated map") << QByteArray(
        R"({"Directory":{"/d":{"a":)" + h + R"(}},"Directory":{"/e":{"b":)" + h + "}}}");
    // QString orders by UTF-16 unit, not by character number: the pair D83D DE00 sorts before
    // U+FF41 although its character, U+1F600, is the higher one. Sorting the UTF-8 bytes would get
    // this wrong.
    QTest::newRow("unsorted names beyond ASCII")
        << files("\"z\":" + h + ",\"\xc3\xa9\":" + h + ",\"\\uffff\":" + h
               + ",\"\\ud83d\\ude00\":" + h + ",\"\xef\xbd\x81\":" + h + ",\"A\":" + h);
    QByteArray manyNames;
    // The fixed seed gives the same 200 names on each run.
    QRandomGenerator random(7);
    for (int i = 0; i < 200; ++i) {
        // The upper bounds are exclusive, so the first character ends at U+D7FF and no surrogate
        // can occur.
        const QString name = QString(QChar(char16_t(random.bounded(0x21, 0xD800))))
            + QChar(char16_t(random.bounded(0x21, 0x3000)));
        // A one-element array is written as ["name"]; dropping the first and last byte leaves the
        // name quoted and escaped as JSON.
        manyNames
            += QJsonDocument(QJsonArray { name }).toJson(QJsonDocument::Compact).mid(1).chopped(1)
            + ":" + h + ",";
    }
    QTest::newRow("unsorted names below U+D800") << files(manyNames.chopped(1));
    QTest::newRow("escapes") << files(R"("a\u0062c":)" + h + R"(,"x\/y":)" + h + R"(,"t\tb":)" + h
        + R"(,"q\"":)" + h + R"(,"n\u0000":)" + h);
    // The literal is split after the mark because the "a" that follows would otherwise be read as
    // one more digit of the hex escape.
    QTest::newRow("byte order mark before a name") << files("\"x\":" + h
        + ",\"\xef\xbb\xbf"
          "a\":"
        + h);
    QTest::newRow("unpaired surrogate") << files(R"("a\ud800":)" + h);
    QTest::newRow("low surrogate alone") << files(R"("a\udc00b":)" + h);
    QTest::newRow("surrogate then escape") << files(R"("a\ud800\n":)" + h);
    // 0xC3 opens a two-byte sequence, but 0x28 is a plain "(" and cannot continue it.
    QTest::newRow("invalid UTF-8") << files("\"a\xc3\x28\":" + h);
    // These two bytes are a slash in a longer form than UTF-8 permits; taking them for a real
    // slash would change the path.
    QTest::newRow("overlong UTF-8") << files("\"a\xc0\xaf\":" + h);
    QTest::newRow("encoded surrogate") << files("\"a\xed\xa0\x80\":" + h);
    QTest::newRow("noncharacter") << files("\"a\xef\xbf\xbf\":" + h);
    QTest::newRow("control character in a name") << files("\"a\x01\":" + h);
    QTest::newRow("bad escape") << files(R"("a\x":)" + h);
    // Mixes values too large or too small for a double, integers at and past the 64-bit limit, and
    // forms that JSON forbids, such as "01", "1.", ".5" and "+1".
    for (const char *number : { "0", "-0", "0.0", "-0.0", "1e400", "-1e400", "1e-400", "1.10",
             "12345678901234567890", "-9223372036854775808", "1E2", "4.5e-310", "01", "1.", ".5",
             "+1", "2.5e+3", "1e", "-" }) {
        QTest::addRow("Version %s", number) << "{\"Version\":" + QByteArray(number) + "}";
        // The same number in a member that describe() does not print: it still decides whether the
        // document as a whole can be read.
        QTest::addRow("Filesize %s", number) << "{\"Filesize\":" + QByteArray(number) + "}";
    }
    QTest::newRow("byte order mark") << "\xef\xbb\xbf" + files("\"a\":" + h);
    QTest::newRow("garbage at the end") << files("\"a\":" + h) + "x";
    QTest::newRow("whitespace at the end") << files("\"a\":" + h) + " \r\n\t";
    // JSON allows only space, tab, line feed and carriage return between tokens.
    QTest::newRow("form feed as whitespace") << QByteArray("{\f\"Version\":1}");
    QTest::newRow("literals") << QByteArray(
        R"({"Version":true,"Baseurl":null,"Directory":{"/d":{"a":false,"b":)" + h + "}}}");
    QTest::newRow("misspelt literal") << QByteArray(R"({"Version":tru})");
    QTest::newRow("deep nesting") << QByteArray(R"({"Extra":)") + QByteArray(100, '[')
            + QByteArray(100, ']') + R"(,"Directory":{"/d":{"a":)" + h + "}}}";
    QTest::newRow("empty containers")
        << QByteArray(R"({ "A" : { } , "B":[ ],"Directory":{"/":{}}})");
    QTest::newRow("trailing comma") << files("\"a\":" + h + ",");
    QTest::newRow("missing colon") << files("\"a\" " + h);
    QTest::newRow("unterminated") << QByteArray(R"({"Directory":{"/d":{"a":")");
    QTest::newRow("array at the top") << QByteArray("[{\"Version\":1}]");
    // The list holds a detail out of order, an element that is no object, a size given as text and
    // a path that no directory lists.
    QTest::newRow("file details") << QByteArray(R"({"Directory":{"/d":{"a":)" + h + R"(,"b":)" + h
        + R"(}},"Files":[{"Path":"/d/b","Size":7},1,{"Path":"/d/a","Size":"9","Index":)" + b
        + R"(},{"Path":"/d/none","Size":3}]})");
    QTest::newRow("repeated detail") << QByteArray(
        R"({"Directory":{"/d":{"a":)" + h + R"(}},"Files":[{"Path":"/d/a","Size":1,"Size":2}]})");
    QTest::newRow("details not a list") << QByteArray(
        R"({"Directory":{"/d":{"a":)" + h + R"(}},"Files":{"Path":"/d/a","Size":1}})");
}

void tst_SchemaReader::readsAsQJsonDocument()
{
    QFETCH(QByteArray, body);
    compareWithQJsonDocument(body);
}

// Bytes of a published schema changed at random, a few at a time.
void tst_SchemaReader::mutatedSchemasReadAsQJsonDocument()
{
    QJsonObject directories;
    QJsonArray details;
    for (int d = 0; d < 3; ++d) {
        QJsonObject files;
        for (int f = 0; f < 4; ++f) {
            const QString name = QString("f%1.pak").arg(f);
            files.insert(name, QString(hashA));
            // Sizes run from 0 to 3000, so a detail attached to the wrong file name changes the
            // description.
            details.append(QJsonObject { { "Path", QString("/d%1/%2").arg(d).arg(name) },
                { "Size", f * 1000 }, { "Index", QString(hashA) } });
        }
        directories.insert(QString("/d%1").arg(d), files);
    }
    // Starts out in the form QJsonDocument writes, with sorted keys and no spaces; the changes
    // below take it away from there.
    const QByteArray schema = QJsonDocument(
        QJsonObject { { "Baseurl", "https://cdn.test/r" }, { "Version", 1.5 },
            { "Directory", directories }, { "Files", details },
            { "Expires", "2027-01-01T00:00:00Z" }, { "Published", "2026-12-02T00:00:00Z" } })
                                  .toJson(QJsonDocument::Compact);
    // Brackets, quotes and the characters of numbers, escapes and literals hit the grammar; the
    // last four bytes are a control character, a valid two-byte letter and a byte that never
    // occurs in UTF-8.
    static const char alphabet[] = "{}[]:,\"\\u0123456789.-+eE ntrfal/\x01\xc3\xa9\xff";
    // A fixed seed, so a failing round comes back on the next run.
    QRandomGenerator random(20261216);
    for (int round = 0; round < 3000; ++round) {
        QByteArray body = schema;
        for (int n = 1 + random.bounded(3); n > 0; --n) {
            // Drawn from the current size, as earlier changes in the round may have made the body
            // longer or shorter. With three changes at most, it cannot become empty.
            const int at = random.bounded(int(body.size()));
            // The - 1 keeps the terminating null of the array out of the choice.
            const char c = alphabet[random.bounded(int(sizeof alphabet - 1))];
            switch (random.bounded(3)) {
            case 0:
                body[at] = c;
                break;
            case 1:
                body.insert(at, c);
                break;
            default:
                body.remove(at, 1);
            }
        }
        compareWithQJsonDocument(body);
        // Stops at the first difference and prints the body that caused it; without this check the
        // remaining rounds would run on.
        if (QTest::currentTestFailed())
            QFAIL(body.constData());
    }
}

// Needs only the class declaration, so tests may still be defined below it; the slots are found
// through the meta-object.
QTEST_GUILESS_MAIN(tst_SchemaReader)
// A digest is kept as its bytes, any other text as it stands; both read back
// as published, and only a digest matches a file's bytes.
void tst_SchemaReader::listedHashText_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("isDigest");
    // Puts digits and different letters in front while the length stays 64, so a misplaced or
    // swapped digit would show.
    const QString digest = QString(hashA).replace(0, 16, "0123456789abcdef");
    QTest::newRow("digest") << ('"' + digest.toLatin1() + '"') << digest << true;
    QTest::newRow("digest with escapes")
        << QByteArray(R"("\u0030123456789abcdef)" + QByteArray(hashA).mid(16) + '"') << digest
        << true;
    // fromHex() reads capitals as well and yields the very same bytes, yet this must not count as
    // a digest.
    QTest::newRow("upper case") << ('"' + digest.toUpper().toLatin1() + '"') << digest.toUpper()
                                << false;
    QTest::newRow("one digit short")
        << ('"' + digest.chopped(1).toLatin1() + '"') << digest.chopped(1) << false;
    // 65 digits: neither a longer nor a shorter text may be cut or padded to a digest.
    QTest::newRow("one digit more") << ('"' + digest.toLatin1() + "0\"") << digest + '0' << false;
    QTest::newRow("not hex") << QByteArray(R"("g\u00e9")") << QString("g\u00e9") << false;
    QTest::newRow("escaped byte order mark first")
        << QByteArray(R"("\ufeff)" + digest.toLatin1() + '"') << QChar(0xfeff) + digest << false;
}

void tst_SchemaReader::listedHashText()
{
    QFETCH(QByteArray, value);
    QFETCH(QString, text);
    QFETCH(bool, isDigest);
    const QByteArray body = directoryDocument(R"({"/": {"a.pak": )" + value + "}}");
    // A repeated key leaves the second one to QJsonDocument.
    const QByteArray repeated = body.chopped(1) + R"(,"Extra":1,"Extra":2})";
    for (const Schema &schema :
        { SchemaReader("/inst").read(body), SchemaReader("/inst").read(repeated) }) {
        QCOMPARE(schema.entries.size(), 1);
        const SchemaEntry &entry = schema.entries.first();
        QCOMPARE(entry.hash(), text);
        // fromHex() skips what is not a hex digit, so the "not hex" row asks hasDigest() about an
        // empty array and expects no match.
        const QByteArray raw = QByteArray::fromHex(text.toLatin1());
        QCOMPARE(entry.hasDigest(raw), isDigest);
        QCOMPARE(SchemaReader::isDigest(text), isDigest);
    }
}

// "Expires" and "Published" are read the same way by both readers; a text that
// is no ISO-8601 time reads as none.
void tst_SchemaReader::times_data()
{
    QTest::addColumn<QByteArray>("members");
    QTest::addColumn<QDateTime>("expires");
    QTest::addColumn<QDateTime>("published");

    const QDateTime march = QDateTime(QDate(2027, 3, 1), QTime(12, 30, 5), Qt::UTC);
    const QDateTime february = QDateTime(QDate(2027, 1, 30), QTime(12, 30, 5), Qt::UTC);
    QTest::newRow("both") << QByteArray(
        R"("Expires":"2027-03-01T12:30:05Z","Published":"2027-01-30T12:30:05Z")")
                          << march << february;
    QTest::newRow("published only")
        << QByteArray(R"("Published":"2027-01-30T12:30:05Z")") << QDateTime() << february;
    QTest::newRow("neither") << QByteArray(R"("Other":"2027-01-30T12:30:05Z")") << QDateTime()
                             << QDateTime();
    // A text that cannot be read gives an invalid QDateTime, equal to the default one, and does
    // not cost the document its entry.
    QTest::newRow("not a time") << QByteArray(R"("Published":"yesterday","Expires":"")")
                                << QDateTime() << QDateTime();
    // The form is right but February has no 30th day, so the calendar is checked as well as the
    // pattern.
    QTest::newRow("impossible date")
        << QByteArray(R"("Published":"2027-02-30T12:30:05Z")") << QDateTime() << QDateTime();
    // The digits would make a date if they were quoted; a number is not converted to text first.
    QTest::newRow("a number") << QByteArray(R"("Published":20270130)") << QDateTime()
                              << QDateTime();
}

void tst_SchemaReader::times()
{
    QFETCH(QByteArray, members);
    QFETCH(QDateTime, expires);
    QFETCH(QDateTime, published);
    // chopped(1) takes off the final brace, so the row's members land at the top level beside
    // "Directory".
    const QByteArray body
        = directoryDocument(R"({"/": {"a.pak": ")" + QByteArray(hashA) + R"("}})").chopped(1) + ','
        + members + '}';
    // A repeated key leaves the second one to QJsonDocument.
    const QByteArray repeated = body.chopped(1) + R"(,"Extra":1,"Extra":2})";
    for (const QByteArray &document : { body, repeated }) {
        const Schema schema = SchemaReader("/inst").read(document);
        QCOMPARE(schema.entries.size(), 1);
        QCOMPARE(schema.expires, expires);
        QCOMPARE(schema.published, published);
    }
}

#include "tst_schemareader.moc"
