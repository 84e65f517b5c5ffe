#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>

class JsonCursor;
class QJsonObject;

// One file that a release lists, with the values derived from it. A release
// may list a hundred thousand files: what every entry shares (the install
// directory, the base URL, the directory key) is shared, not copied, the
// digest is kept as its 32 bytes, and the rest is put together when asked for.
struct SchemaEntry {
    QString directory; // directory key, e.g. "/plugins"
    QString relativePath; // directory key and file name, e.g. "/plugins/a.dll"
    std::array<char, 32> digest {}; // raw, when the listed text is a digest
    QString otherHash; // a listed text that is no digest; empty when it is one
    qint64 size = -1; // listed size in bytes; -1 when the schema does not say
    QString indexDigest; // digest of the file's chunk index; empty when it has none
    QString installDirectory;
    QString baseUrl;

    QString fileName() const
    {
        return relativePath.sliced(relativePath.lastIndexOf('/') + 1);
    }
    // The digest text as published.
    QString hash() const;
    // Whether raw is the listed digest; never for a text that is no digest.
    bool hasDigest(QByteArrayView raw) const;
    QString localPath() const
    {
        return installDirectory + relativePath;
    }
    QString localDirectory() const
    {
        return installDirectory + directory;
    }
    QString url() const
    {
        return baseUrl + relativePath;
    }
};

Q_DECLARE_TYPEINFO(SchemaEntry, Q_RELOCATABLE_TYPE);

// What one update schema document says about a release.
struct Schema {
    bool hasVersion = false; // an empty body announces nothing
    double version = 0;
    QString baseUrl;
    QDateTime expires; // invalid when the schema names no valid UTC expiry
    QDateTime published; // invalid when the schema names no valid UTC publication time
    QList<SchemaEntry> entries; // in key order: directories, then file names
    // Relative paths the reader refused: the format drops those that climb
    // out with a ".." segment (SchemaReader::climbsOut); the rest break the
    // program's own rules (the state folder, names that differ between
    // systems, a directory key without its leading "/").
    QStringList rejectedPaths;
};

// Reads the update schema leniently: what is missing or of the wrong type
// reads as empty or 0, or is skipped. Entries that would land outside the
// install directory are dropped.
class SchemaReader {
public:
    explicit SchemaReader(QString installDirectory);

    Schema read(const QByteArray &body) const;

    // A name that means the same plain file on Windows and Linux.
    static bool isPlainFileName(const QString &name);
    // An ISO-8601 time with its zone given as UTC; invalid otherwise.
    static QDateTime utcTime(const QString &text);
    // Whether a segment of the path, split at either slash, is "..".
    static bool climbsOut(const QString &relativePath);
    // 64 lower-case hexadecimal characters.
    static bool isDigest(const QString &text);

private:
    struct DetailTarget;

    bool readInPlace(QByteArrayView body, Schema &schema) const;
    // A member of a directory's file map: a name and what it lists.
    struct FileMember {
        QString name;
        std::array<char, 32> digest {};
        bool listsDigest = false;
        QString otherHash; // a string value that is no digest
        // QString, or QLatin1String for text that stays in the schema.
        template<typename Text> void setHash(const Text &text);
    };
    static bool readFilesInPlace(JsonCursor &cursor, QList<FileMember> &files);
    static bool readDetailsInPlace(JsonCursor &cursor, DetailTarget &target);
    void readDocument(const QJsonObject &document, Schema &schema) const;
    void readDirectoryMap(const QJsonObject &map, Schema &schema) const;
    // Adds the files of one directory key that name a file and a digest.
    void addDirectory(
        const QString &directory, const QList<FileMember> &files, Schema &schema) const;
    static qint64 byteCount(double number);
    void addEntry(const QString &directory, const FileMember &file, bool directoryInside,
        Schema &schema) const;
    bool directoryStaysInside(const QString &directory) const;

    QString installDirectory;
};
