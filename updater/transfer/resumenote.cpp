/*
 * Loads through fromJson() and saves through toJson(), so both share one pair of keys; a note that
 * cannot be opened, is cut off or is not JSON comes back empty instead of as an error.
 */
#include "updater/transfer/resumenote.h"

#include "common/ownfolder.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Far more than a URL and a validator take.
constexpr qint64 largestNote = 8192;

} // namespace

ResumeNote ResumeNote::load(const OwnFolder &folder, const QString &name)
{
    QFile note;
    if (!folder.openFile(note, name, platform::FileAccess::Read))
        return {};
    return fromJson(note.read(largestNote));
}

ResumeNote ResumeNote::fromJson(const QByteArray &text)
{
    const QJsonObject fields = QJsonDocument::fromJson(text).object();
    return { fields.value("Url").toString(), fields.value("Validator").toString().toLatin1() };
}

QByteArray ResumeNote::toJson() const
{
    return QJsonDocument(
        QJsonObject { { "Url", url }, { "Validator", QString::fromLatin1(validator) } })
        .toJson(QJsonDocument::Compact);
}

bool ResumeNote::save(const OwnFolder &folder, const QString &name) const
{
    QFile note;
    // Emptied before writing, so that a shorter note leaves no tail of a longer one, which would
    // spoil the JSON.
    return folder.openFile(note, name, platform::FileAccess::Create) && note.resize(0)
        && note.write(toJson()) > 0;
}
