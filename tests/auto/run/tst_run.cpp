/*
 * Tables of plain values go in and single decisions come out, with no network or disk in between.
 * RunReport folds the failures of a run into one outcome and one cause, and RetryPolicy turns such
 * an outcome into a delay in milliseconds. RetryPolicy remembers earlier own failures, so the
 * order of calls within its tests is part of what they check. RecordingRule and StagingArea are
 * asked through static functions that get their whole input as arguments.
 */
#include "updater/run/retrypolicy.h"
#include "updater/run/runreport.h"
#include "updater/state/recordingrule.h"
#include "updater/state/stagingarea.h"

#include <QTest>

// The decisions of a run that need no server: how it ends, when the next
// check comes, and whether a digest read may be recorded.
class tst_Run : public QObject {
    Q_OBJECT

private slots:
    void outcome_data();
    void outcome();
    void backoffGrowsToItsCapAndResets();
    void networkRetryCountsFromTheFailure();
    void recordingRule_data();
    void recordingRule();
    void roomForUnlistedSize_data();
    void roomForUnlistedSize();
};

namespace {

// One call to RunReport::fail(), kept as data so that a row can list several in order.
struct Failure {
    RunOutcome retry;
    FailureCause cause;
};

} // namespace

// Lets the list travel through QVariant into QFETCH. It has to stand at global scope, after the
// complete type and before its first use as a column.
Q_DECLARE_METATYPE(QList<Failure>)

void tst_Run::outcome_data()
{
    QTest::addColumn<QList<Failure>>("failures");
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<RunOutcome>("outcome");
    QTest::addColumn<FailureCause>("cause");

    const Failure network { RunOutcome::RetryNetwork, FailureCause::Network };
    // Retries like a lost connection but names another cause: the two values are independent of
    // each other.
    const Failure badSignature { RunOutcome::RetryNetwork, FailureCause::ReleaseRefused };
    const Failure mismatch { RunOutcome::RetryOwnFailure, FailureCause::HostFile };
    const Failure disk { RunOutcome::RetryOwnFailure, FailureCause::LocalDisk };

    QTest::newRow("nothing went wrong")
        << QList<Failure>() << false << RunOutcome::Complete << FailureCause::None;
    QTest::newRow("a lost connection")
        << QList<Failure> { network } << false << RunOutcome::RetryNetwork << FailureCause::Network;
    QTest::newRow("a signature caught mid-upload is retried soon")
        << QList<Failure> { badSignature } << false << RunOutcome::RetryNetwork
        << FailureCause::ReleaseRefused;
    // The own failure sits between two lost connections, so neither a "first wins" nor a "last
    // wins" rule would pass.
    QTest::newRow("an own failure beats a lost connection") << QList<Failure> { network, mismatch,
        network } << false << RunOutcome::RetryOwnFailure << FailureCause::HostFile;
    QTest::newRow("the player's disk is the most telling cause") << QList<Failure> { disk, mismatch,
        badSignature } << false << RunOutcome::RetryOwnFailure << FailureCause::LocalDisk;
    // Stopping overrides the outcome only; the cause recorded before it is kept.
    QTest::newRow("a quit beats everything")
        << QList<Failure> { disk } << true << RunOutcome::Stopped << FailureCause::LocalDisk;
}

void tst_Run::outcome()
{
    QFETCH(QList<Failure>, failures);
    QFETCH(bool, stopped);
    QFETCH(RunOutcome, outcome);
    QFETCH(FailureCause, cause);

    RunReport report;
    for (const Failure &failure : failures)
        report.fail(failure.retry, failure.cause);
    if (stopped)
        report.stop();
    QCOMPARE(report.outcome(), outcome);
    QCOMPARE(report.cause(), cause);
}

void tst_Run::backoffGrowsToItsCapAndResets()
{
    RetryPolicy policy;
    // Allows 20 % either way: for 5000 ms, anything from 4000 to 6000.
    const auto within = [](int delay, qint64 expected) {
        return delay >= expected * 8 / 10 && delay <= expected * 12 / 10;
    };
    // 5 s, 10 s, 20 s, ... each within its jitter, until 5 minutes.
    qint64 expected = 5000;
    // Doubling gives 5, 10, 20, 40, 80 and 160 s; the next step, 320 s, is cut to 300. The rounds
    // from failure 6 on check that the delay then stays at the cap.
    for (int failure = 0; failure < 12; ++failure) {
        const int delay = policy.delayAfter(RunOutcome::RetryOwnFailure, -1);
        QVERIFY2(within(delay, expected),
            qPrintable(QString("failure %1: %2 ms, expected about %3")
                           .arg(failure)
                           .arg(delay)
                           .arg(expected)));
        expected = qMin<qint64>(expected * 2, 5 * 60 * 1000);
    }
    // A lost connection neither grows nor resets it.
    QCOMPARE(policy.delayAfter(RunOutcome::RetryNetwork, 0), 5000);
    // Still at the cap, so the lost connection in between has not reset the count.
    QVERIFY(within(policy.delayAfter(RunOutcome::RetryOwnFailure, -1), 5 * 60 * 1000));
    // A complete run starts it over; it asks for no further check.
    QCOMPARE(policy.delayAfter(RunOutcome::Complete, -1), -1);
    QVERIFY(within(policy.delayAfter(RunOutcome::RetryOwnFailure, -1), 5000));
    QCOMPARE(policy.delayAfter(RunOutcome::Stopped, -1), -1);
}

