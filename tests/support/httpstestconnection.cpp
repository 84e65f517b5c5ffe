/*
 * Carries out reply plans on one TLS socket. Received bytes gather in m_input until a blank line
 * ends a request's headers; the responder turns the parsed request into a plan, which goes out as
 * headers and then body chunks. The socket's written signals and, for a paced reply, the throttle
 * timer keep calling sendBody() until m_remaining is zero. finishReply() then goes idle, stalls or
 * closes, and m_state keeps a new request from starting while a reply is under way.
 */
#include "httpstestconnection.h"

#include <QBuffer>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

namespace {

constexpr qint64 ChunkSize = 256 * 1024;
// Enough to keep the socket busy while a large file stays on disk.
constexpr qint64 MaxQueuedBytes = 1024 * 1024;
constexpr int ThrottleIntervalMs = 50;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 416:
        return "Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    }
    return "Unknown";
}

// Routes match the decoded path; the query and fragment play no part.
QString decodedPath(QByteArray target)
{
    for (const char separator : { '?', '#' }) {
        const qsizetype at = target.indexOf(separator);
        if (at >= 0)
            target.truncate(at);
    }
    return QUrl::fromPercentEncoding(target);
}

QHash<QByteArray, QByteArray> parseHeaders(const QList<QByteArray> &headerLines)
{
    QHash<QByteArray, QByteArray> headers;
    for (const QByteArray &line : headerLines) {
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        QByteArray &joined = headers[name];
        joined = joined.isEmpty() ? value : joined + ", " + value;
    }
    return headers;
}

