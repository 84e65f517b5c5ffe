/*
 * Fills each read completely from a repeating text, with a running byte count that keeps the text
 * unbroken from one read to the next.
 */
#include "endlessdevice.h"

namespace {

constexpr char Pattern[] = "endless body ";
// Without the terminating null: 14 - 1 = 13.
constexpr qint64 PatternSize = sizeof(Pattern) - 1;

} // namespace

EndlessDevice::EndlessDevice(QObject *parent)
    : QIODevice(parent)
{
}

bool EndlessDevice::isSequential() const
{
    return true;
}

qint64 EndlessDevice::readData(char *data, qint64 maxSize)
{
    for (qint64 i = 0; i < maxSize; ++i)
        data[i] = Pattern[(m_produced + i) % PatternSize];
    m_produced += maxSize;
    return maxSize;
}

qint64 EndlessDevice::writeData(const char *, qint64)
{
    return -1;
}
