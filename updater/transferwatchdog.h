#pragma once

#include <QObject>

class QNetworkReply;
class QTimer;

// Ends a transfer that barely moves: one that receives fewer than a floor of
// bytes in each window (a host dripping a byte now and then never trips the
// network layer's idle time-out), and, when a deadline is given, one that is
// not done by then. Either way the reply is aborted, which the caller sees as
// a network failure.
class TransferWatchdog : public QObject {
    Q_OBJECT

public:
    struct Limits {
        qint64 floorBytes = 16 * 1024;
        int windowMs = 30000;
        int deadlineMs = 0; // 0: none
    };

    TransferWatchdog(QNetworkReply *reply, const Limits &limits);

private:
    void checkProgress();
    void cancel(const char *reason);

    QNetworkReply *reply;
    qint64 floorBytes;
    qint64 received = 0;
    qint64 receivedAtWindowStart = 0;
};
