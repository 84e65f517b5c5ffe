/*
 * Walks JSON text with a single offset that moves forward past each value. peek() picks the kind
 * from the first character, and the read and skip methods then check the rest of the value.
 * Objects and arrays share readContainer(), which calls back for each item and counts the nesting.
 * Strings are tried as plain ASCII first and go through the slower decoder only when that does not
 * fit.
 */
#include "updater/release/jsoncursor.h"

#include <QStringDecoder>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <string>

namespace {

// Far below QJsonDocument's own limit, far above what a schema needs.
constexpr int deepest = 64;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

int hexValue(char c)
{
    if (isDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// U+20AC, for example, takes the three-byte branch: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82
// AC.
void appendUtf8(QByteArray &out, char32_t code)
{
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xF0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3F));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

} // namespace

JsonCursor::JsonCursor(QByteArrayView text, qsizetype position)
    : text(text)
    , at(position)
{
}

qsizetype JsonCursor::position() const
{
    return at;
}

void JsonCursor::skipWhitespace()
{
    while (at < text.size()) {
        const char c = text[at];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return;
        ++at;
    }
}

bool JsonCursor::atEnd()
{
    skipWhitespace();
    return at == text.size();
}

// Judges by one character, so Number promises no valid number. Other covers true, false and null
// as well as stray characters and the end of the text.
JsonCursor::Kind JsonCursor::peek()
{
    skipWhitespace();
    if (at == text.size())
        return Kind::Other;
    const char c = text[at];
    if (c == '{')
        return Kind::Object;
    if (c == '[')
        return Kind::Array;
    if (c == '"')
        return Kind::String;
    if (c == '-' || isDigit(c))
        return Kind::Number;
    return Kind::Other;
}

bool JsonCursor::readString(QString &value)
{
    return peek() == Kind::String && scanString(&value);
}

bool JsonCursor::readPlainString(QByteArrayView &value)
{
    if (peek() != Kind::String)
        return false;
    const qsizetype length = plainLength();
    if (length < 0)
        return false;
    value = text.sliced(at + 1, length);
    at += length + 2;
    return true;
}

// Expects the cursor on the opening quote. An escape, a control character, a byte from 0x80 up or
// a missing closing quote gives -1, which sends scanString() to the full decoder.
qsizetype JsonCursor::plainLength() const
{
    const char *const begin = text.data() + at + 1;
    const char *const end = text.data() + text.size();
    const char *p = begin;
    while (p < end && *p != '"' && *p != '\\' && uchar(*p) >= 0x20 && uchar(*p) < 0x80)
        ++p;
    return p < end && *p == '"' ? p - begin : -1;
}

bool JsonCursor::scanString(QString *value)
{
    // Names and digests are plain ASCII: they are taken as they stand.
    const qsizetype length = plainLength();
    if (length < 0)
        return decodeEscaped(text.data() + text.size(), value);
    if (value)
        *value = QString::fromLatin1(text.data() + at + 1, length);
    at += length + 2;
    return true;
}

// Gathers the string as UTF-8, with escapes resolved, and decodes it in one go at the end. The
// cursor moves only on success.
bool JsonCursor::decodeEscaped(const char *end, QString *value)
{
    QByteArray utf8;
    const char *p = text.data() + at + 1;
    char32_t pendingHigh = 0;
    for (;;) {
        if (p == end)
            return false;
        const char c = *p++;
        if (c == '"')
            break;
        if (uchar(c) < 0x20)
            return false;
        if (c != '\\') {
            if (pendingHigh)
                return false;
            utf8 += c;
            continue;
        }
        if (p == end)
            return false;
        const char e = *p++;
        if (e != 'u') {
            static const char from[] = "\"\\/bfnrt";
            static const char to[] = "\"\\/\b\f\n\r\t";
            const char *found = e ? std::char_traits<char>::find(from, 8, e) : nullptr;
            if (!found || pendingHigh)
                return false;
            // The place in from picks the character in to: an n is at 5, and to[5] is a line feed.
            utf8 += to[found - from];
            continue;
        }
        if (end - p < 4)
            return false;
        char32_t code = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexValue(*p++);
            if (digit < 0)
                return false;
            code = code << 4 | char32_t(digit);
        }
        const bool high = code >= 0xD800 && code <= 0xDBFF;
        const bool low = code >= 0xDC00 && code <= 0xDFFF;
        // A high surrogate must be followed at once by an escaped low one. The tests of
        // pendingHigh on a raw character, on a short escape and after the loop keep the same rule.
        if (pendingHigh && !low)
            return false;
        if (high) {
            pendingHigh = code;
        } else if (low) {
            if (!pendingHigh)
                return false;
            // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is U+1F600.
            appendUtf8(utf8, 0x10000 + ((pendingHigh - 0xD800) << 10) + (code - 0xDC00));
            pendingHigh = 0;
        } else {
            appendUtf8(utf8, code);
        }
    }
    // QJsonDocument drops a byte order mark that starts a string as written
    // but keeps an escaped one, and orders keys by what was written: such a
    // string is left to it.
    if (pendingHigh || utf8.startsWith("\xef\xbb\xbf"))
        return false;
    // Raw bytes from 0x80 up were copied unchecked, so malformed UTF-8 is found here.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    const QString decoded = decoder.decode(utf8);
    if (decoder.hasError())
        return false;
    if (value)
        *value = decoded;
    at = p - text.data();
    return true;
}

