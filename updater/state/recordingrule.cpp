/*
 * Compares a file's two stamp times with the moment its reading began, all in nanoseconds.
 */
#include "updater/state/recordingrule.h"

#include <QDateTime>

namespace {
constexpr qint64 second = 1'000'000'000;
constexpr qint64 coarseTick = 2 * second;
constexpr qint64 fineTick = 100'000'000;
} // namespace

bool RecordingRule::settled(const platform::FileStamp &stamp, qint64 readFromNs)
{
    // One fractional time is enough to rule out coarse. Whole-second stamps at 10 s need a reading
    // begun after 12 s, others after 10.1 s.
    const bool coarse = stamp.modifiedNs % second == 0 && stamp.changedNs % second == 0;
    const qint64 tick = coarse ? coarseTick : fineTick;
    return stamp.changedNs < readFromNs - tick && stamp.modifiedNs < readFromNs - tick;
}

qint64 RecordingRule::nowNs()
{
    return QDateTime::currentMSecsSinceEpoch() * 1'000'000;
}
