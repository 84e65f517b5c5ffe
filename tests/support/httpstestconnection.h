#pragma once

#include <QByteArray>
#include <QHash>
#include <QIODevice>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <utility>

class QSslSocket;
class QTimer;

// One request as it arrived.
struct HttpRequest {
    QString path; // decoded, without query or fragment
    QByteArray method;
    QHash<QByteArray, QByteArray> headers; // lower-case names; repeated ones joined by ", "
    int earlierOnConnection = 0; // requests its connection carried before it
};

// How HttpsTestServer answers one request; the connection only carries it out.
struct ReplyPlan {
    enum class Ending { Complete, Close, Stall };

    // Body bytes are let out bytesPerTick at a time, every intervalMs.
    struct Pace {
        int intervalMs = 0; // 0: unlimited
        qint64 bytesPerTick = 0;

        static Pace perSecond(qint64 rate); // 0: unlimited
    };

    int status = 200;
    QList<std::pair<QByteArray, QByteArray>> headers; // besides the framing ones
    std::unique_ptr<QIODevice> body; // opened for reading, at the first byte to send
    qint64 contentLength = 0; // -1: none; the body then ends when the connection closes
    bool headersOnly = false;
    qint64 bodyBytesToSend = 0;
    Ending ending = Ending::Complete;
    bool flipBits = false;
    Pace pace;
    std::function<void(qint64 bytes)> bodyWritten; // told of every body chunk handed to the socket
    std::function<void()> ended; // told once, when the reply is sent whole or given up
    // When set, sent as it stands in place of everything above but the ending.
    QByteArray raw;

    void addHeader(const QByteArray &name, const QByteArray &value);
    // Sends length bytes of body, announced as the Content-Length.
    void setBody(std::unique_ptr<QIODevice> device, qint64 length);

    // A short text reply such as "404 Not Found"; the connection stays open.
    static ReplyPlan error(int status);
};

// One keep-alive HTTP/1.1 connection: parses requests one after the other and
// streams each reply body with back-pressure, so large files never sit in memory.
class HttpsTestConnection : public QObject {
    Q_OBJECT

public:
    using Responder = std::function<ReplyPlan(const HttpRequest &request)>;

    HttpsTestConnection(QSslSocket *socket, Responder responder, QObject *parent = nullptr);

    void abort();

signals:
    void bodyStarted(const QString &path);

private:
    enum class State { Idle, Sending, Stalled, Closing };

    void readRequest();
    void startReply(ReplyPlan plan, const QString &path);
    void writeHeaders();
    bool closesAfterReply() const;
    void sendBody();
    void addAllowance();
    qint64 queuedBytes() const;
    void finishReply();
    void discard();

    QSslSocket *m_socket;
    Responder m_responder;
    QTimer *m_throttle;
    QByteArray m_input;
    State m_state = State::Idle;
    bool m_clientAsksToClose = false;
    int m_requests = 0;
    ReplyPlan m_plan;
    qint64 m_remaining = 0;
    qint64 m_allowance = 0;
};
