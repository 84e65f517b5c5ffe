#pragma once

#include <QDateTime>
#include <QString>

// When a schema was published and until when installers accept it, as the
// schema's "Published" and "Expires" hold them: ISO-8601 UTC to the second.
class SchemaTimes {
public:
    static constexpr int maximumDays = 3650;

    // Reads an --expires-in value; false with error set unless it is a whole
    // number of days from 1 to maximumDays.
    static bool parseDays(const QString &text, int *days, QString *error);
    // Published now, expiring that many days later.
    static SchemaTimes fromNow(int days);
    static QString text(const QDateTime &time);
    // "2025-06-01 12:00:00 UTC (in 30 days)", for people.
    QString describeExpiry() const;

    QDateTime published;
    QDateTime expires;
};
