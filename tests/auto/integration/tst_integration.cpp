/*
 * Checks the desktop integration functions by calling them in this process and reading back what
 * they leave on disk. Before each test function and data row, init() builds a fresh
 * IsolatedProfile and applies it to the process, and the expected paths are built from that
 * profile; cleanup() destroys it. desktopEntry() and uninstallSettings() read the written files
 * for the comparisons. The two removal tests work differently: scheduleFolderRemoval() returns
 * while the folder is still there, so they poll the disk with time limits.
 */
#include "isolatedprofile.h"
#include "platform/instanceguard.h"
#include "platform/platform.h"
#include "windows/applicationversion.h"
#include "windows/registration.h"
#include "windows/shortcuts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

// The desktop integration against a throw-away profile: shortcut files, the
// uninstall registration, the self-copy and the delayed removal.
class tst_Integration : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void shortcuts_data();
    void shortcuts();
    void shortcutQuotesOddPaths();
    void registration();
    void registrationVersion_data();
    void registrationVersion();
    void selfCopyNeverReplaces();
    void removalDeletesExactlyTheFolder_data();
    void removalDeletesExactlyTheFolder();
    void removalWaitsForInstanceGuard();

private:
    static QMap<QString, QString> desktopEntry(const QString &path);
    static std::unique_ptr<QSettings> uninstallSettings();
    static QString releasedInstanceLock();
    // Exists from init() to cleanup(). The _data functions must not use it, because Qt Test calls
    // them before init().
    std::unique_ptr<IsolatedProfile> profile;
};

void tst_Integration::init()
{
    profile = std::make_unique<IsolatedProfile>();
    profile->applyToCurrentProcess();
}

void tst_Integration::cleanup()
{
    profile.reset();
}

// Returns the file's lines as keys and values, with the first line stored under "group". A file
// that cannot be opened gives an empty map, so the caller's comparison fails on an empty value.
QMap<QString, QString> tst_Integration::desktopEntry(const QString &path)
{
    QMap<QString, QString> keys;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return keys;
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    keys.insert("group", lines.value(0));
    for (const QString &line : lines) {
        // Split at the first '=' only, so "Exec=a=b" gives "Exec" and "a=b". Lines without '=' or
        // starting with it are left out, and a repeated key keeps its last value.
        const int eq = line.indexOf('=');
        if (eq > 0)
            keys.insert(line.left(eq), line.mid(eq + 1));
    }
    return keys;
}

// The location is looked up on each call, so the result follows the environment in force at that
// moment and needs the profile that init() applied.
std::unique_ptr<QSettings> tst_Integration::uninstallSettings()
{
    return std::make_unique<QSettings>(
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
            + "/Talvix/Uninstall.ini",
        QSettings::IniFormat);
}

void tst_Integration::shortcuts_data()
{
    QTest::addColumn<bool>("startMenu");
    QTest::newRow("start menu") << true;
    QTest::newRow("desktop") << false;
}

void tst_Integration::shortcuts()
{
    QFETCH(bool, startMenu);
    const QString link = startMenu ? profile->dataHome() + "/applications/Talvix.desktop"
                                   : profile->desktop() + "/Talvix.desktop";
    // Both rows run the same steps through function pointers, which works only while the two
    // functions of each pair have the same type.
    auto create = startMenu ? createStartMenuShortcut : createDesktopShortcut;
    auto remove = startMenu ? removeStartMenuShortcut : removeDesktopShortcut;

    // The result is a number, and a negative one counts as failure.
    QVERIFY(create() >= 0);
    QMap<QString, QString> entry = desktopEntry(link);
    QCOMPARE(entry.value("group"), QString("[Desktop Entry]"));
    QCOMPARE(entry.value("Type"), QString("Application"));
    QCOMPARE(entry.value("Name"), QString("Talvix"));
    QCOMPARE(entry.value("Comment"), QString("Talvix"));
    QCOMPARE(
        entry.value("Exec"), QString("\"%1/Talvix/Talvix.exe\" --hide").arg(profile->dataHome()));
    QVERIFY(QFileInfo(link).isExecutable());

    // A second creation replaces the file instead of failing or adding another.
    QFile stale(link);
    // The stale text has no Name key, so the check after the second create() passes only if the
    // file was written anew.
    QVERIFY(stale.open(QIODevice::WriteOnly | QIODevice::Truncate));
    stale.write("stale");
    stale.close();
    QVERIFY(create() >= 0);
    QCOMPARE(desktopEntry(link).value("Name"), QString("Talvix"));

    remove();
    QVERIFY(!QFile::exists(link));
    remove(); // silent when already gone
    QVERIFY(!QFile::exists(link));
}

