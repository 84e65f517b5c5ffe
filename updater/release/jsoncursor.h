#pragma once

#include <QByteArrayView>
#include <QString>

#include <functional>

// Reads JSON text in place, one value at a time, without building a document:
// a release of a hundred thousand files would otherwise cost a tree of every
// value on top of the entries made from it. It is strict: text that is not
// JSON, or that QJsonDocument might read differently (numbers at the edges of
// a double, unpaired surrogates, a string that starts with a byte order mark,
// very deep nesting), makes a read fail, so that the caller can leave such a
// document to QJsonDocument.
class JsonCursor {
public:
    enum class Kind { Object, Array, String, Number, Other };

    explicit JsonCursor(QByteArrayView text, qsizetype position = 0);

    qsizetype position() const;
    // The kind of the next value, after any whitespace.
    Kind peek();
    bool readString(QString &value);
    // A string of plain ASCII without escapes, as the bytes between its
    // quotes, which stay in the text. False, with nothing read, for any other
    // value.
    bool readPlainString(QByteArrayView &value);
    bool readNumber(double &value);
    bool skipValue();
    // Calls member(key) for each member of an object, in text order; member
    // reads or skips the value and returns false to stop with a failure.
    bool readObject(const std::function<bool(const QString &key)> &member);
    bool readArray(const std::function<bool()> &element);
    // True when nothing but whitespace is left.
    bool atEnd();

private:
    void skipWhitespace();
    // The length of a plain string at the cursor; -1 when it is none.
    qsizetype plainLength() const;
    bool scanString(QString *value);
    bool decodeEscaped(const char *end, QString *value);
    bool skipLiteral();
    // After the opening bracket: items separated by commas up to close.
    bool readContainer(char close, const std::function<bool()> &item);

    QByteArrayView text;
    qsizetype at = 0;
    int depth = 0;
};
