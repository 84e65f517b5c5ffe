#include "updater/net/httpreply.h"

#include "updater/net/httpclient.h"

#include <QSslSocket>

#include <algorithm>
#include <cstring>

namespace {

constexpr qint64 maxLineLength = 8 * 1024;
constexpr int maxHeaderBytes = 64 * 1024;
constexpr int maxRedirects = 50;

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

QNetworkReply::NetworkError errorForSocket(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError:
        return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError:
        return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError:
        return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError:
        return QNetworkReply::SslHandshakeFailedError;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A length of decimal digits only, small enough to add to.
qint64 parseLength(const QByteArray &text, int base)
{
    if (text.isEmpty() || text.size() > 15)
        return -1;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, base);
    const bool digitsOnly = std::all_of(text.cbegin(), text.cend(),
        [base](char c) { return base == 10 ? isdigit(uchar(c)) : isxdigit(uchar(c)); });
    return ok && digitsOnly ? value : -1;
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

QString HttpReply::hostKey() const
{
    return url().host() + ':' + QString::number(url().port(443));
}

void HttpReply::sendOn(QSslSocket *connection, bool reusedConnection)
{
    socket = connection;
    reused = reusedConnection;
    responseStarted = false;
    state = State::Status;
    limitSocket();
    connect(socket, &QIODevice::readyRead, this, &HttpReply::receive);
    connect(socket, &QAbstractSocket::errorOccurred, this, &HttpReply::socketFailed);
    connect(socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError> &errors) {
        emit sslErrors(errors);
        emit client->sslErrors(this, errors);
    });
    if (socket->isEncrypted())
        writeRequest();
    else
        connect(socket, &QSslSocket::encrypted, this, &HttpReply::writeRequest);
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
    while (socket && (state == State::Status || state == State::Headers)) {
        if (!(state == State::Status ? readStatusLine() : readHeaderLines()))
            return;
    }
    if (!socket || state != State::Body)
        return;
    if (framing == Framing::Chunked)
        receiveChunks();
    else
        receiveBody();
}

bool HttpReply::readStatusLine()
{
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > maxLineLength)
            fail(ProtocolFailure, "Status line too long");
        return false;
    }
    responseStarted = true;
    const QByteArray line = socket->readLine(maxLineLength + 1).trimmed();
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() < 2 || !parts[0].startsWith("HTTP/1.") || parts[1].size() != 3
        || parseLength(parts[1], 10) < 100) {
        fail(ProtocolFailure, "Not an HTTP/1 reply");
        return false;
    }
    status = parts[1].toInt();
    keepAlive = parts[0] != "HTTP/1.0";
    for (const QByteArray &name : rawHeaderList())
        setRawHeader(name, QByteArray());
    setAttribute(
        QNetworkRequest::HttpReasonPhraseAttribute, line.mid(parts[0].size() + 5).trimmed());
    headerBytes = 0;
    state = State::Headers;
    return true;
}

bool HttpReply::readHeaderLines()
{
    while (socket->canReadLine()) {
        const QByteArray line = socket->readLine(maxLineLength + 1);
        headerBytes += line.size();
        if (headerBytes > maxHeaderBytes || !line.endsWith('\n')) {
            fail(ProtocolFailure, "Reply headers too long");
            return false;
        }
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty()) {
            headersComplete();
            return true;
        }
        const int colon = trimmed.indexOf(':');
        if (colon <= 0) {
            fail(ProtocolFailure, "Malformed reply header");
            return false;
        }
        const QByteArray name = trimmed.left(colon).trimmed();
        const QByteArray value = trimmed.mid(colon + 1).trimmed();
        setRawHeader(name, hasRawHeader(name) ? rawHeader(name) + ", " + value : value);
    }
    if (socket->bytesAvailable() > maxLineLength)
        fail(ProtocolFailure, "Reply header line too long");
    return false;
}

void HttpReply::headersComplete()
{
    if (status < 200) {
        state = State::Status; // an interim reply; the real one follows
        return;
    }
    const QByteArray connection = rawHeader("Connection").toLower();
    if (connection.contains("close"))
        keepAlive = false;
    else if (connection.contains("keep-alive"))
        keepAlive = true;
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
    if (isRedirect(status) && hasRawHeader("Location")) {
        followRedirect();
        return;
    }
    received = 0;
    remaining = 0;
    total = -1;
    if (rawHeader("Transfer-Encoding").toLower().contains("chunked")) {
        framing = Framing::Chunked;
        chunkPart = ChunkPart::Size;
    } else if (hasRawHeader("Content-Length")) {
        framing = Framing::Length;
        remaining = total = parseLength(rawHeader("Content-Length"), 10);
        if (total < 0) {
            fail(ProtocolFailure, "Malformed Content-Length");
            return;
        }
    } else if (status == 204 || status == 304) {
        framing = Framing::Length;
        total = 0;
    } else {
        framing = Framing::UntilClose;
        keepAlive = false;
    }
    state = State::Body;
    emit metaDataChanged();
}

