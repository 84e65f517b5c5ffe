#include "updater/state/highestrelease.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

HighestRelease::HighestRelease(QString file)
    : file(std::move(file))
{
}

double HighestRelease::version() const
{
    QFile stored(file);
    if (!stored.open(QIODevice::ReadOnly))
        return 0;
    return QJsonDocument::fromJson(stored.read(4096)).object().value("Version").toDouble();
}

bool HighestRelease::raiseTo(double version) const
{
    if (!(version > this->version()))
        return true;
    QSaveFile stored(file);
    if (!stored.open(QIODevice::WriteOnly))
        return false;
    stored.write(QJsonDocument(QJsonObject { { "Version", version } }).toJson());
    return stored.commit();
}
