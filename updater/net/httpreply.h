#pragma once

#include <QAbstractSocket>
#include <QNetworkReply>

class HttpClient;
class QSslSocket;

// One GET of an HttpClient, seen by its caller as any network reply. While
// the whole body has not arrived, the bytes are read straight from the
// connection; the connection goes back to the client only once nothing of
// this reply is left in it.
class HttpReply : public QNetworkReply {
    Q_OBJECT

public:
    HttpReply(HttpClient *client, const QNetworkRequest &request);
    ~HttpReply() override;

    QString hostKey() const;
    // Sends the request on socket, which is connected (reused) or connecting.
    void sendOn(QSslSocket *socket, bool reused);

    void abort() override;
    void setReadBufferSize(qint64 size) override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    enum class State { Waiting, Status, Headers, Body, Done };
    enum class Framing { Length, Chunked, UntilClose };
    enum class ChunkPart { Size, Data, DataEnd, Trailer };

    void writeRequest();
    void receive();
    bool readStatusLine();
    bool readHeaderLines();
    void headersComplete();
    void followRedirect();
    void receiveBody();
    void receiveChunks();
    qint64 bodyBytesInSocket() const;
    void limitSocket();
    void socketFailed(QAbstractSocket::SocketError socketError);
    void complete();
    void fail(NetworkError code, const QString &text);
    // Gives up the connection, or the place in the queue for one.
    void letGo();
    void detach(bool reusable);
    void restartAt(const QUrl &url);
    // Queues the request again, once its connection is let go.
    void sendAgain();

    HttpClient *client;
    QSslSocket *socket = nullptr;
    bool reused = false;
    bool retried = false;
    bool responseStarted = false;
    State state = State::Waiting;
    Framing framing = Framing::Length;
    ChunkPart chunkPart = ChunkPart::Size;
    bool keepAlive = true;
    int status = 0;
    int headerBytes = 0;
    int redirects = 0;
    qint64 remaining = 0; // of the body (Length) or of the chunk (Chunked)
    qint64 received = 0;
    qint64 total = -1;
    QByteArray body; // bytes for the reader no longer in the socket
};
