#pragma once

#include <QByteArray>
#include <QtGlobal>

// Bytes for tests: content that compresses and repeats as little as real
// game data, and what the process has read.
namespace testbytes {

// size bytes (a multiple of 4) that the same seed always gives again.
QByteArray random(qint64 size, quint32 seed);
// Bytes this process has read through system calls so far, from files and
// sockets alike, by the kernel's count (copies in the kernel count too);
// -1 where the kernel does not say.
qint64 readByThisProcess();

} // namespace testbytes
