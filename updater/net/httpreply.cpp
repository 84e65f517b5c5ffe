/*
 * Takes one GET from waiting for a connection to its end. The client hands a connection to
 * sendOn(), which writes the request; from then on receive() runs on the socket's signals and
 * moves head and body through the parser until nothing more can move. The caller's reads empty
 * body first, then the socket, and may post receive() again. A redirect, or a retry after a dead
 * kept-alive connection, lets the connection go and returns to Waiting by sendAgain(). complete()
 * and fail() are the two ends, and both give the connection up before they emit.
 */
#include "updater/net/httpreply.h"

#include "updater/net/httpclient.h"
#include "updater/net/httpconnector.h"

#include <QSslSocket>

#include <algorithm>
#include <cstring>

namespace {

// 50 redirects are followed, the 51st fails the reply; a retry does not reset the count.
constexpr int maxRedirects = 50;

// For statuses from 400 up, as complete() calls it; the parser lets none past 599. Codes without a
// case fall by their hundred: 418 gives UnknownContentError, 502 UnknownServerError.
QNetworkReply::NetworkError errorForStatus(int status)
{
    switch (status) {
    case 400:
    case 416:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentAccessDenied;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    case 405:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 407:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409:
        return QNetworkReply::ContentConflictError;
    case 410:
        return QNetworkReply::ContentGoneError;
    case 500:
        return QNetworkReply::InternalServerError;
    case 501:
        return QNetworkReply::OperationNotImplementedError;
    case 503:
        return QNetworkReply::ServiceUnavailableError;
    default:
        return status < 500 ? QNetworkReply::UnknownContentError
                            : QNetworkReply::UnknownServerError;
    }
}

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

HttpReply::HttpReply(HttpClient *client, const QNetworkRequest &request)
    : QNetworkReply(client)
    , client(client)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(QNetworkAccessManager::GetOperation);
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

HttpReply::~HttpReply()
{
    letGo();
}

// The parser is new for each attempt, while redirects, retried and received carry on. body needs
// no clearing: a redirect is followed before its body is touched, and a retry happens just when
// nothing had come.
void HttpReply::sendOn(QSslSocket *connection, bool reusedConnection)
{
    socket = connection;
    reused = reusedConnection;
    responseStarted = false;
    parser = HttpResponseParser();
    state = State::Sent;
    limitSocket();
    connect(socket, &QIODevice::readyRead, this, &HttpReply::receive);
    connect(socket, &QAbstractSocket::errorOccurred, this, &HttpReply::socketFailed);
    writeRequest();
}

// Posted with this reply as context, so it is dropped if the reply is deleted first; if it was
// aborted meanwhile, fail() finds Done and returns.
void HttpReply::connectFailed(NetworkError code, const QString &text)
{
    QMetaObject::invokeMethod(
        this, [this, code, text] { fail(code, text); }, Qt::QueuedConnection);
}

bool HttpReply::needsNewConnection() const
{
    return retried;
}

void HttpReply::writeRequest()
{
    const QUrl target = url();
    QByteArray text = "GET " + target.path(QUrl::FullyEncoded).toLatin1();
    if (text.size() == 4)
        text += '/';
    if (target.hasQuery())
        text += '?' + target.query(QUrl::FullyEncoded).toLatin1();
    text += " HTTP/1.1\r\nHost: "
        + target.adjusted(QUrl::RemoveUserInfo).authority(QUrl::FullyEncoded).toLatin1()
        + "\r\nConnection: keep-alive\r\nUser-Agent: Mozilla/5.0\r\n";
    const QNetworkRequest sent = request();
    for (const QByteArray &name : sent.rawHeaderList()) {
        // A value taken from a reply (a validator) must not end the line early.
        const QByteArray value = sent.rawHeader(name);
        if (!value.contains('\r') && !value.contains('\n'))
            text += name + ": " + value + "\r\n";
    }
    text += "\r\n";
    socket->write(text);
}

void HttpReply::receive()
{
    const qint64 cap = readBufferSize() > 0 ? readBufferSize() : LLONG_MAX;
    // readMore() can follow a redirect or run a slot that aborts, which takes the socket away or
    // brings another. The socket is compared, not just the state, because a new attempt may be in
    // Sent again already.
    const QSslSocket *connection = socket;
    while (socket == connection && state == State::Sent && readMore(cap)) { }
    if (socket != connection || state != State::Sent)
        return;
    if (parser.state() == HttpResponseParser::State::Failed) {
        fail(ProtocolFailure, parser.errorText());
        return;
    }
    if (parser.state() == HttpResponseParser::State::Complete) {
        complete();
        return;
    }
    if (bytesAvailable() > 0) {
        // received counts what has left the socket, so the sum is what has arrived: 300 bytes read
        // and 200 waiting of 1000 report 500.
        emit downloadProgress(received + bodyBytesInSocket(), parser.contentLength());
        emit readyRead();
    }
}

// takeBody() moves a known run of body bytes, the parser what lies between, such as head, chunk
// sizes and trailers. The cap is checked before the parser runs, so small chunks in its window can
// carry body past it.
bool HttpReply::readMore(qint64 cap)
{
    const bool hadHead = parser.headComplete();
    const qint64 ahead = parser.bodyBytesAhead();
    qint64 taken = 0;
    if (ahead != 0) {
        taken = takeBody(ahead, cap);
    } else if (body.size() < cap) {
        const qsizetype before = body.size();
        taken = parser.parseFrom(socket, &body);
        received += body.size() - before;
        // An unfinished status line stays in the socket and does not count, so a retry is still
        // open then.
        responseStarted = responseStarted || taken > 0;
    }
    if (!hadHead && parser.headComplete())
        headReceived();
    return taken > 0;
}

qint64 HttpReply::takeBody(qint64 ahead, qint64 cap)
{
    const qint64 available = socket->bytesAvailable();
    qint64 take = 0;
    if (parser.framing() == HttpResponseParser::Framing::Length) {
        // Left for the reader to take from the connection, unless all of it
        // is here: then it moves out, so the connection can serve others.
        take = available >= ahead ? ahead : 0;
    } else {
        // With 5000 bytes of a chunk to come, 3000 here and 500 of a cap of 2000 used, 1500 move.
        // A negative ahead means the body runs until the close.
        take = std::min({ ahead < 0 ? available : ahead, available, cap - body.size() });
    }
    if (take <= 0)
        return 0;
    body += socket->read(take);
    received += take;
    parser.bodyTaken(take);
    return take;
}

void HttpReply::headReceived()
{
    for (const QByteArray &name : rawHeaderList())
        setRawHeader(name, QByteArray()); // of an earlier attempt
    // The field may read "5, 5" when sent twice, so the parsed number is set below in its place.
    for (const auto &[name, value] : parser.fields()) {
        if (name.compare("Content-Length", Qt::CaseInsensitive) != 0)
            setRawHeader(name, value);
    }
    // The one length the body is read by; none when chunks frame it.
    if (parser.contentLength() >= 0)
        setRawHeader("Content-Length", QByteArray::number(parser.contentLength()));
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, parser.status());
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, parser.reasonPhrase());
    if (isRedirect(parser.status()) && !parser.field("Location").isEmpty()) {
        followRedirect();
        return;
    }
    emit metaDataChanged();
}

