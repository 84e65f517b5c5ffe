#include "updater/run/backoff.h"

#include <QRandomGenerator>

#include <algorithm>

namespace {
constexpr int firstDelay = 5000;
constexpr int longestDelay = 5 * 60 * 1000;
constexpr double jitter = 0.2;
} // namespace

int Backoff::nextDelay()
{
    const int doublings = std::min(failures, 16);
    ++failures;
    const qint64 delay = std::min<qint64>(qint64(firstDelay) << doublings, longestDelay);
    const double factor = 1.0 + jitter * (2.0 * QRandomGenerator::global()->generateDouble() - 1.0);
    return int(double(delay) * factor);
}

void Backoff::reset()
{
    failures = 0;
}
