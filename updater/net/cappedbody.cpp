#include "updater/net/cappedbody.h"

#include <QNetworkReply>

CappedBody::CappedBody(QNetworkReply *reply, qint64 cap)
    : QObject(reply)
    , reply(reply)
    , cap(cap)
{
    connect(reply, &QNetworkReply::metaDataChanged, this, &CappedBody::makeRoom);
    connect(reply, &QNetworkReply::readyRead, this, &CappedBody::receive);
}

bool CappedBody::exceeded() const
{
    return overCap;
}

QByteArray CappedBody::take()
{
    receive();
    return std::exchange(body, {});
}

void CappedBody::makeRoom()
{
    // A body of a stated length within the cap is collected in one piece:
    // a release of many files is megabytes, and growing by doubling would
    // hold up to twice that at once.
    const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    if (length > body.size() && length <= cap)
        body.reserve(length);
}

void CappedBody::receive()
{
    if (overCap)
        return;
    // Never more than is there, read straight into the body.
    const qint64 wanted = qMin(reply->bytesAvailable(), cap + 1 - body.size());
    if (wanted > 0) {
        const qsizetype before = body.size();
        body.resize(before + wanted);
        body.resize(before + qMax<qint64>(reply->read(body.data() + before, wanted), 0));
    }
    if (body.size() <= cap)
        return;
    overCap = true;
    body.clear();
    // Signals first: whoever listens must know why the reply is about to fail.
    emit capExceeded();
    reply->setProperty("refused", true);
    reply->abort();
}
