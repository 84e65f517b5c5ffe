#pragma once

#include "platform/platform.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QSet>
#include <QString>

#include <array>
#include <memory>
#include <vector>

// What a check verified: for each installed file the stamp it had then and
// the SHA-256 digest its bytes had. A file whose stamp still matches need not
// be read again. Anything odd about the record means "hash again", never
// "trust": it loads empty.
//
// Const calls may run on several threads at once while nothing writes.
class InstallRecord {
public:
    // installDirectory identifies whose record it is: a record written for
    // another folder is foreign.
    explicit InstallRecord(QString installDirectory);
    // Not copyable: the index points into this record's own path blocks.
    InstallRecord(const InstallRecord &) = delete;
    InstallRecord &operator=(const InstallRecord &) = delete;
    InstallRecord(InstallRecord &&) = default;
    InstallRecord &operator=(InstallRecord &&) = default;

    // Reads the file. Missing, damaged (any byte changed or cut off), unknown
    // format version or foreign: the record stays empty (everything will be
    // hashed) and false is returned.
    bool load(const QString &file);
    // Atomic: a temporary file beside it in the same folder, flushed to
    // disk, then renamed over.
    bool save(const QString &file) const;

    // The raw 32-byte digest recorded for relativePath when its stamp equals
    // stamp exactly; empty otherwise.
    QByteArray verifiedDigest(const QString &relativePath, const platform::FileStamp &stamp) const;
    // An invalid stamp or a digest of another length forgets the path.
    void setVerified(
        const QString &relativePath, const platform::FileStamp &stamp, const QByteArray &digest);
    void forget(const QString &relativePath);
    // Keeps only the entries whose paths are in paths (files no longer
    // listed drop out).
    void retainOnly(const QSet<QString> &paths);
    qsizetype size() const;
    // Whether anything was set, replaced or forgotten since it was loaded.
    bool isChanged() const;

private:
    static constexpr qsizetype digestSize = 32;

    // One file's path, stamp and digest, kept flat: a hundred thousand of
    // them stay small. A forgotten entry keeps its place, marked by an
    // invalid stamp, so that the index never needs to move anything.
    struct Entry {
        QByteArrayView path;
        platform::FileStamp stamp;
        std::array<char, digestSize> digest {};
    };

    class FieldReader;

    void clear();
    // The entry of path, forgotten or not; nullptr when there is none.
    const Entry *find(QByteArrayView path) const;
    Entry *find(QByteArrayView path);
    void add(QByteArrayView path, const Entry &entry);
    // Marks the entry forgotten; it keeps its place in the index.
    void forget(Entry &entry);
    // Finds an entry by its path: slot values are entry positions plus one,
    // 0 for an empty slot; never more than half of them are used.
    void buildIndex(size_t slotCount);
    size_t slotOf(QByteArrayView path) const;
    // Why the file holds no record of this directory; empty once read.
    QString readFile(const QString &file);
    QString read(FieldReader &reader);
    // A copy of path in the path blocks, which never move.
    QByteArrayView keep(QByteArrayView path);
    void addPathBlock(qsizetype size);

    QByteArray directory; // UTF-8
    // The UTF-8 paths, back to back; UTF-16 keys of their own would double
    // the memory and the time to load.
    std::vector<std::unique_ptr<char[]>> pathBlocks;
    qsizetype blockSize = 0;
    qsizetype blockUsed = 0;
    std::vector<Entry> entries; // in the order they were added
    std::vector<quint32> index;
    qsizetype remembered = 0; // entries not forgotten
    bool changed = false;
};
