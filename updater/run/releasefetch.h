#pragma once

#include "updater/net/transferwatchdog.h"
#include "updater/run/runoutcome.h"

#include <QByteArray>
#include <QObject>

class QNetworkAccessManager;
class QNetworkReply;
struct Schema;

// Fetching a release and deciding whether to accept it: the schema, its
// signature when a signing key is built in, and the rules a release must
// meet (an https base URL; with a key, not older than the installed release
// and not expired). It also keeps the floor: the highest release completed.
class ReleaseFetch : public QObject {
    Q_OBJECT

public:
    explicit ReleaseFetch(QNetworkAccessManager *manager, QObject *parent = nullptr);

    // The raw Ed25519 public key that must have signed every schema; empty
    // accepts unsigned schemas.
    void setSigningKey(const QByteArray &publicKey);
    void setLimits(const TransferWatchdog::Limits &limits);

    // Asks for the schema; the caller hands the finished reply to schemaFinished.
    QNetworkReply *requestSchema(const QString &url);
    void schemaFinished(QNetworkReply *reply);

    // Whether the release may be installed here; says why not in the log.
    bool accept(const Schema &release, const QString &installDirectory) const;
    // The release completed: no older one is accepted from now on.
    void raiseFloor(const Schema &release, const QString &installDirectory) const;

signals:
    // Every request, for the caller to hear its failure.
    void requestSent(QNetworkReply *reply);
    // The schema's bytes, their signature verified when a key is set.
    void fetched(QByteArray schema);
    // A request failed; its reply reported it.
    void abandoned();
    // The host sent what the program refuses; status is what the player sees.
    void refused(RunOutcome retry, FailureCause cause, const QString &status);

private:
    QNetworkReply *get(const QString &url, qint64 cap);
    void requestSignature(QByteArray schema);
    void signatureFinished(QNetworkReply *reply, const QByteArray &schema);

    QNetworkAccessManager *manager;
    QByteArray signingKey;
    TransferWatchdog::Limits limits;
    QString schemaUrl;
};
