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
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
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

bool asksToClose(const QList<QByteArray> &headerLines)
{
    for (const QByteArray &line : headerLines) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare("connection", Qt::CaseInsensitive) == 0
            && line.mid(colon + 1).trimmed().compare("close", Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

ReplyPlan ReplyPlan::error(int status)
{
    auto text = std::make_unique<QBuffer>();
    text->setData(QByteArray::number(status) + ' ' + reasonPhrase(status) + '\n');
    text->open(QIODevice::ReadOnly);

    ReplyPlan plan;
    plan.status = status;
    plan.body = std::move(text);
    return plan;
}

HttpsTestConnection::HttpsTestConnection(QSslSocket *socket, Responder responder, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_responder(std::move(responder))
    , m_throttle(new QTimer(this))
{
    m_socket->setParent(this);
    m_throttle->setInterval(ThrottleIntervalMs);
    connect(m_throttle, &QTimer::timeout, this, &HttpsTestConnection::addAllowance);
    connect(m_socket, &QSslSocket::readyRead, this, &HttpsTestConnection::readRequest);
    connect(m_socket, &QSslSocket::bytesWritten, this, &HttpsTestConnection::sendBody);
    connect(m_socket, &QSslSocket::encryptedBytesWritten, this, &HttpsTestConnection::sendBody);
    connect(m_socket, &QSslSocket::disconnected, this, &HttpsTestConnection::discard);
    // The request may have arrived together with the end of the handshake.
    QMetaObject::invokeMethod(this, &HttpsTestConnection::readRequest, Qt::QueuedConnection);
}

void HttpsTestConnection::abort()
{
    m_socket->abort();
    discard();
}

// Requests are answered one at a time; finishReply() comes back here for the next one.
void HttpsTestConnection::readRequest()
{
    m_input += m_socket->readAll();
    const qsizetype end = m_input.indexOf("\r\n\r\n");
    if (m_state != State::Idle || end < 0)
        return;

    QList<QByteArray> lines = m_input.left(end).split('\n');
    m_input.remove(0, end + 4);
    const QList<QByteArray> requestLine = lines.takeFirst().trimmed().split(' ');
    m_closeAfterReply = asksToClose(lines);
    if (requestLine.size() != 3) {
        m_closeAfterReply = true;
        startReply(ReplyPlan::error(400), QString());
        return;
    }
    const QString path = decodedPath(requestLine.at(1));
    startReply(m_responder(requestLine.at(0), path), path);
}

void HttpsTestConnection::startReply(ReplyPlan plan, const QString &path)
{
    m_plan = std::move(plan);
    const qint64 size = m_plan.body ? m_plan.body->size() : 0;
    writeHeaders(m_plan.status, size);

    m_state = State::Sending;
    m_remaining = 0;
    if (!m_plan.headersOnly)
        m_remaining = m_plan.bodyBytesToSend < 0 ? size : qMin(size, m_plan.bodyBytesToSend);
    m_allowance = 0;
    if (m_plan.bytesPerSecond > 0)
        m_throttle->start();
    if (m_plan.status == 200 && !m_plan.headersOnly)
        emit bodyStarted(path);
    sendBody();
}

void HttpsTestConnection::writeHeaders(int status, qint64 contentLength)
{
    m_socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status)
        + "\r\n"
          "Content-Type: application/octet-stream\r\n"
          "Content-Length: "
        + QByteArray::number(contentLength)
        + "\r\n"
          "Connection: "
        + (m_closeAfterReply ? "close" : "keep-alive")
        + "\r\n"
          "\r\n");
}

void HttpsTestConnection::sendBody()
{
    if (m_state != State::Sending)
        return;
    const bool throttled = m_plan.bytesPerSecond > 0;
    while (m_remaining > 0 && queuedBytes() < MaxQueuedBytes) {
        const qint64 size = qMin(m_remaining, throttled ? qMin(ChunkSize, m_allowance) : ChunkSize);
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
        m_remaining -= chunk.size();
        if (throttled)
            m_allowance -= chunk.size();
    }
    if (m_remaining == 0)
        finishReply();
}

void HttpsTestConnection::addAllowance()
{
    m_allowance += qMax<qint64>(1, m_plan.bytesPerSecond * ThrottleIntervalMs / 1000);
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
    const ReplyPlan::Ending ending = m_plan.ending;
    m_plan = ReplyPlan();

    if (ending == ReplyPlan::Ending::Stall) {
        m_state = State::Stalled;
        return;
    }
    if (ending == ReplyPlan::Ending::Close || m_closeAfterReply) {
        m_state = State::Closing;
        m_socket->disconnectFromHost();
        return;
    }
    m_state = State::Idle;
    QMetaObject::invokeMethod(this, &HttpsTestConnection::readRequest, Qt::QueuedConnection);
}

void HttpsTestConnection::discard()
{
    m_throttle->stop();
    m_state = State::Closing;
    deleteLater();
}
