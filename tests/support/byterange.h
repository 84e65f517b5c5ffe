#pragma once

#include <QByteArray>
#include <QtGlobal>

// The part of a body that a "Range" request header asks for. Only a single
// "bytes" range is served; anything else is answered with the whole body, as
// HTTP allows.
struct ByteRange {
    enum class Kind { Whole, Part, Unsatisfiable };

    Kind kind = Kind::Whole;
    qint64 first = 0;
    qint64 length = 0;

    // header: the value of the Range header (empty when there is none).
    static ByteRange fromHeader(const QByteArray &header, qint64 total);
};
