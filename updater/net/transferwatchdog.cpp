/*
 * Samples the byte count of a running reply on a timer, and aborts the reply when the count has
 * grown too little over a window or the deadline has passed.
 */
#include "updater/net/transferwatchdog.h"

#include "common/diagnostics.h"

#include <QDebug>
#include <QNetworkReply>
#include <QTimer>

TransferWatchdog::TransferWatchdog(QNetworkReply *reply, const Limits &limits)
    : QObject(reply)
    , reply(reply)
    , limits(limits)
{
    age.start();
    connect(reply, &QNetworkReply::downloadProgress, this,
        [this](qint64 bytesReceived, qint64) { received = bytesReceived; });
    auto *ticks = new QTimer(this);
    connect(ticks, &QTimer::timeout, this, &TransferWatchdog::check);
    ticks->start(qMax(1, limits.windowMs / checksPerWindow));
}

void TransferWatchdog::check()
{
    if (limits.deadlineMs > 0 && age.elapsed() >= limits.deadlineMs) {
        cancel("Transfer took too long, cancelled: ");
        return;
    }
    // With the default limits a check comes every 5 s. The seventh sample, at 35 s, is the first
    // with another one 30 s older to compare it with.
    receivedAtChecks.append(received);
    if (receivedAtChecks.size() <= checksPerWindow)
        return;
    // The oldest entry is a whole window ago.
    if (received - receivedAtChecks.takeFirst() < limits.floorBytes)
        cancel("Transfer too slow, cancelled: ");
}

void TransferWatchdog::cancel(const char *reason)
{
    if (reply->isFinished())
        return;
    qCDebug(diagnostics) << reason << reply->url().toString();
    reply->abort();
}
