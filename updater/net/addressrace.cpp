/*
 * Turns a host into a list of untried addresses and connects to them in overlapping attempts.
 * attemptNext() takes one address and arms the timer for the next; each attempt then reports to
 * attemptFailed() or won(). The race is lost only when no address is untried and no attempt is
 * still running.
 */
#include "updater/net/addressrace.h"

#include <QHostInfo>
#include <QNetworkProxy>
#include <QSslSocket>
#include <QTimer>

AddressRace::NameLookup AddressRace::systemLookup()
{
    return [](const QString &host, QObject *context, std::function<void(const QHostInfo &)> done) {
        QHostInfo::lookupHost(host, context, std::move(done));
    };
}

QList<QHostAddress> AddressRace::interleaved(const QList<QHostAddress> &addresses)
{
    if (addresses.isEmpty())
        return {};
    // With addresses a6, b6, c6, a4 the order becomes a6, a4, b6, c6: when one family runs out,
    // the other simply continues.
    const QAbstractSocket::NetworkLayerProtocol first = addresses.first().protocol();
    QList<QHostAddress> preferred;
    QList<QHostAddress> other;
    for (const QHostAddress &address : addresses)
        (address.protocol() == first ? preferred : other).append(address);
    QList<QHostAddress> order;
    for (qsizetype i = 0; i < qMax(preferred.size(), other.size()); ++i) {
        if (i < preferred.size())
            order.append(preferred.at(i));
        if (i < other.size())
            order.append(other.at(i));
    }
    return order;
}

AddressRace::AddressRace(const QString &host, quint16 port, NameLookup lookup, QObject *parent)
    : QObject(parent)
    , host(host)
    , port(port)
    , lookup(std::move(lookup))
    , nextAttempt(new QTimer(this))
{
    nextAttempt->setSingleShot(true);
    connect(nextAttempt, &QTimer::timeout, this, &AddressRace::attemptNext);
}

void AddressRace::start()
{
    const QHostAddress literal(host);
    // A host given as an IP address needs no lookup.
    if (!literal.isNull()) {
        untried = { literal };
        attemptNext();
        return;
    }
    lookup(host, this, [this](const QHostInfo &info) { addressesFound(info); });
}

void AddressRace::addressesFound(const QHostInfo &info)
{
    untried = interleaved(info.addresses());
    if (info.error() != QHostInfo::NoError || untried.isEmpty()) {
        emit failed(QAbstractSocket::HostNotFoundError, QString("Host %1 not found").arg(host));
        return;
    }
    attemptNext();
}

void AddressRace::attemptNext()
{
    if (untried.isEmpty())
        return;
    auto *attempt = new QSslSocket(this);
    // Keeps Qt from applying an application-wide proxy: the address is to be reached directly,
    // even when it is a proxy's own.
    attempt->setProxy(QNetworkProxy::NoProxy);
    attempts.append(attempt);
    connect(attempt, &QAbstractSocket::connected, this, [this, attempt] { won(attempt); });
    connect(attempt, &QAbstractSocket::errorOccurred, this,
        [this, attempt] { attemptFailed(attempt); });
    attempt->connectToHost(untried.takeFirst(), port);
    if (!untried.isEmpty())
        nextAttempt->start(attemptDelayMs);
}

void AddressRace::attemptFailed(QSslSocket *attempt)
{
    attempts.removeOne(attempt);
    // No further signal of this socket may count as a second failure. It is deleted later because
    // this runs inside its own signal.
    attempt->disconnect(this);
    attempt->deleteLater();
    if (!untried.isEmpty()) {
        // A refusal is an answer: the next address need not wait its turn.
        nextAttempt->stop();
        // Arms the timer afresh, so the following address gets its full 250 ms.
        attemptNext();
    } else if (attempts.isEmpty()) {
        // Only the last failure is reported; the socket is still readable since its deletion is
        // deferred.
        emit failed(attempt->error(), attempt->errorString());
    }
}

void AddressRace::won(QSslSocket *attempt)
{
    nextAttempt->stop();
    untried.clear();
    attempts.removeOne(attempt);
    for (QSslSocket *other : std::as_const(attempts)) {
        // Disconnected before abort(), whose signals would otherwise lead back into this object.
        other->disconnect(this);
        other->abort();
        other->deleteLater();
    }
    attempts.clear();
    attempt->disconnect(this);
    // Without a parent the winner survives the deletion of the race.
    attempt->setParent(nullptr);
    emit connected(attempt);
}
