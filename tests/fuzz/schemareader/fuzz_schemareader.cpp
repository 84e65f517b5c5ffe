#include "tests/fuzz/support/fuzzsupport.h"
#include "updater/release/jsoncursor.h"
#include "updater/release/schemareader.h"

#include <cmath>

// A schema as the publisher writes it is read in place; anything else goes to
// QJsonDocument, and both must read the same release. Each input is read as
// it is (in place when it can be), then behind a UTF-8 byte order mark, which
// QJsonDocument passes over and the in-place reader refuses: that read always
// goes to QJsonDocument. The two reads must agree.

namespace {

const QByteArray byteOrderMark("\xef\xbb\xbf");

bool sameEntry(const SchemaEntry &a, const SchemaEntry &b)
{
    return a.directory == b.directory && a.relativePath == b.relativePath && a.digest == b.digest
        && a.otherHash == b.otherHash && a.size == b.size && a.indexDigest == b.indexDigest
        && a.installDirectory == b.installDirectory && a.baseUrl == b.baseUrl;
}

bool sameSchema(const Schema &a, const Schema &b)
{
    return a.hasVersion == b.hasVersion && a.version == b.version
        && std::signbit(a.version) == std::signbit(b.version) && a.baseUrl == b.baseUrl
        && a.expires.toString(Qt::ISODateWithMs) == b.expires.toString(Qt::ISODateWithMs)
        && std::equal(
            a.entries.cbegin(), a.entries.cend(), b.entries.cbegin(), b.entries.cend(), sameEntry)
        && a.rejectedPaths == b.rejectedPaths;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Were the mark ever read in place, the second read would not reach QJsonDocument.
    static const bool markRefused
        = JsonCursor(byteOrderMark + "{}").peek() != JsonCursor::Kind::Object;
    fuzzCheck(markRefused, "the in-place reader refuses a byte order mark");

    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    const SchemaReader reader(QStringLiteral("/fuzz/install"));
    const Schema schema = reader.read(body);
    if (body.isEmpty())
        return 0;
    const Schema document
        = reader.read(body.startsWith(byteOrderMark) ? body : byteOrderMark + body);
    fuzzCheck(sameSchema(schema, document), "a schema reads the same in place and as a document");
    return 0;
}
