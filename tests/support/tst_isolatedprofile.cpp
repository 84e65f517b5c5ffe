/*
 * Checks a throwaway profile from two sides: the environment it builds for child processes, and
 * what QStandardPaths answers once the profile is applied to the test process itself. Each test
 * function makes its own IsolatedProfile, and the data-driven one makes a new one for each row. No
 * window system is needed, as the main function is the guiless one.
 */
#include "isolatedprofile.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>

class TestIsolatedProfile : public QObject {
    Q_OBJECT

private slots:
    void environmentPointsIntoProfile();
    void runtimeDirIsPrivate();
    void standardPathsFollowAppliedProfile_data();
    void standardPathsFollowAppliedProfile();
};

void TestIsolatedProfile::environmentPointsIntoProfile()
{
    IsolatedProfile profile;
    QVERIFY(profile.isValid());
    const QProcessEnvironment environment = profile.environment();
    const QList<QPair<QString, QString>> expected {
        { QStringLiteral("HOME"), profile.home() },
        { QStringLiteral("XDG_DATA_HOME"), profile.dataHome() },
        { QStringLiteral("XDG_CONFIG_HOME"), profile.configHome() },
        { QStringLiteral("XDG_CACHE_HOME"), profile.cacheHome() },
        { QStringLiteral("XDG_RUNTIME_DIR"), profile.runtimeDir() },
    };
    for (const auto &[name, folder] : expected) {
        QCOMPARE(environment.value(name), folder);
        // The added slash keeps a sibling from passing: with the profile at /tmp/a, the folder
        // /tmp/ab/home starts with /tmp/a but not with /tmp/a/.
        QVERIFY2(folder.startsWith(profile.path() + '/'), qPrintable(folder));
        QVERIFY2(QFileInfo(folder).isDir(), qPrintable(folder));
    }
    QVERIFY(QFileInfo(profile.desktop()).isDir());
    QCOMPARE(environment.value(QStringLiteral("QT_QPA_PLATFORM")), QStringLiteral("offscreen"));
    // The rest of the environment is kept, so child processes still find their tools.
    QCOMPARE(environment.value(QStringLiteral("PATH")), qEnvironmentVariable("PATH"));
}

void TestIsolatedProfile::runtimeDirIsPrivate()
{
    IsolatedProfile profile;
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup
        | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    const QFile::Permissions permissions = QFileInfo(profile.runtimeDir()).permissions();
    // A missing folder reports no permissions at all and would pass the mask check below, so this
    // proves first that there is something to check.
    QVERIFY(permissions & QFile::WriteOwner);
    // Masking leaves just the group and other bits, which must all be clear: 0700 gives an empty
    // set, while 0750 leaves ReadGroup and ExeGroup and fails.
    QCOMPARE(permissions & others, QFile::Permissions());
}

void TestIsolatedProfile::standardPathsFollowAppliedProfile_data()
{
    // Column names and types must match the QFETCH calls in the test.
    QTest::addColumn<QStandardPaths::StandardLocation>("location");
    QTest::addColumn<QString>("relative");

    QTest::newRow("home") << QStandardPaths::HomeLocation << QStringLiteral("home");
    QTest::newRow("desktop") << QStandardPaths::DesktopLocation << QStringLiteral("home/Desktop");
    QTest::newRow("data") << QStandardPaths::GenericDataLocation
                          << QStringLiteral("home/.local/share");
    QTest::newRow("config") << QStandardPaths::GenericConfigLocation
                            << QStringLiteral("home/.config");
    QTest::newRow("cache") << QStandardPaths::GenericCacheLocation << QStringLiteral("home/.cache");
    // The runtime folder lies beside home, not below it.
    QTest::newRow("runtime") << QStandardPaths::RuntimeLocation << QStringLiteral("runtime");
}

// QStandardPaths reads the environment at each call: applying a profile after
// earlier look-ups still takes effect.
void TestIsolatedProfile::standardPathsFollowAppliedProfile()
{
    QFETCH(QStandardPaths::StandardLocation, location);
    QFETCH(QString, relative);

    IsolatedProfile profile;
    const QString before = QStandardPaths::writableLocation(location);
    profile.applyToCurrentProcess();

    const QString expected = QDir(profile.path()).filePath(relative);
    // Without this, a location that already gave the expected path would pass even if applying the
    // profile did nothing.
    QVERIFY(before != expected);
    QCOMPARE(QStandardPaths::writableLocation(location), expected);
}

QTEST_GUILESS_MAIN(TestIsolatedProfile)
#include "tst_isolatedprofile.moc"