bool JsonCursor::readNumber(double &value)
{
    if (peek() != Kind::Number)
        return false;
    const char *const begin = text.data() + at;
    const char *const end = text.data() + text.size();
    const char *p = begin;
    if (*p == '-')
        ++p;
    if (p == end || !isDigit(*p))
        return false;
    // A leading 0 ends the whole part. In 01 the 1 is left unread, and readContainer() refuses it
    // because it is neither a comma nor the closing bracket.
    if (*p == '0')
        ++p;
    else
        while (p < end && isDigit(*p))
            ++p;
    bool whole = true;
    if (p < end && *p == '.') {
        whole = false;
        if (++p == end || !isDigit(*p))
            return false;
        while (p < end && isDigit(*p))
            ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        whole = false;
        if (++p < end && (*p == '+' || *p == '-'))
            ++p;
        if (p == end || !isDigit(*p))
            return false;
        while (p < end && isDigit(*p))
            ++p;
    }
    // Whole numbers that fit are integers to QJsonDocument too ("-0" is 0).
    long long integer = 0;
    // A whole number too large for long long, such as one of twenty nines, falls through to the
    // double parse.
    if (whole && std::from_chars(begin, p, integer).ec == std::errc()) {
        value = double(integer);
    } else {
        const auto parsed = std::from_chars(begin, p, value);
        // Zeros with a fraction, huge and tiny values are left to the full
        // reader, which may store them otherwise.
        if (parsed.ec != std::errc() || parsed.ptr != p || !std::isfinite(value)
            || std::fabs(value) < DBL_MIN)
            return false;
    }
    at = p - text.data();
    return true;
}

bool JsonCursor::skipLiteral()
{
    for (const QByteArrayView literal : { "true", "false", "null" }) {
        if (text.sliced(at).startsWith(literal)) {
            at += literal.size();
            return true;
        }
    }
    return false;
}

bool JsonCursor::skipValue()
{
    double number;
    switch (peek()) {
    case Kind::Object:
        // Skipping checks nested values in full, and since it recurses through readContainer(),
        // the depth limit bounds the recursion too.
        return readObject([this](const QString &) { return skipValue(); });
    case Kind::Array:
        return readArray([this] { return skipValue(); });
    case Kind::String:
        return scanString(nullptr);
    case Kind::Number:
        return readNumber(number);
    case Kind::Other:
        return at < text.size() && skipLiteral();
    }
    return false;
}

bool JsonCursor::readObject(const std::function<bool(const QString &key)> &member)
{
    if (peek() != Kind::Object)
        return false;
    // One string serves all members, so a callback that wants to keep the key must copy it.
    QString key;
    return readContainer('}', [&] {
        if (!readString(key))
            return false;
        skipWhitespace();
        if (at == text.size() || text[at] != ':')
            return false;
        ++at;
        return member(key);
    });
}

bool JsonCursor::readArray(const std::function<bool()> &element)
{
    return peek() == Kind::Array && readContainer(']', element);
}

// Expects the cursor on the opening bracket, and item must leave it just behind what it read. A
// comma before the closing bracket fails, because item is then called where no value starts. On
// failure neither the position nor depth is put back, so the caller has to give up the cursor.
bool JsonCursor::readContainer(char close, const std::function<bool()> &item)
{
    if (depth == deepest)
        return false;
    ++depth;
    ++at;
    skipWhitespace();
    if (at < text.size() && text[at] == close) {
        ++at;
        --depth;
        return true;
    }
    for (;;) {
        if (!item())
            return false;
        skipWhitespace();
        if (at == text.size())
            return false;
        if (text[at++] == close)
            break;
        if (text[at - 1] != ',')
            return false;
    }
    --depth;
    return true;
}
