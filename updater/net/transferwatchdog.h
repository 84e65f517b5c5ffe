#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>

class QNetworkReply;

// Ends a transfer that barely moves: one that receives fewer than a floor of
// bytes in any window of time (a host dripping a byte now and then, or one
// that went silent), and, when a deadline is given, one that is not done by
// then. Either way the reply is aborted, which the caller sees as a network
// failure. It stands in for the network layer's own idle time-out, which
// costs an event per block received.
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
    void check();
    void cancel(const char *reason);

    // Checked this many times per window, so a silence is caught soon after
    // it has lasted a whole window.
    static constexpr int checksPerWindow = 6;

    QNetworkReply *reply;
    Limits limits;
    QElapsedTimer age;
    qint64 received = 0;
    QList<qint64> receivedAtChecks; // the last window's worth, oldest first
};
