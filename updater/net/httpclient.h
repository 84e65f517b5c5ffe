#pragma once

#include "updater/net/addressrace.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSslError>

class HttpConnector;
class HttpReply;
class QNetworkProxy;
class QNetworkReply;
class QNetworkRequest;
class QSslSocket;

// Fetches files over HTTPS/1.1 on the calling thread, with many kept-alive
// connections per host. Qt's own client hands every request and every block
// across to a thread of its own and back, which costs more than the transfer
// of a small file and a good part of the CPU of a large one; this one does
// none of that. It goes wherever the system's proxy settings say, asked
// again for every request and redirect (see HttpConnector), and speaks
// nothing but https.
class HttpClient : public QObject {
    Q_OBJECT

public:
    explicit HttpClient(QObject *parent = nullptr);
    ~HttpClient() override;

    QNetworkReply *get(const QNetworkRequest &request);

    // Replaces the system's name lookup, for tests that need a name whose
    // addresses they choose.
    void setNameLookup(AddressRace::NameLookup lookup);

signals:
    // As the manager's: the errors are never ignored, the request fails.
    void sslErrors(QNetworkReply *reply, const QList<QSslError> &errors);

private:
    friend class HttpReply;

    // Requests in flight are what a line of 50 ms needs, and HTTP/1.1 carries
    // one per connection: with 32, 5,000 small files took 1.8 times as long
    // as curl's 64 HTTP/2 streams, with 64 1.14 times. Each connection holds
    // at most its reply's read buffer unread (1 MiB).
    static constexpr int connectionsPerHost = 64;

    // The connections to one host by one route, and the replies waiting for one.
    struct Pool {
        QList<QSslSocket *> idle;
        int inUse = 0; // carrying a reply or being opened for one
        QList<HttpReply *> waiting;
    };

    // Hands reply a connection to its host now, or once one is free.
    void connectReply(HttpReply *reply);
    QSslSocket *takeIdle(Pool &pool);
    void open(HttpReply *reply, const QNetworkProxy &route);
    // The reply is done with its place; a socket passed is clean and may be reused.
    void release(HttpReply *reply, QSslSocket *socket, bool reusable);
    // The reply no longer waits for a connection.
    void withdraw(HttpReply *reply);
    void forget(const QString &key, QSslSocket *idleSocket);

    AddressRace::NameLookup lookup;
    QHash<QString, Pool> pools;
    QHash<HttpReply *, QString> poolOf; // of each reply holding or awaiting a place
    QHash<HttpReply *, HttpConnector *> opening;
};
