/*
 * Reads an HTTP/1 reply from bytes that come in pieces of any size. The state goes from Head to
 * Body to Complete, by way of Trailers when chunks frame the body, and a broken rule leads to
 * Failed, where it stays. Lines are taken whole or not at all, so bytes not consumed must be given
 * again with more behind them. The body can leave in two ways: parse() copies it out, or the
 * caller asks bodyBytesAhead(), takes the bytes itself and reports them to bodyTaken(). An object
 * serves one reply.
 */
#include "updater/net/httpresponseparser.h"

#include <QIODevice>

#include <algorithm>

namespace {

// Sizes past these are no file's: 18 decimal digits and 15 hex digits
// still add up without overflow.
constexpr qsizetype maxDecimalDigits = 18;
constexpr qsizetype maxHexDigits = 15;

bool isDigit(char c, int base)
{
    return (c >= '0' && c <= '9')
        || (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// A number of digits only; leading zeros, however many, count for nothing.
qint64 parseNumber(QByteArrayView text, int base)
{
    // Signs, spaces and a "0x" end here, some of which toLongLong() would accept. The -1 for
    // failure cannot be mistaken for a number read.
    if (text.isEmpty()
        || !std::all_of(text.begin(), text.end(), [base](char c) { return isDigit(c, base); }))
        return -1;
    while (text.size() > 1 && text.front() == '0')
        text = text.sliced(1);
    if (text.size() > (base == 10 ? maxDecimalDigits : maxHexDigits))
        return -1;
    return text.toLongLong(nullptr, base);
}

// The elements of a comma-separated field value, trimmed and lower case.
QList<QByteArray> tokens(const QByteArray &value)
{
    // Empty elements stay in the list, so "5,,5" or an empty value is no valid length.
    QList<QByteArray> list;
    for (const QByteArray &item : value.split(','))
        list.append(item.trimmed().toLower());
    return list;
}

// A length repeated (two fields, or one listing it twice) is one length;
// lengths that differ say nothing to trust.
qint64 parseContentLength(const QByteArray &value)
{
    qint64 length = -1;
    for (const QByteArray &item : tokens(value)) {
        const qint64 one = parseNumber(item, 10);
        if (one < 0 || (length >= 0 && one != length))
            return -1;
        length = one;
    }
    return length;
}

} // namespace

HttpResponseParser::HttpResponseParser(Request request)
    : request(request)
{
}

// Returns how many bytes of input were used; the caller drops those and keeps the rest.
qsizetype HttpResponseParser::parse(QByteArrayView input, QByteArray *body)
{
    qsizetype pos = 0;
    while (currentState != State::Complete && currentState != State::Failed) {
        const qsizetype before = pos;
        const bool headWasComplete = finalHead;
        QByteArrayView line;
        switch (currentState) {
        case State::Head:
            if (nextLine(input, pos, line,
                    statusRead ? "Reply header line too long" : "Status line too long")
                && countHeadBytes(pos - before))
                statusRead ? readFieldLine(line) : readStatusLine(line);
            break;
        case State::Body:
            pos = bodyFraming == Framing::Chunked ? readChunks(input, pos, body)
                                                  : readBody(input, pos, body);
            break;
        case State::Trailers:
            if (nextLine(input, pos, line, "Trailer line too long") && countHeadBytes(pos - before)
                && line.isEmpty())
                currentState = State::Complete;
            break;
        case State::Complete:
        case State::Failed:
            break;
        }
        // Nothing used means the step waits for more input. The stop at the end of the head lets
        // the caller look at it, and perhaps follow a redirect, before body bytes are copied.
        if (pos == before || finalHead != headWasComplete)
            break;
    }
    return pos;
}

qsizetype HttpResponseParser::parseFrom(QIODevice *device, QByteArray *body)
{
    const bool hadHead = finalHead;
    qsizetype total = 0;
    while (device->bytesAvailable() > 0 && bodyBytesAhead() == 0 && finalHead == hadHead
        && currentState != State::Complete && currentState != State::Failed) {
        // peek() leaves an unfinished line in the device for the next call. readAhead must hold
        // the longest line allowed and its end, or such a line would never be used.
        const QByteArray window = device->peek(qMin(device->bytesAvailable(), readAhead));
        const qsizetype used = parse(window, body);
        device->skip(used);
        total += used;
        if (used == 0)
            break;
    }
    return total;
}

// 0 means the next bytes are the parser's, -1 that the body runs until the close. After the chunk
// line "1a" it is 26, and 0 again once those are taken.
qint64 HttpResponseParser::bodyBytesAhead() const
{
    if (currentState != State::Body)
        return 0;
    if (bodyFraming == Framing::UntilClose)
        return -1;
    return bodyFraming == Framing::Length || chunkPart == ChunkPart::Data ? remaining : 0;
}

// count must not pass bodyBytesAhead(). Of a length of 10, taking 4 leaves 6, and taking those
// completes the reply; a chunk's last byte leads to its line end instead.
void HttpResponseParser::bodyTaken(qint64 count)
{
    if (bodyFraming == Framing::UntilClose)
        return;
    remaining -= count;
    if (remaining > 0)
        return;
    if (bodyFraming == Framing::Length)
        currentState = State::Complete;
    else
        chunkPart = ChunkPart::DataEnd;
}

// For other framings a close is no end: the state stays, which shows the body was cut short.
void HttpResponseParser::connectionClosed()
{
    if (currentState == State::Body && bodyFraming == Framing::UntilClose)
        currentState = State::Complete;
}

HttpResponseParser::State HttpResponseParser::state() const
{
    return currentState;
}

bool HttpResponseParser::headComplete() const
{
    return finalHead;
}

int HttpResponseParser::status() const
{
    return statusCode;
}

QByteArray HttpResponseParser::reasonPhrase() const
{
    return reason;
}

const QList<std::pair<QByteArray, QByteArray>> &HttpResponseParser::fields() const
{
    return fieldList;
}

QByteArray HttpResponseParser::field(const QByteArray &name) const
{
    const auto found = fieldIndex.constFind(name.toLower());
    return found == fieldIndex.cend() ? QByteArray() : fieldList.at(*found).second;
}

HttpResponseParser::Framing HttpResponseParser::framing() const
{
    return bodyFraming;
}

qint64 HttpResponseParser::contentLength() const
{
    return bodyFraming == Framing::Length ? length : -1;
}

bool HttpResponseParser::keepsConnection() const
{
    return currentState == State::Complete && keepAlive && bodyFraming != Framing::UntilClose;
}

QString HttpResponseParser::errorText() const
{
    return error;
}

bool HttpResponseParser::nextLine(
    QByteArrayView input, qsizetype &pos, QByteArrayView &line, const char *tooLong)
{
    const QByteArrayView rest = input.sliced(pos);
    // The end must come within the cap; a longer line is refused, never cut.
    const qsizetype end = rest.first(qMin(rest.size(), maxLineLength + 2)).indexOf('\n');
    if (end < 0) {
        if (rest.size() >= maxLineLength + 2)
            fail(tooLong);
        return false;
    }
    line = rest.first(end);
    if (line.endsWith('\r'))
        line.chop(1);
    // The two bytes of room above are for CR and LF. A line ended by LF alone could use one of
    // them for text, so its size is checked again.
    if (line.size() > maxLineLength)
        return fail(tooLong);
    pos += end + 1;
    return true;
}

// The sum runs on over interim replies, the final head and the trailers, line ends included.
bool HttpResponseParser::countHeadBytes(qsizetype bytes)
{
    headBytes += bytes;
    return headBytes <= maxHeadBytes || fail("Reply headers too long");
}

// The shortest form, "HTTP/1.1 200", is 12 bytes: the minor version at 7, the code at 9 to 11. Its
// first digit keeps the status within 100 to 599.
bool HttpResponseParser::readStatusLine(QByteArrayView line)
{
    // HTTP-version SP status-code [ SP reason-phrase ]
    const bool wellFormed = line.size() >= 12 && line.startsWith("HTTP/1.") && isDigit(line[7], 10)
        && line[8] == ' ' && line[9] >= '1' && line[9] <= '5' && isDigit(line[10], 10)
        && isDigit(line[11], 10) && (line.size() == 12 || line[12] == ' ');
    if (!wellFormed)
        return fail("Not an HTTP/1 reply");
    statusCode = int(line.sliced(9, 3).toLongLong());
    reason = line.sliced(12).trimmed().toByteArray();
    http10 = line[7] == '0';
    statusRead = true;
    // Fields of an interim reply must not join those of the reply after it.
    fieldList.clear();
    fieldIndex.clear();
    lastField = -1;
    return true;
}

bool HttpResponseParser::readFieldLine(QByteArrayView line)
{
    if (line.isEmpty())
        return finishHead();
    if (line.front() == ' ' || line.front() == '\t') {
        // A folded line goes on with the field before it, read as one space.
        if (lastField < 0)
            return fail("Malformed reply header");
        // A value "a" with "b" on the folded line becomes "a b". When the line before repeated a
        // name, this is the joined field, not the last in the list.
        QByteArray &value = fieldList[lastField].second;
        const QByteArrayView more = line.trimmed();
        if (!more.isEmpty())
            value += (value.isEmpty() ? QByteArray() : QByteArray(" ")) + more.toByteArray();
        return true;
    }
    const qsizetype colon = line.indexOf(':');
    const QByteArrayView name = colon > 0 ? line.first(colon).trimmed() : QByteArrayView();
    if (name.isEmpty())
        return fail("Malformed reply header");
    return addField(name, line.sliced(colon + 1).trimmed());
}

// A repeated name is joined to its first field by a comma, so two lengths of 5 read "5, 5"; an
// empty value adds nothing. The key is lower case, while the list keeps the name as first spelled.
bool HttpResponseParser::addField(QByteArrayView name, QByteArrayView value)
{
    const QByteArray key = name.toByteArray().toLower();
    const auto found = fieldIndex.constFind(key);
    if (found != fieldIndex.cend()) {
        QByteArray &joined = fieldList[*found].second;
        if (joined.isEmpty())
            joined = value.toByteArray();
        else if (!value.isEmpty())
            joined += ", " + value.toByteArray();
        lastField = *found;
        return true;
    }
    if (fieldList.size() >= maxFields)
        return fail("Too many reply header fields");
    lastField = fieldList.size();
    fieldIndex.insert(key, lastField);
    fieldList.append({ name.toByteArray(), value.toByteArray() });
    return true;
}

bool HttpResponseParser::finishHead()
{
    if (statusCode < 200) {
        if (statusCode == 101)
            return fail("Unexpected protocol switch");
        if (++interimReplies > maxInterimReplies)
            return fail("Too many interim replies");
        statusRead = false; // the real reply follows
        return true;
    }
    finalHead = true;
    const QList<QByteArray> connection = tokens(field("connection"));
    // HTTP/1.1 keeps the connection unless told "close"; HTTP/1.0 needs "keep-alive", and "close"
    // wins over it.
    keepAlive = !connection.contains("close") && (!http10 || connection.contains("keep-alive"));
    return chooseFraming();
}

bool HttpResponseParser::chooseFraming()
{
    // Asked first, because such replies have no body even when a length is given: a 304 may name
    // the size of the file it stands for.
    const bool bodyless = statusCode == 204 || statusCode == 304
        || (request == Request::Connect && statusCode / 100 == 2);
    if (bodyless) {
        currentState = State::Complete;
        return true;
    }
    if (fieldIndex.contains("transfer-encoding")) {
        if (tokens(field("transfer-encoding")) != QList<QByteArray> { "chunked" })
            return fail("Unsupported transfer coding");
        // The chunks frame the body. A length beside them is stale, or an
        // attempt to smuggle a second reply: nothing more is read from here.
        if (fieldIndex.contains("content-length"))
            keepAlive = false;
        bodyFraming = Framing::Chunked;
        chunkPart = ChunkPart::Size;
        currentState = State::Body;
        return true;
    }
    if (fieldIndex.contains("content-length")) {
        length = parseContentLength(field("content-length"));
        if (length < 0)
            return fail("Malformed Content-Length");
        bodyFraming = Framing::Length;
        remaining = length;
        // An empty body completes here: with nothing ahead, no bodyTaken() would come to do it.
        currentState = length > 0 ? State::Body : State::Complete;
        return true;
    }
    bodyFraming = Framing::UntilClose;
    keepAlive = false;
    currentState = State::Body;
    return true;
}

qsizetype HttpResponseParser::readBody(QByteArrayView input, qsizetype pos, QByteArray *body)
{
    const qint64 available = input.size() - pos;
    const qint64 take = bodyFraming == Framing::Length ? qMin(remaining, available) : available;
    body->append(input.data() + pos, take);
    bodyTaken(take);
    return pos + take;
}

// One part a call: "5", "hello" and its line end are three steps, then a size of 0 leads to the
// trailers.
qsizetype HttpResponseParser::readChunks(QByteArrayView input, qsizetype pos, QByteArray *body)
{
    switch (chunkPart) {
    case ChunkPart::Size: {
        QByteArrayView line;
        if (nextLine(input, pos, line, "Chunk line too long"))
            readChunkSize(line);
        return pos;
    }
    case ChunkPart::Data: {
        const qint64 take = qMin<qint64>(remaining, input.size() - pos);
        body->append(input.data() + pos, take);
        bodyTaken(take);
        return pos + take;
    }
    case ChunkPart::DataEnd:
        break;
    }
    // A chunk's data ends its line: anything else there means its size lied.
    const QByteArrayView rest = input.sliced(pos);
    if (rest.startsWith('\n')) {
        chunkPart = ChunkPart::Size;
        return pos + 1;
    }
    if (rest.startsWith("\r\n")) {
        chunkPart = ChunkPart::Size;
        return pos + 2;
    }
    // Nothing yet, or a lone CR, waits for the next byte.
    if (!rest.isEmpty() && rest != QByteArrayView("\r"))
        fail("Malformed chunk end");
    return pos;
}

bool HttpResponseParser::readChunkSize(QByteArrayView line)
{
    // An extension is ignored: "1a;x=y" is a chunk of 26 bytes.
    const qsizetype extension = line.indexOf(';');
    remaining = parseNumber((extension < 0 ? line : line.first(extension)).trimmed(), 16);
    if (remaining < 0)
        return fail("Malformed chunk size");
    if (remaining == 0)
        currentState = State::Trailers;
    else
        chunkPart = ChunkPart::Data;
    return true;
}

// The first error's text is kept. Returns false, so a caller can fail and return in one statement.
bool HttpResponseParser::fail(const char *text)
{
    if (currentState != State::Failed)
        error = QString::fromLatin1(text);
    currentState = State::Failed;
    return false;
}
