#include "updater/transfer/contentchunker.h"

#include <array>

namespace {

// A byte's trace leaves the 64-bit hash after 64 shifts, so hashing starts
// this many bytes before a chunk may end: whether it ends then depends on the
// last 64 bytes alone, never on where the chunk began.
constexpr qint32 window = 64;
constexpr qint32 hashStart = ContentChunker::minimumLength - window;
constexpr qint32 firstCut
    = ContentChunker::minimumLength - 1; // length before the first byte tested
constexpr qint32 averageBits = 16; // 2^16 = averageLength

// The high bits see the whole window. Below the average length a cut needs
// more zero bits, beyond it fewer, which draws chunk lengths to the average.
constexpr quint64 highBits(int count)
{
    return ~quint64(0) << (64 - count);
}
constexpr quint64 strictMask = highBits(averageBits + 2);
constexpr quint64 looseMask = highBits(averageBits - 2);

constexpr quint64 gearSeed = 0x54616c7669782031; // "Talvix 1"

// SplitMix64 from a fixed seed: the same table on every build and system.
constexpr std::array<quint64, 256> gearTable()
{
    std::array<quint64, 256> table {};
    quint64 state = gearSeed;
    for (quint64 &value : table) {
        state += 0x9e3779b97f4a7c15;
        quint64 z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        value = z ^ (z >> 31);
    }
    return table;
}
constexpr std::array<quint64, 256> gear = gearTable();

} // namespace

QList<qsizetype> ContentChunker::feed(const char *data, qsizetype size)
{
    const auto *bytes = reinterpret_cast<const uchar *>(data);
    QList<qsizetype> ends;
    qsizetype done = 0;
    while (done < size) {
        const qsizetype left = size - done;
        if (length < hashStart) {
            const qsizetype skipped = qMin<qsizetype>(hashStart - length, left);
            length += qint32(skipped);
            done += skipped;
        } else if (length < firstCut) {
            const qsizetype rolled = qMin<qsizetype>(firstCut - length, left);
            warmUp(bytes + done, rolled);
            length += qint32(rolled);
            done += rolled;
        } else {
            const bool strict = length < averageLength - 1;
            const qsizetype count
                = qMin<qsizetype>((strict ? averageLength - 1 : maximumLength) - length, left);
            const qsizetype cut = scan(bytes + done, count, strict ? strictMask : looseMask);
            done += cut < 0 ? count : cut;
            length += qint32(cut < 0 ? count : cut);
            if (cut >= 0 || length == maximumLength) {
                ends.append(done);
                length = 0;
            }
        }
    }
    return ends;
}

qint64 ContentChunker::openLength() const
{
    return length;
}

void ContentChunker::warmUp(const uchar *bytes, qsizetype count)
{
    quint64 h = hash;
    for (qsizetype i = 0; i < count; ++i)
        h = (h << 1) + gear[bytes[i]];
    hash = h;
}

// How many of the bytes up to and including the one that ends a chunk under
// mask, or -1 when none of them does.
qsizetype ContentChunker::scan(const uchar *bytes, qsizetype count, quint64 mask)
{
    quint64 h = hash;
    for (qsizetype i = 0; i < count; ++i) {
        h = (h << 1) + gear[bytes[i]];
        if (!(h & mask)) {
            hash = h;
            return i + 1;
        }
    }
    hash = h;
    return -1;
}
