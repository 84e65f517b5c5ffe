#pragma once

#include <QAbstractSocket>
#include <QHostAddress>
#include <QList>
#include <QObject>

#include <functional>

class QHostInfo;
class QSslSocket;
class QTimer;

// Opens a TCP connection to one of a host's addresses, racing them as
// Happy Eyeballs (RFC 8305) does: the addresses alternate between the
// families, starting with the one the system ranks first; another attempt
// starts whenever one fails and every quarter second while none has
// connected; the first connection wins and the others are dropped. A host
// whose IPv6 address is dead then costs a quarter second, not the connect
// time-out.
class AddressRace : public QObject {
    Q_OBJECT

public:
    // Finds a host name's addresses and calls done, unless context is gone.
    using NameLookup = std::function<void(
        const QString &host, QObject *context, std::function<void(const QHostInfo &)> done)>;

    static constexpr int attemptDelayMs = 250;

    static NameLookup systemLookup();
    // The order of attempts: families alternating, each in the given order.
    static QList<QHostAddress> interleaved(const QList<QHostAddress> &addresses);

    AddressRace(const QString &host, quint16 port, NameLookup lookup, QObject *parent = nullptr);

    void start();

signals:
    // A plain connection without parent; the receiver owns it.
    void connected(QSslSocket *socket);
    void failed(QAbstractSocket::SocketError error, const QString &text);

private:
    void addressesFound(const QHostInfo &info);
    void attemptNext();
    void attemptFailed(QSslSocket *attempt);
    void won(QSslSocket *attempt);

    QString host;
    quint16 port;
    NameLookup lookup;
    QList<QHostAddress> untried;
    QList<QSslSocket *> attempts;
    QTimer *nextAttempt;
};
