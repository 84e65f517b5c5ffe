#pragma once

#include "updater/net/httpresponseparser.h"

#include <QAbstractSocket>
#include <QNetworkReply>

class HttpClient;
class QSslSocket;

// One GET of an HttpClient, seen by its caller as any network reply. Its
// bytes are read by an HttpResponseParser; while a body framed by its length
// has not wholly arrived, the reader takes it straight from the connection.
// The connection goes back to the client only once nothing of this reply is
// left in it and the reply allows it.
class HttpReply : public QNetworkReply {
    Q_OBJECT

public:
    HttpReply(HttpClient *client, const QNetworkRequest &request);
    ~HttpReply() override;

    // Sends the request on socket, an encrypted connection, new or kept alive.
    void sendOn(QSslSocket *socket, bool reused);
    // No connection could be had for it. It fails from the event loop, so
    // that whoever asked for it has connected to it first.
    void connectFailed(NetworkError code, const QString &text);
    // A kept-alive connection failed it once: it takes a new one.
    bool needsNewConnection() const;

    void abort() override;
    void setReadBufferSize(qint64 size) override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    enum class State { Waiting, Sent, Done }; // Waiting: for a connection

    void writeRequest();
    void receive();
    // Moves on as far as the connection's bytes allow; false when it cannot.
    bool readMore(qint64 cap);
    qint64 takeBody(qint64 ahead, qint64 cap);
    void headReceived();
    void followRedirect();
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
    HttpResponseParser parser;
    State state = State::Waiting;
    bool reused = false;
    bool retried = false;
    bool responseStarted = false;
    int redirects = 0;
    qint64 received = 0;
    QByteArray body; // bytes for the reader no longer in the socket
};
