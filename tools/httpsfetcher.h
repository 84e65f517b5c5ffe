#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

// Requests to an update host with the installer's trust: the system's proxy
// settings, the system's roots and the CA built in (TALVIX_TRUSTED_CA), and
// no TLS error ever ignored.
class HttpsFetcher : public QObject {
    Q_OBJECT

public:
    struct Body {
        QByteArray bytes;
        QString error; // empty when the whole body arrived with a success status
    };

    HttpsFetcher();

    // The body of url, waited for; more than cap bytes is an error.
    Body fetch(const QString &url, qint64 cap);
    // A request of the bytes first-last (HTTP's Range), or of the whole body
    // when range is empty. Bodies travel uncompressed, as the installer's files do.
    QNetworkReply *get(const QString &url, const QByteArray &range = QByteArray());
    // Why a finished reply failed ("404 Not Found", a TLS error, ...); empty when it did not.
    static QString failureOf(QNetworkReply *reply);
    // Installers fetch over https only, and so does this.
    static bool isHttpsUrl(const QString &text);

private:
    static QNetworkRequest request(const QString &url);

    QNetworkAccessManager *manager;
};
