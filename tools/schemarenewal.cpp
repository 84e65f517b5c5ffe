/*
 * Replaces the two times inside a signed schema's text and signs the result, working on byte
 * positions instead of parsing and rewriting the JSON. The order matters: the key is loaded first
 * because the old signature is checked with its public half, and only a document that passed is
 * searched for the times. The edited copy is built and signed in memory before either file is
 * replaced. The new times stay in the object for the summary, which therefore makes sense only
 * after a successful renewal.
 */
#include "schemarenewal.h"

#include "signingkey.h"
#include "updater/release/ed25519.h"
#include "updater/release/jsoncursor.h"

#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <utility>

namespace {

QByteArray jsonString(const QString &text)
{
    // Times are plain ASCII: no escapes needed.
    return '"' + text.toLatin1() + '"';
}

bool writeFile(const QString &path, const QByteArray &data, QString *error)
{
    // QSaveFile writes to a temporary file and puts it in place on commit(), so a failed write
    // leaves the old file as it was.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(data) == data.size() && file.commit())
        return true;
    *error = QString("cannot write \"%1\": %2").arg(path, file.errorString());
    return false;
}

} // namespace

SchemaRenewal::SchemaRenewal(QString schemaPath, QString signingKey, QString expiresIn)
    : schemaPath(std::move(schemaPath))
    , signingKey(std::move(signingKey))
    , expiresIn(std::move(expiresIn))
{
}

bool SchemaRenewal::renew()
{
    int days = 0;
    QString error;
    if (!SchemaTimes::parseDays(expiresIn, &days, &error))
        return fail(error);
    privateKeyPem = SigningKey::load(signingKey, &error);
    if (privateKeyPem.isEmpty())
        return fail(error);
    if (!readSigned())
        return false;
    Places places;
    if (!locateTimes(places)) {
        return fail(QString("\"%1\" is not a schema whose times can be renewed: it must be one "
                            "JSON object with at most one \"Expires\" and one \"Published\", "
                            "each a string")
                        .arg(schemaPath));
    }
    times = SchemaTimes::fromNow(days);
    const QByteArray renewedDocument = renewed(places);
    const QByteArray signature = Ed25519::sign(renewedDocument, privateKeyPem);
    if (signature.isEmpty())
        return fail("cannot sign the schema");
    // The schema first, as an upload would: a player who sees it with the old
    // signature retries until the new one is there.
    if (!writeFile(schemaPath, renewedDocument, &error)
        || !writeFile(schemaPath + ".sig", signature.toBase64() + '\n', &error))
        return fail(error);
    return true;
}

QString SchemaRenewal::error() const
{
    return message;
}

QString SchemaRenewal::summary() const
{
    return QString("renewed %1 and %1.sig: published %2 UTC, the schema expires %3")
        .arg(schemaPath, times.published.toString("yyyy-MM-dd HH:mm:ss"), times.describeExpiry());
}

bool SchemaRenewal::readSigned()
{
    QFile schema(schemaPath);
    if (!schema.open(QIODevice::ReadOnly))
        return fail(QString("cannot read \"%1\": %2").arg(schemaPath, schema.errorString()));
    document = schema.readAll();
    QFile signatureFile(schemaPath + ".sig");
    // A signature file that cannot be opened counts as an empty signature and ends in the same
    // message as one that does not verify.
    const QByteArray signature = signatureFile.open(QIODevice::ReadOnly)
        ? QByteArray::fromBase64(signatureFile.read(4096).trimmed())
        : QByteArray();
    // The public key is derived from the private one, so the schema must have been signed with the
    // very key that will sign it again.
    if (!Ed25519::verify(document, signature, Ed25519::publicKeyOf(privateKeyPem))) {
        return fail(QString("\"%1.sig\" is missing or does not verify \"%1\" with this key, so the "
                            "schema may not be what you published; publish the release instead")
                        .arg(schemaPath));
    }
    return true;
}

bool SchemaRenewal::locateTimes(Places &places) const
{
    JsonCursor cursor(document);
    bool repeated = false;
    int members = 0;
    const bool read = cursor.readObject([&](const QString &key) {
        ++members;
        Span *span = key == QLatin1String("Expires") ? &places.expires
            : key == QLatin1String("Published")      ? &places.published
                                                     : nullptr;
        if (!span)
            return cursor.skipValue();
        // A span already filled means the key came before. A duplicate is refused, since replacing
        // one of two values would leave the other in the document.
        repeated = repeated || span->begin >= 0;
        cursor.peek();
        // The span has to take in the quotes as well as the text, because the replacement from
        // jsonString() brings its own.
        span->begin = cursor.position();
        QString value;
        if (!cursor.readString(value))
            return false;
        span->end = cursor.position();
        return true;
    });
    // After a complete object the cursor stands just behind its closing brace. If reading failed
    // the value means nothing, but then the result is false and the places go unused.
    places.closingBrace = cursor.position() - 1;
    // An empty object is refused because an added member starts with a comma: "{}" would become
    // "{,". Nothing may follow the object either.
    return read && members > 0 && !repeated && cursor.atEnd();
}

QByteArray SchemaRenewal::renewed(const Places &places) const
{
    // A time the schema lacks goes in as its last member.
    QList<std::pair<Span, QByteArray>> edits;
    // A missing time becomes an insertion, written as an empty span at the closing brace. In
    // {"Version":"1"} the brace is at 14, so the new member goes in at 14 and the brace moves
    // behind it.
    const auto edit = [&](const Span &span, const char *key, const QDateTime &time) {
        const QByteArray value = jsonString(SchemaTimes::text(time));
        if (span.begin >= 0)
            edits.append({ span, value });
        else
            edits.append({ { places.closingBrace, places.closingBrace },
                ",\"" + QByteArray(key) + "\":" + value });
    };
    edit(places.expires, "Expires", times.expires);
    edit(places.published, "Published", times.published);
    // From the end backwards, so that the earlier positions still hold.
    std::stable_sort(edits.begin(), edits.end(),
        [](const auto &a, const auto &b) { return a.first.begin > b.first.begin; });
    // Positions refer to the old document. When both times are missing they share the brace's
    // position; the stable sort keeps "Expires" first, and "Published", inserted at the same place
    // afterwards, ends up in front of it.
    QByteArray result = document;
    for (const auto &[span, value] : std::as_const(edits))
        result.replace(span.begin, span.end - span.begin, value);
    return result;
}

bool SchemaRenewal::fail(const QString &text)
{
    message = text;
    return false;
}
