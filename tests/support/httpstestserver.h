#pragma once

#include "deflatedevice.h"
#include "httpstestconnection.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QStringList>

class QSslServer;

// An HTTPS/1.1 server on 127.0.0.1 for tests: serves files from memory or disk,
// with byte ranges, validators and optional compression, and breaks chosen
// replies on purpose.
class HttpsTestServer : public QObject {
    Q_OBJECT

public:
    enum class Certificate {
        Trusted,
        Untrusted,
        WrongHost,
        Expired,
        // For updates.talvix.test, which only ConnectProxy reaches.
        NamedHost,
        UntrustedNamedHost,
    };
    Q_ENUM(Certificate)
    enum class Fault {
        None,
        NotFound404,
        ServerError500,
        CloseMidBody, // full Content-Length, about half the body, then the connection closes
        Stall, // headers and about half the body, then silence on an open connection
        WrongBody, // same length, every bit flipped
        // 200, no Content-Length, "Connection: close", then body bytes until the client
        // leaves. Needs no file.
        EndlessBody,
        // A Content-Length twice the body's (1 for an empty one), the body, then the
        // connection closes.
        WrongLength,
        SlowDrip, // true Content-Length, then one body byte every drip interval
        IgnoreRange, // Range and If-Range are ignored: always 200 with the whole body
        // A request with a Range is answered 416, as by a server whose file is
        // shorter than the client thinks; one without gets the whole body.
        RefuseRange,
    };
    Q_ENUM(Fault)

    // One request and what the reply did so far.
    struct RequestRecord : HttpRequest {
        int status = 0;
        qint64 bodyBytesSent = 0; // handed to the socket, which may be fewer than announced
    };

    explicit HttpsTestServer(
        Certificate certificate = Certificate::Trusted, QObject *parent = nullptr);

    bool listen(quint16 port = 0); // 0: any free port
    quint16 port() const;
    QString baseUrl() const; // "https://127.0.0.1:PORT"

    // Applies to connections accepted from now on.
    void setCertificate(Certificate certificate);

    // Paths are the decoded URL path and start with '/'.
    void addFile(const QString &urlPath, const QByteArray &body);
    void addFileFromDisk(const QString &urlPath, const QString &localFile);
    void removeFile(const QString &urlPath);
    void setFault(const QString &urlPath, Fault fault);
    void setBytesPerSecond(qint64 rate); // for bodies started from now on; 0: unlimited
    void setDripInterval(int milliseconds); // of SlowDrip, for bodies started from now on

    // Validators: a file added from memory has the ETag "<hex of its SHA-256 prefix>",
    // one from disk "<mtime>-<size>" in hex (hashing a large file would hold up the
    // tests' event loop); Last-Modified is the time it was added, or its modification
    // time on disk. setETag() takes the header value, quotes included, and counts as a
    // change of the file: its Last-Modified moves on too. No effect on a path without a file.
    void setETag(const QString &urlPath, const QByteArray &etag);
    // When the request accepts gzip or deflate, a whole-body reply of this path is
    // compressed (gzip preferred) and carries a weak ETag, as nginx does. Range replies
    // stay uncompressed.
    void setOfferCompression(const QString &urlPath, bool offer);

    // Every reply of this path is these bytes, sent as they stand; after them
    // the connection ends as ending says.
    void setRawReply(const QString &urlPath, const QByteArray &reply,
        ReplyPlan::Ending ending = ReplyPlan::Ending::Complete);

    // From now on, a connection that carried this many replies is closed
    // when the next request arrives on it, which is neither answered nor
    // recorded: as by a server that dropped it meanwhile. 0: never.
    void dropConnectionsAfter(int replies);

    int requestCount(const QString &urlPath) const;
    int connectionCount() const; // accepted so far
    // The most requests whose replies were on their way at the same moment:
    // received and not yet sent whole (or given up).
    int mostRequestsAtOnce() const;
    QStringList requests() const; // in arrival order
    QList<RequestRecord> requestRecords() const; // in arrival order
    qint64 bodyBytesSent(const QString &urlPath) const;

    void closeAllConnections();

    static QByteArray caCertificatePem();
    // Makes QSslConfiguration::defaultConfiguration() trust the test CA.
    static void trustTestCa();

signals:
    void requestReceived(const QString &urlPath);
    void bodyStarted(const QString &urlPath); // the headers of a 200 or 206 reply were written

private:
    struct File {
        QByteArray body;
        QString localFile; // read from disk when set
        QByteArray etag; // empty: made from the file on disk, see resolved()
        QDateTime lastModified; // invalid: the file's modification time on disk
    };

    void acceptConnections();
    ReplyPlan respond(const HttpRequest &request);
    ReplyPlan planFile(const HttpRequest &request) const;
    ReplyPlan planEndless() const;
    ReplyPlan planCompressed(const File &file, DeflateDevice::Format format) const;
    void applyFault(ReplyPlan &plan, Fault fault) const;
    std::unique_ptr<QIODevice> openFile(const File &file) const;
    File resolved(const File &file) const;

    QSslServer *m_server;
    QHash<QString, File> m_files;
    QHash<QString, Fault> m_faults;
    QSet<QString> m_compressed;
    QHash<QString, std::pair<QByteArray, ReplyPlan::Ending>> m_rawReplies;
    int m_connections = 0;
    QList<RequestRecord> m_records;
    int m_answering = 0;
    int m_mostAnswering = 0;
    qint64 m_bytesPerSecond = 0;
    int m_dripIntervalMs = 1000;
    int m_repliesPerConnection = 0;
};
