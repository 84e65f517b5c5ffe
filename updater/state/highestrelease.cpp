/*
 * Keeps two marks that only move upwards, a version and a time, in one small JSON file. Nothing is
 * cached: each call reads the file anew, and a call that raises one mark writes both back, so the
 * other is carried over.
 */
#include "updater/state/highestrelease.h"

#include "common/ownfolder.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

HighestRelease::HighestRelease(QString file)
    : file(std::move(file))
{
}

double HighestRelease::version() const
{
    return read().version;
}

QDateTime HighestRelease::published() const
{
    return read().published;
}

bool HighestRelease::raiseTo(double version) const
{
    Stored stored = read();
    // True without a write when there is nothing to raise: with 7 stored, 6 and 7 leave the file
    // alone and 8 replaces it.
    if (!(version > stored.version))
        return true;
    stored.version = version;
    return write(stored);
}

bool HighestRelease::notePublished(const QDateTime &published) const
{
    Stored stored = read();
    // While no time is stored, the first valid one is taken.
    if (!published.isValid() || (stored.published.isValid() && published <= stored.published))
        return true;
    stored.published = published;
    return write(stored);
}

HighestRelease::Stored HighestRelease::read() const
{
    QFile file;
    if (!OwnFolder::holding(this->file, OwnFolder::Missing::Fail)
             .openFile(file, QFileInfo(this->file).fileName(), platform::FileAccess::Read))
        return {};
    const QJsonObject fields = QJsonDocument::fromJson(file.read(4096)).object();
    return { fields.value("Version").toDouble(),
        QDateTime::fromString(fields.value("Published").toString(), Qt::ISODate) };
}

bool HighestRelease::write(const Stored &stored) const
{
    QJsonObject fields { { "Version", stored.version } };
    // In UTC the text ends in Z, so reading it back does not depend on the machine's time zone.
    if (stored.published.isValid())
        fields.insert("Published", stored.published.toUTC().toString(Qt::ISODate));
    const QByteArray text = QJsonDocument(fields).toJson();
    return OwnFolder::holding(file, OwnFolder::Missing::Fail)
        .saveFile(QFileInfo(file).fileName(),
            [&text](QIODevice &out) { return out.write(text) == text.size(); });
}
