/*
 * Checks an uploaded release from outside: it fetches the schema, judges it, then asks the host
 * for the listed files and chunk indexes. Every request is a probe, asking for one byte to learn
 * the size, or for the whole body when its digest is to be checked. Probes run side by side in the
 * event loop: a finished one is judged, removed and replaced by the next, until none is left and
 * the loop quits. Findings gather in one list, and an empty list at the end means success; notes
 * are printed but do not count.
 */
#include "uploadcheck.h"

#include "updater/release/ed25519.h"
#include "updater/transfer/chunkindex.h"

#include <QDateTime>
#include <QEventLoop>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace {

// What installers accept.
constexpr qint64 schemaCap = 64ll << 20;
constexpr qint64 signatureCap = 4096;
// Enough to keep every connection the host allows busy.
constexpr size_t requestsInFlight = 12;
constexpr qint64 renewalWarningDays = 7;

// The whole size in a 206 reply's "Content-Range: bytes 0-0/SIZE".
std::optional<qint64> rangeTotal(QNetworkReply *reply)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("bytes 0-0/([0-9]{1,18})")));
    const QRegularExpressionMatch match
        = pattern.match(QString::fromLatin1(reply->rawHeader("Content-Range")).trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toLongLong();
}

QString utc(const QDateTime &time)
{
    return time.toUTC().toString("yyyy-MM-dd HH:mm:ss") + " UTC";
}

} // namespace

UploadCheck::UploadCheck(Options options)
    : options(std::move(options))
{
}

UploadCheck::~UploadCheck() = default;

bool UploadCheck::run()
{
    Schema release;
    const bool fetched = fetchRelease(release);
    if (fetched) {
        checkRelease(release);
        addProbes(release);
        QEventLoop waiting;
        // startProbes() ends the wait through this pointer, so it is set before the first request
        // and cleared before the local loop goes away.
        loop = &waiting;
        startProbes();
        // With nothing started there is no reply to wake the loop, and a quit() made before exec()
        // has no effect, so waiting would not end.
        if (!running.empty())
            waiting.exec();
        loop = nullptr;
    }
    // Reported once for the run: it concerns the host, not a single file.
    if (wholeAnswers) {
        problem("the host answers a range request with the whole file: installers cannot resume "
                "a download or fetch only the changed chunks of a large file");
    }
    // Replies end in any order; the list is the same for the same upload.
    problems.sort();
    // Notes follow the problems and do not change the result.
    for (const QString &line : std::as_const(problems) + notes)
        std::printf("%s\n", qPrintable(line));
    QString checked = fetched ? QString("checked %1: release %2, %3 files, %4 chunk indexes")
                                    .arg(options.schemaUrl)
                                    .arg(release.version)
                                    .arg(files)
                                    .arg(indexes)
                              : QString("cannot check %1").arg(options.schemaUrl);
    if (options.full)
        checked += ", every digest";
    if (signatureVerified)
        checked += ", signature verified";
    std::printf("%s: %s\n", qPrintable(checked),
        problems.isEmpty()
            ? "nothing missing or wrong"
            : qPrintable(
                QString(problems.size() == 1 ? "%1 problem" : "%1 problems").arg(problems.size())));
    return problems.isEmpty();
}

bool UploadCheck::fetchRelease(Schema &release)
{
    const HttpsFetcher::Body schema = fetcher.fetch(options.schemaUrl, schemaCap);
    if (!schema.error.isEmpty()) {
        problem(QString("cannot fetch the schema: %1").arg(schema.error));
        return false;
    }
    // A bad signature adds a problem but does not stop the run, so the files are still checked.
    // The bytes are passed as fetched, since the signature covers them exactly.
    if (!options.publicKey.isEmpty())
        checkSignature(schema.bytes);
    release = SchemaReader("/check").read(schema.bytes);
    return true;
}

void UploadCheck::checkSignature(const QByteArray &schema)
{
    const QString url = options.schemaUrl + ".sig";
    const HttpsFetcher::Body fetched = fetcher.fetch(url, signatureCap);
    if (!fetched.error.isEmpty()) {
        problem(QString("signature: cannot fetch %1: %2").arg(url, fetched.error));
        return;
    }
    // Strict decoding tells a reply that is not base64, such as an error page, from a signature
    // that simply does not match.
    const auto signature = QByteArray::fromBase64Encoding(
        fetched.bytes.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!signature) {
        problem(QString("signature: %1 is not base64").arg(url));
        return;
    }
    signatureVerified = Ed25519::verify(schema, *signature, options.publicKey);
    if (!signatureVerified) {
        problem(QString("signature: %1 does not verify the schema with the given key: a stale "
                        "signature (an older one still uploaded or cached) or one made with "
                        "another key; installers built with the key refuse the schema")
                    .arg(url));
    }
}

