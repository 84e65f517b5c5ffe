#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QSslError>

class HttpReply;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QSslSocket;

// Fetches files over HTTPS/1.1 on the calling thread, with a few kept-alive
// connections per host. Qt's own client hands every request and every block
// across to a thread of its own and back, which costs more than the transfer
// of a small file and a good part of the CPU of a large one; this one does
// none of that. What it does not speak (a proxy, anything but https) goes to
// the manager it was given.
class HttpClient : public QObject {
    Q_OBJECT

public:
    explicit HttpClient(QNetworkAccessManager *manager);
    ~HttpClient() override;

    QNetworkReply *get(const QNetworkRequest &request);

signals:
    // As the manager's: the errors are never ignored, the request fails.
    void sslErrors(QNetworkReply *reply, const QList<QSslError> &errors);

private:
    friend class HttpReply;

    static constexpr int connectionsPerHost = 6;

    bool reachesDirectly(const QUrl &url) const;
    // Hands reply a connection to its host now, or once one is free.
    void connectReply(HttpReply *reply);
    // The reply is done with its connection; a socket passed is clean and may be reused.
    void release(HttpReply *reply, QSslSocket *socket, bool reusable);
    // The reply no longer waits for a connection.
    void withdraw(HttpReply *reply);
    void forget(const QString &key, QSslSocket *idleSocket);

    QNetworkAccessManager *manager;
    QHash<QString, QList<QSslSocket *>> idle;
    QHash<QString, int> inUse;
    QHash<QString, QList<HttpReply *>> waiting;
};
