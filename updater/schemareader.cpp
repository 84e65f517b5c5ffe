#include "schemareader.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

SchemaReader::SchemaReader(QString installDirectory)
    : installDirectory(std::move(installDirectory))
{
}

Schema SchemaReader::read(const QByteArray &body) const
{
    Schema schema;
    if (body.isEmpty())
        return schema;
    const QJsonObject document = QJsonDocument::fromJson(body).object();
    schema.hasVersion = true;
    schema.baseUrl = document.value("Baseurl").toString();
    schema.version = document.value("Version").toDouble();
    // Every object-valued member is a directory map; QJsonObject keeps keys sorted.
    for (auto it = document.begin(); it != document.end(); ++it) {
        if (it.value().isObject())
            readDirectoryMap(it.value().toObject(), schema);
    }
    return schema;
}

void SchemaReader::readDirectoryMap(const QJsonObject &map, Schema &schema) const
{
    for (auto dir = map.begin(); dir != map.end(); ++dir) {
        if (dir.key().isEmpty() || !dir.value().isObject())
            continue;
        const QJsonObject files = dir.value().toObject();
        for (auto file = files.begin(); file != files.end(); ++file) {
            const QString hash = file.value().toString();
            if (file.key().isEmpty() || hash.isEmpty())
                continue;
            addEntry(dir.key(), file.key(), hash, schema);
        }
    }
}

void SchemaReader::addEntry(
    const QString &directory, const QString &fileName, const QString &hash, Schema &schema) const
{
    SchemaEntry entry;
    entry.directory = directory;
    entry.fileName = fileName;
    entry.hash = hash;
    entry.relativePath
        = QString("%1%2%3").arg(directory, directory == QLatin1String("/") ? "" : "/", fileName);
    entry.localPath = QString("%1%2").arg(installDirectory, entry.relativePath);
    entry.localDirectory = QString("%1%2").arg(installDirectory, directory);
    entry.url = QString("%1%2").arg(schema.baseUrl, entry.relativePath);
    if (staysInside(entry))
        schema.entries.append(entry);
    else
        schema.rejectedPaths.append(entry.relativePath);
}

bool SchemaReader::isPlainFileName(const QString &name)
{
    static const QRegularExpression forbidden(R"([/\\:\x00])");
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(forbidden);
}

bool SchemaReader::staysInside(const SchemaEntry &entry) const
{
    if (!isPlainFileName(entry.fileName) || !entry.directory.startsWith('/'))
        return false;
    const QStringList segments = entry.directory.split('/', Qt::SkipEmptyParts);
    for (const QString &segment : segments) {
        if (!isPlainFileName(segment))
            return false;
    }
    const QString root = QDir::cleanPath(installDirectory) + '/';
    return QDir::cleanPath(entry.localPath).startsWith(root);
}