void tst_Integration::shortcutQuotesOddPaths()
{
    // A profile path with characters that a Desktop Entry must escape.
    const QString odd = profile->path() + "/my $data \"x\" `y` 100%\\z";
    QVERIFY(QDir().mkpath(odd));
    // Overrides the data home for this process; the next init() applies a new profile over it.
    qputenv("XDG_DATA_HOME", QFile::encodeName(odd));
    QVERIFY(createStartMenuShortcut() >= 0);
    const QString exec = desktopEntry(odd + "/applications/Talvix.desktop").value("Exec");
    // Undo the string-value escape, then the Exec quoting, and compare with the path.
    QString unescaped = exec;
    // Two layers of escaping come off one after the other. A quote in the path stands in the file
    // as two backslashes and a quote; this step leaves one backslash and the quote, and the loop
    // below leaves the quote alone.
    unescaped.replace("\\\\", "\\").replace("%%", "%");
    QVERIFY(unescaped.endsWith("\" --hide"));
    // Cuts the opening quote and the eight characters from the closing quote to the end of --hide,
    // nine in all.
    QString quoted = unescaped.mid(1, unescaped.size() - QString("\" --hide").size() - 1);
    QString path;
    for (qsizetype i = 0; i < quoted.size(); ++i) {
        // A backslash makes the next character literal. Skipping to that character at once keeps
        // the second of two backslashes from being read as a new escape.
        if (quoted.at(i) == '\\')
            ++i;
        path += quoted.at(i);
    }
    QCOMPARE(path, odd + "/Talvix/Talvix.exe");
}

void tst_Integration::registration()
{
    QVERIFY(writeUninstallEntries());
    {
        const std::unique_ptr<QSettings> settings = uninstallSettings();
        const QString executable = profile->dataHome() + "/Talvix/Talvix.exe";
        QCOMPARE(settings->value("Talvix/DisplayIcon").toString(), executable);
        QCOMPARE(settings->value("Talvix/UninstallString").toString(),
            "\"" + executable + "\" --uninstall");
        QCOMPARE(settings->value("Talvix/Publisher").toString(), QString("Talvix O\u00dc"));
        QCOMPARE(settings->value("Talvix/HelpLink").toString(), QString(TALVIX_TEST_HELP_LINK));
        QCOMPARE(settings->value("Talvix/DisplayName").toString(), QString("Talvix Gaming"));
        QCOMPARE(settings->value("Talvix/DisplayVersion").toString(), QString("1.21"));
        QCOMPARE(settings->childGroups(), QStringList { "Talvix" });
        // Counting the keys catches a further value being written, which the comparisons above
        // would not notice.
        QCOMPARE(settings->allKeys().size(), 6);
        // QSettings may hold changes in memory. The end of this scope destroys the object, which
        // writes them out before writeUninstallEntries() runs again.
        settings->setValue("Talvix/Extra", "kept");
        settings->setValue("Talvix/DisplayName", "changed");
    }
    // Writing again overwrites the six values and leaves others alone.
    QVERIFY(writeUninstallEntries());
    {
        const std::unique_ptr<QSettings> settings = uninstallSettings();
        QCOMPARE(settings->value("Talvix/DisplayName").toString(), QString("Talvix Gaming"));
        QCOMPARE(settings->value("Talvix/Extra").toString(), QString("kept"));
        settings->setValue("Other/Value", "another program");
    }
    // Removal takes the whole group, extra values included, and nothing else.
    removeUninstallEntries();
    const std::unique_ptr<QSettings> settings = uninstallSettings();
    QCOMPARE(settings->childGroups(), QStringList { "Other" });
    removeUninstallEntries(); // nothing left to remove: no change, no complaint
    QCOMPARE(uninstallSettings()->childGroups(), QStringList { "Other" });
}

void tst_Integration::registrationVersion_data()
{
    QTest::addColumn<double>("version");
    QTest::addColumn<QString>("displayed");
    QTest::newRow("initial") << 1.21 << "1.21";
    QTest::newRow("whole") << 2.0 << "2.00";
    // 1.005 has no exact double, and the nearest one lies just below it, so two decimals give 1.00
    // and not 1.01.
    QTest::newRow("rounded") << 1.005 << "1.00";
}

void tst_Integration::registrationVersion()
{
    QFETCH(double, version);
    QFETCH(QString, displayed);
    applicationVersion = version;
    QVERIFY(writeUninstallEntries());
    // Put back before the comparison, because a failing QCOMPARE returns at once and
    // registration() counts on 1.21.
    applicationVersion = 1.21;
    QCOMPARE(uninstallSettings()->value("Talvix/DisplayVersion").toString(), displayed);
}

