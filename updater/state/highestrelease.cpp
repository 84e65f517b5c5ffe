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
    QFile stored;
    if (!OwnFolder::holding(file, OwnFolder::Missing::Fail)
             .openFile(stored, QFileInfo(file).fileName(), platform::FileAccess::Read))
        return 0;
    return QJsonDocument::fromJson(stored.read(4096)).object().value("Version").toDouble();
}

bool HighestRelease::raiseTo(double version) const
{
    if (!(version > this->version()))
        return true;
    const QByteArray text = QJsonDocument(QJsonObject { { "Version", version } }).toJson();
    return OwnFolder::holding(file, OwnFolder::Missing::Fail)
        .saveFile(QFileInfo(file).fileName(),
            [&text](QIODevice &out) { return out.write(text) == text.size(); });
}
