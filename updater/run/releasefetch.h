#pragma once

#include "updater/net/transferwatchdog.h"
#include "updater/run/runoutcome.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QObject>

class HttpClient;
class QNetworkReply;
struct Schema;

// Fetching a release and deciding whether to accept it: the schema, its
// signature when a signing key is built in, and the rules a release must
// meet (an https base URL; with a key, not older than the installed release,
// naming when it expires and not expired). It also keeps the floor: the
// highest release completed.
class ReleaseFetch : public QObject {
    Q_OBJECT

public:
    explicit ReleaseFetch(HttpClient *client, QObject *parent = nullptr);

    // The raw Ed25519 public key that must have signed every schema; empty
    // accepts unsigned schemas.
    void setSigningKey(const QByteArray &publicKey);
    void setLimits(const TransferWatchdog::Limits &limits);

    // Asks for the schema; the caller hears its failure and hands the
    // finished reply to schemaFinished.
    QNetworkReply *requestSchema(const QString &url);
    void schemaFinished(QNetworkReply *reply);

    // Why the release may not be installed here, as the player is told; empty
    // when it may. The log says more.
    QString refusal(const Schema &release, const QString &installDirectory) const;
    // The release was accepted: no schema published before it is from now on.
    void noteAccepted(const Schema &release, const QString &installDirectory) const;
    // The release completed: no older one is accepted from now on.
    void raiseFloor(const Schema &release, const QString &installDirectory) const;

signals:
    // The schema's bytes, their signature verified when a key is set.
    void fetched(QByteArray schema);
    // The schema request failed; its reply reported it.
    void abandoned();
    // The signature could not be fetched for a reason of the network.
    void signatureUnreachable(QNetworkReply::NetworkError code);
    // The host sent what the program refuses; status is what the player sees.
    void refused(RunOutcome retry, FailureCause cause, const QString &status);

private:
    QNetworkReply *get(const QString &url, qint64 cap);
    void requestSignature(QByteArray schema);
    void signatureFinished(QNetworkReply *reply, const QByteArray &schema);
    void signatureRejected(const QByteArray &schema, const QString &why);

    HttpClient *client;
    QByteArray signingKey;
    TransferWatchdog::Limits limits;
    QString schemaUrl;
};
