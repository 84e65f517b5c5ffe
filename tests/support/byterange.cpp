/*
 * A Range header is cut down to its two bounds, and each of its forms ends in part(), which clamps
 * the range to the body. A header that cannot be read gives the default ByteRange, the whole body;
 * a readable one that selects no byte gives Unsatisfiable.
 */
#include "byterange.h"

namespace {

constexpr char BytesUnit[] = "bytes=";

// A run of decimal digits only: toLongLong() alone would also take signs and spaces.
bool readNumber(const QByteArray &text, qint64 *number)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    // Digits alone can still exceed qint64; ok is then false and the header counts as unreadable.
    bool ok = false;
    *number = text.toLongLong(&ok);
    return ok;
}

ByteRange part(qint64 first, qint64 last, qint64 total)
{
    if (first >= total)
        return ByteRange { ByteRange::Kind::Unsatisfiable };
    // last is inclusive: "5-99" of 10 bytes gives min(99, 9) - 5 + 1 = 5 bytes.
    return ByteRange { ByteRange::Kind::Part, first, qMin(last, total - 1) - first + 1 };
}

// "-K": the last K bytes.
ByteRange suffix(const QByteArray &count, qint64 total)
{
    qint64 length = 0;
    if (!readNumber(count, &length))
        return ByteRange {};
    if (length == 0)
        return ByteRange { ByteRange::Kind::Unsatisfiable };
    // A suffix longer than the body starts at 0: "-20" of 10 bytes gives all 10.
    return part(qMax<qint64>(0, total - length), total - 1, total);
}

} // namespace

ByteRange ByteRange::fromHeader(const QByteArray &header, qint64 total)
{
    const QByteArray value = header.trimmed();
    if (!value.startsWith(BytesUnit) || value.contains(','))
        return ByteRange {};
    // sizeof counts the closing null as well, hence the 1 taken off.
    const QByteArray bounds = value.mid(qsizetype(sizeof(BytesUnit)) - 1).trimmed();
    const qsizetype dash = bounds.indexOf('-');
    if (dash < 0)
        return ByteRange {};
    if (dash == 0)
        return suffix(bounds.mid(1), total);

    qint64 first = 0;
    if (!readNumber(bounds.left(dash), &first))
        return ByteRange {};
    const QByteArray lastText = bounds.mid(dash + 1);
    if (lastText.isEmpty())
        return part(first, total - 1, total);
    qint64 last = 0;
    if (!readNumber(lastText, &last) || last < first)
        return ByteRange {};
    return part(first, last, total);
}