void tst_Run::networkRetryCountsFromTheFailure()
{
    RetryPolicy policy;
    QCOMPARE(policy.delayAfter(RunOutcome::RetryNetwork, 0), 5000);
    // The second argument is the time in ms since the connection was lost, and it is taken off the
    // interval: 5000 - 3200 = 1800. Calls with no lost connection to count from pass -1.
    QCOMPARE(policy.delayAfter(RunOutcome::RetryNetwork, 3200), 1800);
    // A run that went on longer than the interval checks again at once.
    QCOMPARE(policy.delayAfter(RunOutcome::RetryNetwork, 9000), 0);
    // An own failure waits at least as long as the network failure asks.
    QVERIFY(policy.delayAfter(RunOutcome::RetryOwnFailure, 0) >= 5000 * 8 / 10);

    policy.setIntervals(RetryPolicy::Intervals::scaledTo(500));
    QCOMPARE(policy.intervals().notice, 200);
    QCOMPARE(policy.delayAfter(RunOutcome::RetryNetwork, 0), 500);
    const int own = policy.delayAfter(RunOutcome::RetryOwnFailure, -1);
    // 500 ms with 20 % either way: the first step, not a doubled one, although an own failure came
    // before the new intervals.
    QVERIFY2(own >= 400 && own <= 600, qPrintable(QString::number(own)));
}

void tst_Run::recordingRule_data()
{
    QTest::addColumn<qint64>("modifiedAgo"); // ms before the read began
    QTest::addColumn<qint64>("changedAgo");
    QTest::addColumn<bool>("wholeSeconds"); // times as a FAT volume keeps them
    QTest::addColumn<bool>("recorded");

    QTest::newRow("long settled") << qint64(60000) << qint64(60000) << false << true;
    QTest::newRow("just written") << qint64(0) << qint64(0) << false << false;
    // One recent time is enough to refuse: here only the change time is fresh, and in the next row
    // only the modification time.
    QTest::newRow("changed within a kernel tick") << qint64(60000) << qint64(50) << false << false;
    QTest::newRow("written within a kernel tick") << qint64(50) << qint64(60000) << false << false;
    QTest::newRow("beyond a kernel tick") << qint64(150) << qint64(150) << false << true;
    // Rounding down turns 1.5 s before the read into exactly 2 s before it, which is still
    // refused; the next row gives 3 s.
    QTest::newRow("whole seconds, within two") << qint64(1500) << qint64(1500) << true << false;
    QTest::newRow("whole seconds, beyond two") << qint64(3000) << qint64(3000) << true << true;
    QTest::newRow("times in the future") << qint64(-5000) << qint64(-5000) << false << false;
}

void tst_Run::recordingRule()
{
    QFETCH(qint64, modifiedAgo);
    QFETCH(qint64, changedAgo);
    QFETCH(bool, wholeSeconds);
    QFETCH(bool, recorded);

    constexpr qint64 ms = 1'000'000;
    constexpr qint64 second = 1000 * ms;
    // A read that began on a whole second, so whole-second times stay whole.
    const qint64 readFrom = (RecordingRule::nowNs() / second) * second;
    const auto at = [&](qint64 ago) {
        const qint64 time = readFrom - ago * ms;
        // A precise time that happens to fall on a whole second gets 1 ns more, so that it cannot
        // pass for one from a volume with whole-second times. 60000 ms ago is such a case.
        return wholeSeconds ? time / second * second : time + (time % second == 0 ? 1 : 0);
    };
    platform::FileStamp stamp;
    stamp.valid = true;
    stamp.size = 10;
    stamp.modifiedNs = at(modifiedAgo);
    stamp.changedNs = at(changedAgo);
    QCOMPARE(RecordingRule::settled(stamp, readFrom), recorded);
}

void tst_Run::roomForUnlistedSize_data()
{
    // 64-bit constants, because 1000 * GiB overflows an int. Plain numbers in the rows are wrapped
    // in qint64 for the same column type.
    constexpr qint64 MiB = 1 << 20;
    constexpr qint64 GiB = 1 << 30;
    QTest::addColumn<qint64>("available");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("room");

    // 5 % of 1000 GiB is 50, and 500 - 50 leaves 450.
    QTest::newRow("large volume keeps 5 %") << 500 * GiB << 1000 * GiB << 450 * GiB;
    QTest::newRow("small volume keeps 1 GiB") << 10 * GiB << 20 * GiB << 9 * GiB;
    // 5 % of 100 GiB is more than the 1048 MiB that are free, so subtracting it would leave
    // nothing; half of the free space is 524 MiB.
    QTest::newRow("nearly full: half of what is free")
        << 1048 * MiB << 100 * GiB << 524 * MiB;
    QTest::newRow("tiny volume: half of what is free") << qint64(60 * 1024) << qint64(64 * 1024)
                                                    << qint64(30 * 1024);
    QTest::newRow("full") << qint64(0) << 20 * GiB << qint64(0);
}

void tst_Run::roomForUnlistedSize()
{
    QFETCH(qint64, available);
    QFETCH(qint64, total);
    QFETCH(qint64, room);
    QCOMPARE(StagingArea::roomForUnlistedSize(available, total), room);
}

QTEST_GUILESS_MAIN(tst_Run)
#include "tst_run.moc"
