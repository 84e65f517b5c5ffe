#pragma once

#include <QByteArray>
#include <QString>

class OwnFolder;

// What a later attempt needs to resume a kept download: the URL its bytes
// came from and the server's strong validator of them (an ETag or a
// Last-Modified date), kept as a small JSON file beside the part.
struct ResumeNote {
    QString url;
    QByteArray validator;

    // An empty note when name in folder is no file of the player's; only
    // its first bytes count.
    static ResumeNote load(const OwnFolder &folder, const QString &name);
    // Missing or mistyped fields read as empty.
    static ResumeNote fromJson(const QByteArray &text);
    QByteArray toJson() const;
    // Not flushed: a note lost to a crash only means the download starts over.
    bool save(const OwnFolder &folder, const QString &name) const;
};