void tst_Integration::selfCopyNeverReplaces()
{
    const QString installed = profile->dataHome() + "/Talvix/Talvix.exe";
    copySelfToDataDirectory(); // no data directory yet: nothing happens
    QVERIFY(!QFile::exists(installed));

    QVERIFY(QDir().mkpath(profile->dataHome() + "/Talvix"));
    copySelfToDataDirectory();
    QFile copy(installed);
    QVERIFY(copy.open(QIODevice::ReadOnly));
    // The program that copies itself is this test binary, so its own file is the expected content.
    QFile self(QCoreApplication::applicationFilePath());
    QVERIFY(self.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), self.readAll());
    QVERIFY(QFileInfo(installed).isExecutable());
    copy.close();

    // Content unlike the binary shows whether the next call overwrites: the binary's bytes would
    // come back instead of this text.
    QVERIFY(copy.open(QIODevice::WriteOnly | QIODevice::Truncate));
    copy.write("an installed copy");
    copy.close();
    copySelfToDataDirectory();
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), QByteArray("an installed copy"));
}

// The lock file of an instance guard that was taken and given back again.
QString tst_Integration::releasedInstanceLock()
{
    // The return value is built before guard is destroyed, so the location is read while the guard
    // is held. An empty string tells the caller that it was not obtained.
    const InstanceGuard guard;
    return guard.state() == InstanceGuard::State::Held ? guard.location() : QString();
}

void tst_Integration::removalDeletesExactlyTheFolder_data()
{
    QTest::addColumn<QString>("dataHome");
    QTest::newRow("plain") << "share";
    QTest::newRow("blanks and ampersand") << "my data & more";
    // If a shell expanded this name, the touch command in it would leave a file called pwned,
    // which the test looks for at the end.
    QTest::newRow("quotes, dollar, parentheses")
        << "it's \"odd\" $(touch pwned) $HOME (x) `id`; rm -rf ..";
}

void tst_Integration::removalDeletesExactlyTheFolder()
{
    QFETCH(QString, dataHome);
    const QString base = profile->path() + "/" + dataHome;
    const QString folder = base + "/Talvix";
    // One name is a character longer than Talvix and one a character shorter, which catches a
    // removal that goes by prefix or pattern.
    const QStringList survivors = { base + "/Talvix2", base + "/Talvi", base + "/other" };
    for (const QString &dir : QStringList { folder + "/talvix-1.0.0" } + survivors)
        QVERIFY(QDir().mkpath(dir));
    QFile(folder + "/Talvix.exe").open(QIODevice::WriteOnly);
    // Set before the guard is taken and the removal scheduled, so that both run with this row's
    // data home.
    qputenv("XDG_DATA_HOME", QFile::encodeName(base));

    const QString lock = releasedInstanceLock();
    QVERIFY(!lock.isEmpty());
    QVERIFY(scheduleFolderRemoval(lock));
    QVERIFY(QFileInfo::exists(folder)); // it waits before it removes anything
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(folder), 15000);
    for (const QString &dir : survivors)
        QVERIFY2(QFileInfo(dir).isDir(), qPrintable(dir));
    QVERIFY(!QFile::exists(profile->path() + "/pwned"));
    QVERIFY(!QFile::exists(QDir::currentPath() + "/pwned"));
}

// A start that holds the guard when the wait is over keeps the folder until it ends.
void tst_Integration::removalWaitsForInstanceGuard()
{
    const QString folder = profile->dataHome() + "/Talvix";
    QVERIFY(QDir().mkpath(folder + "/talvix-1.0.0"));
    auto guard = std::make_unique<InstanceGuard>();
    QCOMPARE(guard->state(), InstanceGuard::State::Held);
    QVERIFY(scheduleFolderRemoval(guard->location()));

    const auto gone = [&] { return !QFileInfo::exists(folder); };
    // qWaitFor() returns as soon as the folder is gone, so a passing run spends the full eight
    // seconds here.
    QVERIFY(!QTest::qWaitFor(gone, 8000));
    guard.reset();
    // The guard was the only thing holding the removal back, so a shorter limit than in the test
    // above is enough.
    QTRY_VERIFY_WITH_TIMEOUT(gone(), 5000);
    QVERIFY(QFileInfo(profile->dataHome()).isDir());
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Qt's application-specific standard paths contain this name, so it is set before any test
    // runs.
    QCoreApplication::setApplicationName("Talvix");
    tst_Integration test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_integration.moc"
