#include "updater/net/cappedbody.h"

#include <QNetworkReply>

CappedBody::CappedBody(QNetworkReply *reply, qint64 cap)
    : QObject(reply)
    , reply(reply)
    , cap(cap)
{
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

void CappedBody::receive()
{
    if (overCap)
        return;
    // Never more than is there: read() reserves what it is allowed to take.
    body += reply->read(qMin(reply->bytesAvailable(), cap + 1 - body.size()));
    if (body.size() <= cap)
        return;
    overCap = true;
    body.clear();
    // Signals first: whoever listens must know why the reply is about to fail.
    emit capExceeded();
    reply->setProperty("refused", true);
    reply->abort();
}
