#include "updater/run/releasefetch.h"

#include "common/diagnostics.h"
#include "common/fixedtexts.h"
#include "common/statefolder.h"
#include "updater/net/cappedbody.h"
#include "updater/release/ed25519.h"
#include "updater/release/schemareader.h"
#include "updater/state/highestrelease.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace {

// Large enough for a release of 200,000 files; a signature is a line of base64.
constexpr qint64 schemaCap = 64ll << 20;
constexpr qint64 signatureCap = 4096;

HighestRelease floorOf(const QString &installDirectory)
{
    return HighestRelease(StateFolder(installDirectory).filePath("highest-release"));
}

} // namespace

ReleaseFetch::ReleaseFetch(QNetworkAccessManager *manager, QObject *parent)
    : QObject(parent)
    , manager(manager)
{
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

QNetworkReply *ReleaseFetch::get(const QString &url, qint64 cap)
{
    QNetworkReply *reply = manager->get(QNetworkRequest(QUrl(url, QUrl::TolerantMode)));
    // The body is collected as it arrives; the network layer holds little of it.
    reply->setReadBufferSize(1 << 20);
    new CappedBody(reply, cap);
    new TransferWatchdog(reply, limits);
    emit requestSent(reply);
    return reply;
}

void ReleaseFetch::schemaFinished(QNetworkReply *reply)
{
    auto *body = reply->findChild<CappedBody *>();
    QByteArray schema = body->take();
    reply->deleteLater();
    if (body->exceeded()) {
        qCDebug(diagnostics) << "Schema is larger than any release may be, schema ignored";
        emit refused(RunOutcome::RetryOwnFailure, FailureCause::ReleaseRefused,
            fixed::status::connectionIssue);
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
    connect(reply, &QNetworkReply::finished, this,
        [this, reply, schema = std::move(schema)] { signatureFinished(reply, schema); });
}

void ReleaseFetch::signatureFinished(QNetworkReply *reply, const QByteArray &schema)
{
    auto *body = reply->findChild<CappedBody *>();
    const QByteArray encoded = body->take().trimmed();
    if (body->exceeded()) {
        qCDebug(diagnostics) << "Schema signature is larger than any signature, schema ignored";
        emit refused(RunOutcome::RetryOwnFailure, FailureCause::ReleaseRefused,
            fixed::status::connectionIssue);
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        qCDebug(diagnostics) << "Schema signature could not be fetched, schema ignored";
        emit abandoned();
        return;
    }
    const auto signature
        = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    if (!signature || !Ed25519::verify(schema, *signature, signingKey)) {
        qCDebug(diagnostics) << "Schema signature rejected, schema ignored: "
                             << (signature ? "it does not match the schema" : "it is not base64");
        // A release caught half uploaded heals within seconds, like a lost connection.
        emit refused(
            RunOutcome::RetryNetwork, FailureCause::ReleaseRefused, fixed::status::connectionIssue);
        return;
    }
    emit fetched(schema);
}

bool ReleaseFetch::accept(const Schema &release, const QString &installDirectory) const
{
    const QUrl base(release.baseUrl, QUrl::TolerantMode);
    if (!release.entries.isEmpty()
        && (base.scheme() != QLatin1String("https") || base.host().isEmpty())) {
        qCDebug(diagnostics) << "Release refused, its base URL is not https: " << release.baseUrl;
        return false;
    }
    if (signingKey.isEmpty())
        return true;
    const double highest = floorOf(installDirectory).version();
    if (release.version < highest) {
        qCDebug(diagnostics) << "Release refused, it is older than the installed release: "
                             << release.version << highest;
        return false;
    }
    if (release.expires.isValid() && release.expires < QDateTime::currentDateTimeUtc()) {
        qCDebug(diagnostics) << "Release refused, its schema has expired: " << release.expires;
        return false;
    }
    return true;
}

void ReleaseFetch::raiseFloor(const Schema &release, const QString &installDirectory) const
{
    floorOf(installDirectory).raiseTo(release.version);
}
