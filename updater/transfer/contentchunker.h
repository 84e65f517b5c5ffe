#pragma once

#include <QList>
#include <QtGlobal>

// Cuts a byte stream into chunks where its content says so (FastCDC: a gear
// rolling hash with normalized chunking), so that bytes inserted or removed
// in one place move no boundary far from it, and unchanged parts of two
// versions of a file give the same chunks. Everything that decides a boundary
// (the gear table, the masks, the lengths) is part of the chunk index format;
// change any of it and tableId with it.
class ContentChunker {
public:
    static constexpr qint32 minimumLength = 16 * 1024;
    static constexpr qint32 averageLength = 64 * 1024;
    static constexpr qint32 maximumLength = 256 * 1024;
    static constexpr quint32 tableId = 1;

    // Takes the next bytes of the stream, in blocks of any size, and returns
    // the offsets within this block just after each boundary found in it.
    QList<qsizetype> feed(const char *data, qsizetype size);
    // Bytes fed since the last boundary; at the end of the stream they are
    // its last chunk.
    qint64 openLength() const;

private:
    void warmUp(const uchar *bytes, qsizetype count);
    qsizetype scan(const uchar *bytes, qsizetype count, quint64 mask);

    qint32 length = 0; // of the open chunk
    quint64 hash = 0;
};
