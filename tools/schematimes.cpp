/*
 * Turns a number of days into a pair of publication and expiry times, and formats those times for
 * the schema and for people.
 */
#include "schematimes.h"

#include <QRegularExpression>

bool SchemaTimes::parseDays(const QString &text, int *days, QString *error)
{
    // At most nine digits, so the largest match, 999999999, still fits an int. A leading zero or a
    // sign is refused.
    static const QRegularExpression wholeNumber(QStringLiteral("^[1-9][0-9]{0,8}$"));
    *days = text.toInt();
    // A schema that never expires could be replayed forever; studios renew far sooner.
    if (!wholeNumber.match(text).hasMatch() || *days > maximumDays) {
        *error = QString("expiry \"%1\" is not a whole number of days from 1 to %2")
                     .arg(text)
                     .arg(maximumDays);
        return false;
    }
    return true;
}

SchemaTimes SchemaTimes::fromNow(int days)
{
    // Going through whole seconds drops the milliseconds, so the times held equal the text
    // written.
    const QDateTime now
        = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
    return { now, now.addDays(days) };
}

QString SchemaTimes::text(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODate);
}

QString SchemaTimes::describeExpiry() const
{
    return QString("%1 UTC (in %2 days)")
        .arg(expires.toUTC().toString("yyyy-MM-dd HH:mm:ss"))
        .arg(published.daysTo(expires));
}
