/*
 * Derives growing, randomised waits from a count of failures that reset clears.
 */
#include "updater/run/backoff.h"

#include <QRandomGenerator>

#include <algorithm>

namespace {
constexpr double jitter = 0.2;
} // namespace

Backoff::Backoff(const Range &range)
    : range(range)
{
}

int Backoff::nextDelay()
{
    // The cap bounds the shift; by default the seventh wait, 5000 << 6, already exceeds longest.
    const int doublings = std::min(failures, 16);
    ++failures;
    const qint64 delay = std::min<qint64>(qint64(range.first) << doublings, range.longest);
    const double factor = 1.0 + jitter * (2.0 * QRandomGenerator::global()->generateDouble() - 1.0);
    return int(double(delay) * factor);
}

void Backoff::reset()
{
    failures = 0;
}
