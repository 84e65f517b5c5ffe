#pragma once

#include "updater/net/addressrace.h"
#include "updater/net/httpresponseparser.h"

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QObject>
#include <QSslError>
#include <QUrl>

#include <optional>

class QSslSocket;

// Opens one encrypted connection to a URL's host by the way the system's
// proxy settings give for it: straight, through an HTTP proxy's tunnel
// (CONNECT), or through a SOCKS5 proxy. Straight or to an HTTP proxy, the
// addresses are raced (AddressRace). Whichever the way, the certificate is
// checked against the URL's host name with the trust of every connection,
// and a proxy's answer is bounded like a server's.
class HttpConnector : public QObject {
    Q_OBJECT

public:
    // The way to url's host: NoProxy for straight; none when every proxy
    // the system gives is of a kind that cannot carry an encrypted
    // connection (a caching proxy).
    static std::optional<QNetworkProxy> routeFor(const QUrl &url);
    // Connections to one host by one route may serve each other's requests.
    static QString poolKey(const QUrl &url, const QNetworkProxy &route);
    static QNetworkReply::NetworkError networkError(QAbstractSocket::SocketError error);

    HttpConnector(const QUrl &url, const QNetworkProxy &route, AddressRace::NameLookup lookup,
        QObject *parent = nullptr);

    void start();

signals:
    // Encrypted and checked, without parent; the receiver owns it.
    void connected(QSslSocket *socket);
    void failed(QNetworkReply::NetworkError error, const QString &text);
    void sslErrors(const QList<QSslError> &errors);

private:
    void reached(QSslSocket *connection);
    void askForTunnel();
    void readTunnelReply();
    void encrypt();
    void handOver();
    void socketFailed(QAbstractSocket::SocketError error);
    void fail(QNetworkReply::NetworkError error, const QString &text);

    QUrl url;
    QNetworkProxy route;
    AddressRace::NameLookup lookup;
    QSslSocket *socket = nullptr;
    bool proxyPhase = false; // until the tunnel is open, failures are the proxy's
    bool failedOnce = false;
    HttpResponseParser tunnelReply { HttpResponseParser::Request::Connect };
};
