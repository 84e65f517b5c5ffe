/*
 * Makes repeatable pseudo-random test content and reads the kernel's input counter.
 */
#include "testbytes.h"

#include <QFile>
#include <QList>
#include <QRandomGenerator>

namespace testbytes {

QByteArray random(qint64 size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    // Fills whole 32-bit words, so a size of 10 would leave the last 2 bytes uninitialised.
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

qint64 readByThisProcess()
{
    QFile io("/proc/self/io");
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

} // namespace testbytes
