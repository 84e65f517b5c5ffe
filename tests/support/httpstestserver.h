#pragma once

#include "httpstestconnection.h"

#include <QHash>
#include <QObject>
#include <QStringList>

class QSslServer;

// An HTTPS/1.1 server on 127.0.0.1 for tests: serves files from memory or disk
// and breaks chosen replies on purpose.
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
    };
    Q_ENUM(Fault)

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

    int requestCount(const QString &urlPath) const;
    QStringList requests() const; // in arrival order

    void closeAllConnections();

    static QByteArray caCertificatePem();
    // Makes QSslConfiguration::defaultConfiguration() trust the test CA.
    static void trustTestCa();

signals:
    void requestReceived(const QString &urlPath);
    void bodyStarted(const QString &urlPath); // the headers of a 200 reply were written

private:
    struct File {
        QByteArray body;
        QString localFile; // read from disk when set
    };

    void acceptConnections();
    ReplyPlan respond(const QByteArray &method, const QString &path);
    ReplyPlan planFile(const QString &path) const;
    std::unique_ptr<QIODevice> openFile(const QString &path) const;

    QSslServer *m_server;
    QHash<QString, File> m_files;
    QHash<QString, Fault> m_faults;
    QStringList m_requests;
    qint64 m_bytesPerSecond = 0;
};