void UploadCheck::checkRelease(const Schema &release)
{
    if (release.entries.isEmpty())
        problem("the schema lists no files");
    const QUrl base(release.baseUrl, QUrl::TolerantMode);
    if (base.scheme() != QLatin1String("https") || base.host().isEmpty())
        problem(QString("the base URL \"%1\" is not https: installers refuse the release")
                    .arg(release.baseUrl));
    for (const QString &path : release.rejectedPaths)
        problem(QString("%1: installers skip this path").arg(path));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Whether a missing or past expiry counts as a problem depends on the key being given. Without
    // one, a past expiry is just a note and a missing one is passed over.
    const bool signedRelease = !options.publicKey.isEmpty();
    if (!release.expires.isValid()) {
        if (signedRelease)
            problem("the schema names no valid expiry (\"Expires\")");
    } else if (release.expires < now) {
        const QString text = QString("the schema expired %1: installers built with a signing key "
                                     "refuse it; renew it with talvix-publish --renew")
                                 .arg(utc(release.expires));
        if (signedRelease)
            problem(text);
        else
            notes << text;
    } else if (now.secsTo(release.expires) < renewalWarningDays * 24 * 3600) {
        // Compared in seconds, 7 * 24 * 3600 = 604800: an expiry 6 days and 23 hours ahead gets
        // the note, one exactly 7 days ahead does not.
        notes << QString("the schema expires %1, in less than %2 days: renew it with "
                         "talvix-publish --renew")
                     .arg(utc(release.expires))
                     .arg(renewalWarningDays);
    }
}

void UploadCheck::addProbes(const Schema &release)
{
    QSet<QString> indexPaths;
    for (const SchemaEntry &entry : release.entries) {
        ++files;
        // The empty index owner marks this as a probe of a release file, whose exact size is
        // known; the last value, -1, is used by index probes alone.
        probes.append({ entry.relativePath, entry.url(), entry.size, entry.hash(), {}, -1 });
        const QString path = ChunkIndex::relativePath(entry.hash());
        // Files with the same bytes share one index.
        if (entry.indexDigest.isEmpty() || indexPaths.contains(path))
            continue;
        // The first file listed with these bytes is the one named in messages about the shared
        // index.
        indexPaths.insert(path);
        ++indexes;
        // The exact size of an index is not known here, hence -1. The size of the file it
        // describes is passed along to bound it.
        probes.append({ path, release.baseUrl + path, -1, entry.indexDigest, entry.relativePath,
            entry.size });
    }
}

// Fills the free request slots. Called once to begin and again after each removal, so the number
// of open requests stays at the limit while probes remain.
void UploadCheck::startProbes()
{
    while (nextProbe < probes.size() && running.size() < requestsInFlight)
        start(probes.at(nextProbe++));
    // The slots were refilled just above, so an empty list here means that every probe has been
    // started and judged.
    if (running.empty() && loop)
        loop->quit();
}

void UploadCheck::start(const Probe &probe)
{
    auto started = std::make_unique<Running>();
    // The handlers keep this raw pointer. It stays good when the list moves its elements, because
    // the list owns the object through a unique_ptr, and the object is erased only after finish().
    Running *raw = started.get();
    raw->probe = probe;
    // An empty file has no byte to ask for; with --full every byte is asked for.
    const bool whole = options.full || probe.size == 0;
    // The hash also serves as the mark of a whole-body request: receive(), finish() and the
    // handler below tell the two kinds apart by it.
    if (whole)
        raw->hash = std::make_unique<Sha256>();
    raw->reply = fetcher.get(probe.url, whole ? QByteArray() : QByteArray("0-0"));
    connect(raw->reply, &QNetworkReply::metaDataChanged, this, [this, raw] {
        // A range answered with the whole body: its size is in the headers,
        // the body is not wanted.
        const int status = raw->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Aborting leads to finish(), where the status and length are still at hand, so
        // judgeRange() can use them without the body having been downloaded.
        if (!raw->hash && status == 200)
            raw->reply->abort();
    });
    connect(raw->reply, &QNetworkReply::readyRead, this, [this, raw] { receive(*raw); });
    connect(raw->reply, &QNetworkReply::finished, this, [this, raw] { finish(*raw); });
    running.push_back(std::move(started));
}

void UploadCheck::receive(Running &current)
{
    // Read before the tests, so that bytes nobody judges are taken out of the reply's buffer too.
    const QByteArray data = current.reply->readAll();
    // Only a whole body is judged by its bytes, not an error page.
    const int status = current.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!current.hash || current.overSize || status != 200)
        return;
    current.received += data.size();
    current.hash->addData(data.constData(), data.size());
    const qint64 limit = sizeLimit(current.probe);
    // A negative limit means no bound. With a limit of 1000, the data that brings the count to
    // 1001 or more stops the download, so a wrong or endless body is not read to its end.
    if (limit >= 0 && current.received > limit) {
        // Set before the abort, because abort() can run finish() at once and judgeWhole() must
        // already see it.
        current.overSize = true;
        current.reply->abort();
    }
}