void HttpReply::followRedirect()
{
    // Resolved against the URL of this hop, which restartAt() keeps up to date: "b" from /x/a
    // leads to /x/b.
    const QUrl target = url().resolved(QUrl::fromEncoded(parser.field("Location")));
    if (++redirects > maxRedirects)
        fail(TooManyRedirectsError, "Too many redirects");
    else if (target.scheme() != QLatin1String("https") || target.host().isEmpty())
        fail(InsecureRedirectError, "Redirect to a less safe place refused");
    else
        restartAt(target);
}

void HttpReply::restartAt(const QUrl &target)
{
    letGo();
    setUrl(target);
    emit redirected(target);
    sendAgain();
}

void HttpReply::sendAgain()
{
    // Set first, so that a sendOn() from within connectReply() is not undone.
    state = State::Waiting;
    client->connectReply(this);
}

qint64 HttpReply::bodyBytesInSocket() const
{
    if (!socket || state != State::Sent || parser.framing() != HttpResponseParser::Framing::Length)
        return 0;
    return qMin(socket->bytesAvailable(), parser.bodyBytesAhead());
}

void HttpReply::socketFailed(QAbstractSocket::SocketError socketError)
{
    if (state != State::Sent)
        return;
    // What arrived before the connection broke may be the whole reply.
    const QSslSocket *connection = socket;
    receive();
    if (socket != connection || state != State::Sent)
        return;
    // A close by the server ends such a body; another socket error, such as a timeout, fails it. A
    // body with a length or chunks that was cut short goes on to the cases below.
    if (socketError == QAbstractSocket::RemoteHostClosedError && parser.bodyBytesAhead() < 0) {
        // The end of the body: all that arrived is the reader's, read or not.
        const QByteArray rest = socket->readAll();
        // Taken whatever the read buffer size, because complete() gives the socket away.
        body += rest;
        received += rest.size();
        parser.connectionClosed();
        complete();
        return;
    }
    if (reused && !responseStarted && !retried) {
        // A kept-alive connection the server had closed meanwhile, and
        // likely others with it: once more, on a new one.
        retried = true;
        letGo();
        sendAgain();
        return;
    }
    fail(HttpConnector::networkError(socketError), socket->errorString());
}