void HttpReply::followRedirect()
{
    const QUrl target = url().resolved(QUrl::fromEncoded(rawHeader("Location")));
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
    state = State::Waiting;
    client->connectReply(this);
}

qint64 HttpReply::bodyBytesInSocket() const
{
    if (!socket || state != State::Body || framing != Framing::Length)
        return 0;
    return qMin(socket->bytesAvailable(), remaining);
}

void HttpReply::receiveBody()
{
    if (framing == Framing::UntilClose) {
        const qint64 room = readBufferSize() > 0 ? readBufferSize() - body.size() : LLONG_MAX;
        const QByteArray more = socket->read(qMin(room, socket->bytesAvailable()));
        body += more;
        received += more.size();
    } else if (bodyBytesInSocket() == remaining) {
        // All of it is here: the rest moves out so the connection can serve others.
        body += socket->read(remaining);
        received += remaining;
        remaining = 0;
        complete();
        return;
    }
    const qint64 available = bytesAvailable();
    if (available > 0) {
        emit downloadProgress(received + bodyBytesInSocket(), total);
        emit readyRead();
    }
}

void HttpReply::receiveChunks()
{
    const qint64 cap = readBufferSize() > 0 ? readBufferSize() : LLONG_MAX;
    const int before = body.size();
    while (socket && body.size() < cap) {
        if (chunkPart == ChunkPart::Data) {
            const qint64 take
                = std::min({ remaining, socket->bytesAvailable(), cap - body.size() });
            if (take <= 0)
                break;
            body += socket->read(take);
            received += take;
            remaining -= take;
            if (remaining == 0)
                chunkPart = ChunkPart::DataEnd;
            continue;
        }
        if (!socket->canReadLine()) {
            if (socket->bytesAvailable() > maxLineLength)
                fail(ProtocolFailure, "Chunk line too long");
            break;
        }
        const QByteArray line = socket->readLine(maxLineLength + 1).trimmed();
        if (chunkPart == ChunkPart::Size) {
            const int extension = line.indexOf(';');
            remaining = parseLength((extension < 0 ? line : line.left(extension)).trimmed(), 16);
            if (remaining < 0) {
                fail(ProtocolFailure, "Malformed chunk size");
                return;
            }
            chunkPart = remaining > 0 ? ChunkPart::Data : ChunkPart::Trailer;
        } else if (chunkPart == ChunkPart::DataEnd) {
            chunkPart = ChunkPart::Size;
        } else if (line.isEmpty()) {
            complete();
            return;
        }
    }
    if (body.size() > before) {
        emit downloadProgress(received, total);
        emit readyRead();
    }
}

void HttpReply::socketFailed(QAbstractSocket::SocketError socketError)
{
    if (state == State::Done)
        return;
    if (state == State::Body && framing == Framing::UntilClose
        && socketError == QAbstractSocket::RemoteHostClosedError) {
        // The end of the body: all that arrived is the reader's, read or not.
        const QByteArray rest = socket->readAll();
        body += rest;
        received += rest.size();
        complete();
        return;
    }
    if (state == State::Body) {
        // What arrived before the connection broke may be the whole reply.
        receive();
        if (state == State::Done)
            return;
    }
    if (reused && !responseStarted && !retried) {
        // A kept-alive connection the server had closed meanwhile: try a fresh one.
        retried = true;
        letGo();
        sendAgain();
        return;
    }
    fail(errorForSocket(socketError), socket->errorString());
}

void HttpReply::complete()
{
    const bool clean = keepAlive && socket->bytesAvailable() == 0
        && socket->state() == QAbstractSocket::ConnectedState;
    detach(clean);
    state = State::Done;
    if (status >= 400) {
        setError(errorForStatus(status),
            QString("Error transferring %1 - server replied: %2")
                .arg(url().toString(),
                    attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
        emit errorOccurred(error());
    }
    setFinished(true);
    emit downloadProgress(received, total >= 0 ? total : received);
    if (!body.isEmpty())
        emit readyRead();
    emit readChannelFinished();
    emit finished();
}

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
        remaining -= got;
    }
    // Finished here, or room again for bytes the connection holds: picked up
    // from the loop, not inside the caller's read.
    if (socket && state == State::Body
        && (framing == Framing::Length ? remaining == 0 : socket->bytesAvailable() > 0))
        QMetaObject::invokeMethod(this, &HttpReply::receive, Qt::QueuedConnection);
    if (taken == 0 && isFinished())
        return -1;
    return taken;
}

void HttpReply::setReadBufferSize(qint64 size)
{
    QNetworkReply::setReadBufferSize(size);
    limitSocket();
}

void HttpReply::limitSocket()
{
    // The connection reads no further ahead of the reader than its read
    // buffer, with room for a whole header block, so memory stays bounded
    // and each block is decrypted while it is still in the cache.
    if (socket)
        socket->setReadBufferSize(
            readBufferSize() > 0 ? qMax(readBufferSize(), qint64(maxHeaderBytes)) : 0);
}

qint64 HttpReply::writeData(const char *, qint64)
{
    return -1;
}