bool asksToClose(const QHash<QByteArray, QByteArray> &headers)
{
    const QList<QByteArray> options = headers.value("connection").split(',');
    for (const QByteArray &option : options) {
        if (option.trimmed().compare("close", Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

ReplyPlan::Pace ReplyPlan::Pace::perSecond(qint64 rate)
{
    if (rate <= 0)
        return Pace {};
    // At 1000 bytes a second a tick of 50 ms lets out 50 bytes. A rate of 10 would round down to 0
    // and never send, so it becomes 1 byte a tick, which is 20 a second.
    return Pace { ThrottleIntervalMs, qMax<qint64>(1, rate * ThrottleIntervalMs / 1000) };
}

void ReplyPlan::addHeader(const QByteArray &name, const QByteArray &value)
{
    headers.append({ name, value });
}

void ReplyPlan::setBody(std::unique_ptr<QIODevice> device, qint64 length)
{
    body = std::move(device);
    contentLength = length;
    // Kept apart from contentLength so that a plan can promise one length and send another.
    bodyBytesToSend = length;
}

ReplyPlan ReplyPlan::error(int status)
{
    auto text = std::make_unique<QBuffer>();
    text->setData(QByteArray::number(status) + ' ' + reasonPhrase(status) + '\n');
    text->open(QIODevice::ReadOnly);

    ReplyPlan plan;
    plan.status = status;
    const qint64 length = text->size();
    plan.setBody(std::move(text), length);
    return plan;
}

HttpsTestConnection::HttpsTestConnection(QSslSocket *socket, Responder responder, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_responder(std::move(responder))
    , m_throttle(new QTimer(this))
{
    m_socket->setParent(this);
    connect(m_throttle, &QTimer::timeout, this, &HttpsTestConnection::addAllowance);
    connect(m_socket, &QSslSocket::readyRead, this, &HttpsTestConnection::readRequest);
    connect(m_socket, &QSslSocket::bytesWritten, this, &HttpsTestConnection::sendBody);
    // Either buffer draining can bring queuedBytes() below the limit, so both signals resume the
    // body.
    connect(m_socket, &QSslSocket::encryptedBytesWritten, this, &HttpsTestConnection::sendBody);
    connect(m_socket, &QSslSocket::disconnected, this, &HttpsTestConnection::discard);
    // The request may have arrived together with the end of the handshake.
    QMetaObject::invokeMethod(this, &HttpsTestConnection::readRequest, Qt::QueuedConnection);
}

void HttpsTestConnection::abort()
{
    // This may already run discard() through the disconnected signal. The second call does no
    // harm: the state is Closing by then, so ended is not called again.
    m_socket->abort();
    discard();
}

// Requests are answered one at a time; finishReply() comes back here for the next one.
void HttpsTestConnection::readRequest()
{
    m_input += m_socket->readAll();
    const qsizetype end = m_input.indexOf("\r\n\r\n");
    // While a reply is under way the bytes just wait in m_input.
    if (m_state != State::Idle || end < 0)
        return;

    QList<QByteArray> lines = m_input.left(end).split('\n');
    // Bytes after the blank line stay as the start of the next request.
    m_input.remove(0, end + 4);
    const QList<QByteArray> requestLine = lines.takeFirst().trimmed().split(' ');
    // A request line needs exactly three parts: "GET /a b HTTP/1.1" splits into four, so it gets a
    // 400 and the connection closes.
    const HttpRequest request { requestLine.size() == 3 ? decodedPath(requestLine.at(1))
                                                        : QString(),
        requestLine.value(0), parseHeaders(lines), m_requests++ };
    m_clientAsksToClose = asksToClose(request.headers);
    if (requestLine.size() != 3) {
        m_clientAsksToClose = true;
        startReply(ReplyPlan::error(400), QString());
        return;
    }
    startReply(m_responder(request), request.path);
}

void HttpsTestConnection::startReply(ReplyPlan plan, const QString &path)
{
    m_plan = std::move(plan);
    // Null and empty differ here: an empty raw reply sends nothing and goes straight to its
    // ending.
    if (!m_plan.raw.isNull()) {
        m_socket->write(m_plan.raw);
        finishReply();
        return;
    }
    writeHeaders();

    m_state = State::Sending;
    // A HEAD reply still announces the full Content-Length but has no bytes to send.
    m_remaining = m_plan.headersOnly ? 0 : m_plan.bodyBytesToSend;
    m_allowance = 0;
    if (m_plan.pace.intervalMs > 0)
        m_throttle->start(m_plan.pace.intervalMs);
    // A slot may abort the connection here; the state is then Closing and sendBody() returns at
    // once.
    if ((m_plan.status == 200 || m_plan.status == 206) && !m_plan.headersOnly)
        emit bodyStarted(path);
    sendBody();
}

void HttpsTestConnection::writeHeaders()
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(m_plan.status) + ' '
        + reasonPhrase(m_plan.status) + "\r\nContent-Type: application/octet-stream\r\n";
    if (m_plan.contentLength >= 0)
        head += "Content-Length: " + QByteArray::number(m_plan.contentLength) + "\r\n";
    for (const auto &[name, value] : std::as_const(m_plan.headers))
        head += name + ": " + value + "\r\n";
    head += QByteArray("Connection: ") + (closesAfterReply() ? "close" : "keep-alive") + "\r\n\r\n";
    m_socket->write(head);
}

// A body without a length can only end with the connection.
bool HttpsTestConnection::closesAfterReply() const
{
    return m_clientAsksToClose || m_plan.contentLength < 0;
}

void HttpsTestConnection::sendBody()
{
    if (m_state != State::Sending)
        return;
    const bool throttled = m_plan.pace.intervalMs > 0;
    while (m_remaining > 0 && queuedBytes() < MaxQueuedBytes) {
        const qint64 size = qMin(m_remaining, throttled ? qMin(ChunkSize, m_allowance) : ChunkSize);
        // The allowance is used up; the next timer tick calls sendBody() again.
        if (size <= 0)
            return;
        QByteArray chunk = m_plan.body->read(size);
        if (chunk.isEmpty()) {
            // The file shrank or became unreadable: the promised length cannot be kept.
            abort();
            return;
        }
        if (m_plan.flipBits) {
            for (char &byte : chunk)
                byte = char(~byte);
        }
        m_socket->write(chunk);
        if (m_plan.bodyWritten)
            m_plan.bodyWritten(chunk.size());
        m_remaining -= chunk.size();
        if (throttled)
            m_allowance -= chunk.size();
    }
    // Bytes may remain when the loop stops at a full queue; the written signals then continue from
    // here.
    if (m_remaining == 0)
        finishReply();
}

void HttpsTestConnection::addAllowance()
{
    m_allowance += m_plan.pace.bytesPerTick;
    sendBody();
}

// The TLS layer keeps its own buffer of encrypted bytes, so both count.
qint64 HttpsTestConnection::queuedBytes() const
{
    return m_socket->bytesToWrite() + m_socket->encryptedBytesToWrite();
}

void HttpsTestConnection::finishReply()
{
    m_throttle->stop();
    // Ending and close both come from m_plan, so they are read before it is reset.
    const ReplyPlan::Ending ending = m_plan.ending;
    const bool close = closesAfterReply();
    if (m_plan.ended)
        m_plan.ended();
    m_plan = ReplyPlan();

    if (ending == ReplyPlan::Ending::Stall) {
        // The socket stays open, and later requests gather in m_input unanswered.
        m_state = State::Stalled;
        return;
    }
    if (ending == ReplyPlan::Ending::Close || close) {
        m_state = State::Closing;
        // Queued bytes are still sent before the socket disconnects, which then leads to
        // discard().
        m_socket->disconnectFromHost();
        return;
    }
    m_state = State::Idle;
    // A request already in m_input raises no further readyRead, so it has to be looked for.
    // Queuing the call keeps a run of such requests from nesting.
    QMetaObject::invokeMethod(this, &HttpsTestConnection::readRequest, Qt::QueuedConnection);
}

void HttpsTestConnection::discard()
{
    m_throttle->stop();
    // A reply cut off midway is reported here, as finishReply() will not run for it.
    if (m_state == State::Sending && m_plan.ended)
        m_plan.ended();
    m_state = State::Closing;
    // Deletion waits for the event loop because the socket, a child of this object, may be
    // emitting the signal that led here.
    deleteLater();
}
