/*
 * Downloads a schema, adds a detached signature check when a signing key is set, and judges
 * whether the parsed release may be installed. requestSchema must come first, as it stores the URL
 * from which the signature's is built; the caller then hands the finished reply to schemaFinished.
 * From there each fetch ends in one signal: fetched, abandoned, signatureUnreachable or refused.
 * The later calls work on the parsed schema and share a floor kept in the state folder, which
 * refusal reads and noteAccepted and raiseFloor move.
 */
#include "updater/run/releasefetch.h"

#include "common/diagnostics.h"
#include "common/owntexts.h"
#include "common/statefolder.h"
#include "updater/net/cappedbody.h"
#include "updater/net/httpclient.h"
#include "updater/release/ed25519.h"
#include "updater/release/schemareader.h"
#include "updater/state/highestrelease.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace {

// Large enough for a release of 200,000 files; a signature is a line of base64.
constexpr qint64 schemaCap = 64ll << 20;
constexpr qint64 signatureCap = 4096;

// Opened anew for each call, so the file in the state folder, not this object, carries the floor
// from one run to the next.
HighestRelease floorOf(const QString &installDirectory)
{
    return HighestRelease(StateFolder(installDirectory).filePath("highest-release"));
}

} // namespace

ReleaseFetch::ReleaseFetch(HttpClient *client, QObject *parent)
    : QObject(parent)
    , client(client)
{
    // 300,000 ms, or five minutes, for one transfer. setLimits replaces the whole struct, this
    // deadline included.
    limits.deadlineMs = 5 * 60 * 1000;
}

void ReleaseFetch::setSigningKey(const QByteArray &publicKey)
{
    signingKey = publicKey;
}

void ReleaseFetch::setLimits(const TransferWatchdog::Limits &schemaLimits)
{
    limits = schemaLimits;
}

QNetworkReply *ReleaseFetch::requestSchema(const QString &url)
{
    schemaUrl = url;
    return get(url, schemaCap);
}

// Schema and signature both come through here, so the same limits apply to both and only the cap
// differs. The body and the watchdog are given the reply as they are made; schemaFinished and
// signatureFinished find the body again among its children.
QNetworkReply *ReleaseFetch::get(const QString &url, qint64 cap)
{
    QNetworkReply *reply = client->get(QNetworkRequest(QUrl(url, QUrl::TolerantMode)));
    // The manager's finished(), which deletes its replies, never sees these.
    connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    // The body is collected as it arrives; the network layer holds little of it.
    reply->setReadBufferSize(1 << 20);
    new CappedBody(reply, cap);
    new TransferWatchdog(reply, limits);
    return reply;
}

void ReleaseFetch::schemaFinished(QNetworkReply *reply)
{
    auto *body = reply->findChild<CappedBody *>();
    QByteArray schema = body->take();
    // Deletion waits for the event loop, so body and reply stay usable to the end of this method.
    reply->deleteLater();
    // Asked before the reply's error, so that an oversized schema counts as a refusal whatever
    // error the reply carries.
    if (body->exceeded()) {
        qCDebug(diagnostics) << "Schema is larger than any release may be, schema ignored";
        emit refused(RunOutcome::RetryOwnFailure, FailureCause::ReleaseRefused,
            own::status::releaseUnusable);
    } else if (reply->error() != QNetworkReply::NoError) {
        emit abandoned();
    } else if (signingKey.isEmpty()) {
        emit fetched(std::move(schema));
    } else {
        requestSignature(std::move(schema));
    }
}

void ReleaseFetch::requestSignature(QByteArray schema)
{
    QNetworkReply *reply = get(schemaUrl + ".sig", signatureCap);
    // The lambda keeps the schema's bytes until the signature is there. With this object as
    // context, the call is dropped if it is destroyed first.
    connect(reply, &QNetworkReply::finished, this,
        [this, reply, schema = std::move(schema)] { signatureFinished(reply, schema); });
}

