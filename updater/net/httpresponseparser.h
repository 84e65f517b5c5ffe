#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QString>

#include <utility>

class QIODevice;

// Reads one HTTP/1.1 reply from its bytes as they arrive, without a
// connection, so that every rule and bound can be tried on bytes alone.
// Lines end in LF (a CR before it is dropped); a field line may be folded
// onto the next (obs-fold, read as a space); repeated fields are joined.
// A host cannot make it keep or scan more than a bounded amount: a line, the
// heads of one reply together (interim replies and trailers included), the
// number of interim replies and the number of fields are all capped, and a
// line over its cap is refused rather than cut.
class HttpResponseParser {
public:
    enum class State { Head, Body, Trailers, Complete, Failed };
    enum class Framing { None, Length, Chunked, UntilClose };
    // What the reply answers: a CONNECT that succeeds has no body.
    enum class Request { Get, Connect };

    static constexpr qsizetype maxLineLength = 8 * 1024;
    static constexpr qsizetype maxHeadBytes = 64 * 1024;
    static constexpr int maxInterimReplies = 16;
    static constexpr int maxFields = 256;
    // Offered this much at a time, a line over its cap is told from one
    // still arriving.
    static constexpr qsizetype readAhead = 2 * maxLineLength;

    explicit HttpResponseParser(Request request = Request::Get);

    // Reads what it can from the front of input: the head, then the framing
    // and the body bytes among it, which are appended to body. Stops once the
    // final head is complete (so the caller can act on it before any body),
    // at the end of the reply, at an error, and before a line that has not
    // wholly arrived. Returns the bytes used; the rest must be offered again,
    // with what arrives after it.
    qsizetype parse(QByteArrayView input, QByteArray *body);
    // Parses what device holds and takes from it what was used, up to where
    // the head is complete or body bytes can be read from it as they are
    // (bodyBytesAhead()).
    qsizetype parseFrom(QIODevice *device, QByteArray *body);
    // Body bytes that may be taken straight from the connection now: what is
    // left of the length or of the current chunk; -1 when the body runs
    // until the connection closes; 0 when framing comes next.
    qint64 bodyBytesAhead() const;
    // count body bytes were taken straight from the connection.
    void bodyTaken(qint64 count);
    // The connection has closed: a body that runs until then is complete.
    void connectionClosed();

    State state() const;
    // The final head is in: status, fields and framing are known.
    bool headComplete() const;
    int status() const;
    QByteArray reasonPhrase() const;
    // In the order of their first line, each name as first written.
    const QList<std::pair<QByteArray, QByteArray>> &fields() const;
    QByteArray field(const QByteArray &name) const; // any case
    Framing framing() const;
    qint64 contentLength() const; // of a body framed by its length, else -1
    // Once complete, the connection may carry another request.
    bool keepsConnection() const;
    QString errorText() const;

private:
    enum class ChunkPart { Size, Data, DataEnd };

    // The next whole line at pos, without its end; false when it has not all
    // arrived, or is too long, which fails the reply with tooLong.
    bool nextLine(QByteArrayView input, qsizetype &pos, QByteArrayView &line, const char *tooLong);
    bool countHeadBytes(qsizetype bytes);
    bool readStatusLine(QByteArrayView line);
    bool readFieldLine(QByteArrayView line);
    bool finishHead();
    bool chooseFraming();
    bool addField(QByteArrayView name, QByteArrayView value);
    qsizetype readBody(QByteArrayView input, qsizetype pos, QByteArray *body);
    qsizetype readChunks(QByteArrayView input, qsizetype pos, QByteArray *body);
    bool readChunkSize(QByteArrayView line);
    bool fail(const char *text);

    Request request;
    State currentState = State::Head;
    bool statusRead = false;
    bool finalHead = false;
    int interimReplies = 0;
    qsizetype headBytes = 0;
    int statusCode = 0;
    QByteArray reason;
    bool http10 = false;
    QList<std::pair<QByteArray, QByteArray>> fieldList;
    QHash<QByteArray, qsizetype> fieldIndex; // lower-case name -> place in fieldList
    qsizetype lastField = -1; // the one a folded line continues
    Framing bodyFraming = Framing::None;
    ChunkPart chunkPart = ChunkPart::Size;
    qint64 length = -1;
    qint64 remaining = 0; // of the body (Length) or of the chunk (Chunked)
    bool keepAlive = true;
    QString error;
};
