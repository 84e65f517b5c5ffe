#include "common/buildconfig.h"
#include "common/trustedca.h"
#include "updater/updater.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>

// Runs one update check the way the installer's window does and prints, in
// milliseconds, the longest time its event loop went without serving a timer.
//   talvix-stallprobe SCHEMA_URL
namespace {

constexpr int tickInterval = 10;

class StallMeter : public QObject {
public:
    StallMeter()
    {
        connect(&timer, &QTimer::timeout, this, &StallMeter::tick);
        timer.setTimerType(Qt::PreciseTimer);
    }

    void start()
    {
        clock.start();
        timer.start(tickInterval);
    }

    // The time since the last tick counts too: a stall may last to the end.
    qint64 stop()
    {
        tick();
        timer.stop();
        return longestGap;
    }

private:
    void tick()
    {
        longestGap = qMax(longestGap, clock.restart());
    }

    QTimer timer;
    QElapsedTimer clock;
    qint64 longestGap = 0;
};

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The installer's name, so the check reads the installer's data folder.
    QCoreApplication::setApplicationName("Talvix");
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 2) {
        std::fprintf(stderr, "usage: talvix-stallprobe SCHEMA_URL\n");
        return 2;
    }
    TrustedCa::install(QByteArray(buildconfig::trustedCaPem));

    Updater updater;
    updater.setSchemaUrl(arguments.at(1));
    updater.setType(2);
    StallMeter meter;
    QObject::connect(&updater, &Updater::synchronizeUpdatesCompleted, &app, [&] {
        std::printf("Longest event loop stall: %lld ms\n", meter.stop());
        QCoreApplication::quit();
    });
    // From the running loop, so that start-up is not counted.
    QTimer::singleShot(0, &app, [&] {
        meter.start();
        updater.synchronize(false);
    });
    return app.exec();
}