void ReleaseFetch::signatureFinished(QNetworkReply *reply, const QByteArray &schema)
{
    reply->deleteLater();
    auto *body = reply->findChild<CappedBody *>();
    // Trimmed because the strict decoding below fails on any character outside the alphabet, a
    // final line break included.
    const QByteArray encoded = body->take().trimmed();
    if (body->exceeded()) {
        signatureRejected(schema, "it is larger than any signature");
        return;
    }
    const QNetworkReply::NetworkError error = reply->error();
    // Only a missing signature, 404 or 410, is held against the release. Other errors say nothing
    // about it and are passed on as network trouble.
    if (error == QNetworkReply::ContentNotFoundError || error == QNetworkReply::ContentGoneError) {
        signatureRejected(schema, "there is none beside the schema");
        return;
    }
    if (error != QNetworkReply::NoError) {
        qCDebug(diagnostics) << "Schema signature could not be fetched, schema ignored";
        emit signatureUnreachable(error);
        return;
    }
    const auto signature
        = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    if (!signature) {
        signatureRejected(schema, "it is not base64");
        return;
    }
    // The signature covers the bytes as received, so the schema must get here without being parsed
    // and written out again.
    if (!Ed25519::verify(schema, *signature, signingKey)) {
        // A schema names the key that signed it; a wrong key and a stale
        // signature need different mends at the studio.
        const QByteArray named = QByteArray::fromBase64(
            QJsonDocument::fromJson(schema).object().value("SigningKey").toString().toLatin1());
        // The named key comes from a schema that failed verification, so it only chooses the log
        // text. It is empty when the schema is no JSON object or names no key, and the general
        // message is used then.
        if (!named.isEmpty() && named != signingKey)
            signatureRejected(schema,
                QString("it was made with another key, %1; this installer trusts %2")
                    .arg(Ed25519::fingerprint(named), Ed25519::fingerprint(signingKey)));
        else
            signatureRejected(schema,
                QString("it does not match the schema (a signature of another schema, such as "
                        "one a cache kept); this installer trusts key %1")
                    .arg(Ed25519::fingerprint(signingKey)));
        return;
    }
    emit fetched(schema);
}

// The reason goes to the log only; the player sees one status for every rejected signature.
void ReleaseFetch::signatureRejected(const QByteArray &schema, const QString &why)
{
    qCDebug(diagnostics).noquote()
        << "Schema signature rejected, schema of" << schema.size() << "bytes ignored:" << why;
    // A release caught half uploaded heals within seconds, like a lost connection.
    emit refused(
        RunOutcome::RetryNetwork, FailureCause::ReleaseRefused, own::status::releaseNotSigned);
}

// The order matters: the https rule holds with or without a key, while version, expiry and
// publication time count only for signed releases. The first rule broken gives the status.
QString ReleaseFetch::refusal(const Schema &release, const QString &installDirectory) const
{
    const QUrl base(release.baseUrl, QUrl::TolerantMode);
    // A release without entries has nothing to download, so its base URL is not looked at.
    if (!release.entries.isEmpty()
        && (base.scheme() != QLatin1String("https") || base.host().isEmpty())) {
        qCDebug(diagnostics) << "Release refused, its base URL is not https: " << release.baseUrl;
        return own::status::releaseNotHttps;
    }
    if (signingKey.isEmpty())
        return {};
    const HighestRelease floor = floorOf(installDirectory);
    const double highest = floor.version();
    // An equal version passes, so the installed release can be checked and repaired again. With a
    // floor of 7, 6 is refused and 7 goes on.
    if (release.version < highest) {
        qCDebug(diagnostics) << "Release refused, it is older than the installed release: "
                             << release.version << highest;
        return own::status::releaseOlder;
    }
    // Without an expiry, an old signed schema could be served again for ever.
    if (!release.expires.isValid()) {
        qCDebug(diagnostics) << "Release refused, its schema names no valid UTC expiry";
        return own::status::releaseUnusable;
    }
    if (release.expires < QDateTime::currentDateTimeUtc()) {
        qCDebug(diagnostics) << "Release refused, its schema has expired: " << release.expires;
        return own::status::releaseExpired;
    }
    // A schema served again after a newer one was accepted: whatever its
    // version, it would put back what the studio replaced since.
    const QDateTime newest = floor.published();
    // Without a noted time there is nothing to compare. An equal time passes, as the newest
    // accepted schema is met again on later runs.
    if (newest.isValid() && !(release.published >= newest)) {
        qCDebug(diagnostics) << "Release refused, it was published before the newest one accepted: "
                             << release.published << newest;
        return own::status::releaseOlder;
    }
    // Support reads it before the players do: a lapsed schema stops updates.
    if (release.expires < QDateTime::currentDateTimeUtc().addDays(7))
        qCWarning(diagnostics).noquote()
            << "Warning: the schema of this release expires soon, at"
            << release.expires.toString(Qt::ISODate) << "- the studio must renew it before then";
    return {};
}

void ReleaseFetch::noteAccepted(const Schema &release, const QString &installDirectory) const
{
    // Unsigned releases leave no publication time behind, so they cannot block a signed one later.
    if (!signingKey.isEmpty())
        floorOf(installDirectory).notePublished(release.published);
}

void ReleaseFetch::raiseFloor(const Schema &release, const QString &installDirectory) const
{
    // The version is raised even without a key, although refusal compares it only when one is set.
    floorOf(installDirectory).raiseTo(release.version);
    // Again: on a first install the state folder is made only after acceptance.
    noteAccepted(release, installDirectory);
}