void HttpReply::complete()
{
    // Bytes after the reply are no reply of ours: the connection goes with them.
    const bool clean = parser.keepsConnection() && socket->bytesAvailable() == 0
        && socket->state() == QAbstractSocket::ConnectedState;
    detach(clean);
    // Set before the signals, so an abort() from a slot does nothing.
    state = State::Done;
    const int status = parser.status();
    if (status >= 400) {
        setError(errorForStatus(status),
            QString("Error transferring %1 - server replied: %2")
                .arg(url().toString(),
                    attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
        emit errorOccurred(error());
    }
    setFinished(true);
    emit downloadProgress(received, received);
    if (!body.isEmpty())
        emit readyRead();
    emit readChannelFinished();
    emit finished();
}

// The first end counts; later calls return at once. Bytes already in body stay readable, those
// still in the socket are lost with it.
void HttpReply::fail(NetworkError code, const QString &text)
{
    if (state == State::Done)
        return;
    letGo();
    state = State::Done;
    setError(code, text);
    setFinished(true);
    emit errorOccurred(code);
    emit readChannelFinished();
    emit finished();
}

void HttpReply::letGo()
{
    if (state == State::Waiting)
        client->withdraw(this);
    else if (socket)
        detach(false);
}

void HttpReply::detach(bool reusable)
{
    QSslSocket *connection = socket;
    // Cleared and cut off before release(), so that nothing the connection does next, for another
    // reply or in closing, reaches this one.
    socket = nullptr;
    disconnect(connection, nullptr, this, nullptr);
    client->release(this, connection, reusable);
}

void HttpReply::abort()
{
    fail(OperationCanceledError, "Operation canceled");
}

qint64 HttpReply::bytesAvailable() const
{
    return body.size() + bodyBytesInSocket() + QNetworkReply::bytesAvailable();
}

bool HttpReply::isSequential() const
{
    return true;
}

qint64 HttpReply::readData(char *data, qint64 maxSize)
{
    qint64 taken = qMin<qint64>(maxSize, body.size());
    if (taken > 0) {
        std::memcpy(data, body.constData(), size_t(taken));
        body.remove(0, taken);
    }
    const qint64 direct = qMin(maxSize - taken, bodyBytesInSocket());
    if (direct > 0) {
        const qint64 got = qMax<qint64>(socket->read(data + taken, direct), 0);
        taken += got;
        received += got;
        // May bring the parser to Complete; the receive() posted below then ends the reply.
        parser.bodyTaken(got);
    }
    // Finished here, or room again for bytes the connection holds: picked up
    // from the loop, not inside the caller's read.
    if (socket && state == State::Sent
        && (parser.state() == HttpResponseParser::State::Complete
            || (parser.framing() != HttpResponseParser::Framing::Length
                && socket->bytesAvailable() > 0)))
        QMetaObject::invokeMethod(this, &HttpReply::receive, Qt::QueuedConnection);
    // 0 means nothing for now, -1 the end, which a caller may hear just once the reply has
    // finished.
    if (taken == 0 && isFinished())
        return -1;
    return taken;
}

void HttpReply::setReadBufferSize(qint64 size)
{
    QNetworkReply::setReadBufferSize(size);
    limitSocket();
}

// The parser leaves an unfinished line in the socket, so with a buffer shorter than the line it
// would wait for an end that could not arrive. 0 lifts the limit.
void HttpReply::limitSocket()
{
    // The connection reads no further ahead of the reader than its read
    // buffer, with room for a whole head, so memory stays bounded and each
    // block is decrypted while it is still in the cache.
    if (socket)
        socket->setReadBufferSize(readBufferSize() > 0
                ? qMax(readBufferSize(),
                    HttpResponseParser::maxHeadBytes + HttpResponseParser::readAhead)
                : 0);
}

qint64 HttpReply::writeData(const char *, qint64)
{
    return -1;
}