void UploadCheck::finish(Running &finished)
{
    // Takes the bytes that came in since the last readyRead; without them the count and the digest
    // would be short.
    receive(finished);
    const int status = finished.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (finished.hash)
        judgeWhole(finished, status);
    else
        judgeRange(finished, status);
    finished.reply->deleteLater();
    // Later: finish() may run inside a call of the reply that is ending.
    QMetaObject::invokeMethod(
        this,
        [this, done = &finished] {
            // Erasing destroys the Running object, so nothing may use it afterwards. It also frees
            // the slot that startProbes() fills next.
            running.erase(std::find_if(running.begin(), running.end(),
                [done](const std::unique_ptr<Running> &r) { return r.get() == done; }));
            startProbes();
        },
        Qt::QueuedConnection);
}

void UploadCheck::judgeRange(const Running &finished, int status)
{
    // A reply with "bytes 0-0/5000" is judged as a file of 5000 bytes. The status is used here
    // instead of the reply's error, since a 200 was aborted on purpose and carries one.
    if (status == 206) {
        const std::optional<qint64> total = rangeTotal(finished.reply);
        if (total)
            judgeSize(finished.probe, *total);
        else
            problem(QString("%1: the host's answer to a range request names no size")
                        .arg(what(finished.probe)));
        return;
    }
    if (status == 200) {
        wholeAnswers = true;
        // A host that sends no length leaves the size unjudged; the missing range support is still
        // reported.
        const QVariant length = finished.reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid())
            judgeSize(finished.probe, length.toLongLong());
        return;
    }
    judgeFailure(finished, status);
}

void UploadCheck::judgeWhole(Running &finished, int status)
{
    // Comes before the error test: the reply was aborted by receive(), and that error would
    // otherwise be reported as a failed fetch.
    if (finished.overSize) {
        problem(QString("wrong size: %1: the host sends more than the %2 bytes it may have")
                    .arg(what(finished.probe))
                    .arg(sizeLimit(finished.probe)));
        return;
    }
    // A body cut off midway has status 200 but an error set, so both are needed.
    if (status != 200 || finished.reply->error() != QNetworkReply::NoError) {
        judgeFailure(finished, status);
        return;
    }
    // Size and digest are judged separately, so a body that is too short gives two problems.
    judgeSize(finished.probe, finished.received);
    // toHex() writes lower case and the comparison is exact, so the probe's digest must be
    // lower-case hex.
    if (QString::fromLatin1(finished.hash->result().toHex()) == finished.probe.digest)
        return;
    problem(QString(finished.probe.indexOf.isEmpty() ? "wrong digest: %1: not the bytes the "
                                                       "schema lists"
                                                     : "wrong chunk index: %1: not the index "
                                                       "the schema lists")
                .arg(what(finished.probe)));
}

void UploadCheck::judgeFailure(const Running &finished, int status)
{
    // 404 and 410 mean that the host has no such file; other failures may lie with the host or the
    // connection.
    const bool missing = status == 404 || status == 410;
    problem(QString("%1 %2 (%3)")
                .arg(missing ? "missing:" : "cannot fetch:", what(finished.probe),
                    HttpsFetcher::failureOf(finished.reply)));
}

void UploadCheck::judgeSize(const Probe &probe, qint64 size)
{
    if (probe.indexOf.isEmpty()) {
        if (probe.size >= 0 && size != probe.size)
            problem(QString("wrong size: %1: the schema lists %2 bytes, the host has %3")
                        .arg(probe.path)
                        .arg(probe.size)
                        .arg(size));
        return;
    }
    // An index has no listed size, so the test is whether any index of a file this large could
    // have that many bytes. It finds a wrong index even when just one byte was asked for.
    if (probe.fileSize >= 0 && !ChunkIndex::isPossibleSize(size, probe.fileSize))
        problem(QString("wrong chunk index: %1: %2 bytes cannot be the index of a %3-byte file")
                    .arg(what(probe))
                    .arg(size)
                    .arg(probe.fileSize));
}

// The most bytes a body may have: the listed size for a release file, the largest possible index
// for an index probe, or -1 when there is nothing to go by.
qint64 UploadCheck::sizeLimit(const Probe &probe)
{
    if (probe.indexOf.isEmpty())
        return probe.size;
    return probe.fileSize >= 0 ? ChunkIndex::maximumSize(probe.fileSize) : -1;
}

QString UploadCheck::what(const Probe &probe)
{
    if (probe.indexOf.isEmpty())
        return probe.path;
    // An index path is built from a digest and says little to a reader, so the message adds the
    // file it belongs to.
    return QString("%1 (the chunk index of %2)").arg(probe.path, probe.indexOf);
}

void UploadCheck::problem(const QString &text)
{
    problems << text;
}
