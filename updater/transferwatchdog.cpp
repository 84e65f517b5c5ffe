/*
 * Tracks a reply's received bytes through its progress signal and compares them once per timer
 * window; as a child of the reply, the watchdog goes away with it, timers included.
 */
#include "transferwatchdog.h"

#include <QDebug>
#include <QNetworkReply>
#include <QTimer>

TransferWatchdog::TransferWatchdog(QNetworkReply *reply, const Limits &limits)
    : QObject(reply)
    , reply(reply)
    , floorBytes(limits.floorBytes)
{
    connect(reply, &QNetworkReply::downloadProgress, this,
        [this](qint64 bytesReceived, qint64) { received = bytesReceived; });
    auto *window = new QTimer(this);
    connect(window, &QTimer::timeout, this, &TransferWatchdog::checkProgress);
    window->start(limits.windowMs);
    if (limits.deadlineMs > 0)
        QTimer::singleShot(
            limits.deadlineMs, this, [this] { cancel("Transfer took too long, cancelled: "); });
}

void TransferWatchdog::checkProgress()
{
    // With the default floor of 16384, going from 100000 to 116383 bytes in a window cancels;
    // reaching 116384 does not.
    if (received - receivedAtWindowStart < floorBytes)
        cancel("Transfer too slow, cancelled: ");
    receivedAtWindowStart = received;
}

void TransferWatchdog::cancel(const char *reason)
{
    if (reply->isFinished())
        return;
    qDebug() << reason << reply->url().toString();
    reply->abort();
}
