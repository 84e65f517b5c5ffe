/*
 * Runs a table of argument lists through CommandLine::parse and checks which of three options the
 * parser then reports as set. The data function fills the rows, and Qt Test runs the check once
 * for each. Only isSet is compared, so option values and parse errors go unseen.
 */
#include "app/commandline.h"
#include "common/fixedtexts.h"

#include <QTest>

// The options, in every order a player or a shortcut may give them.
class tst_CommandLine : public QObject {
    Q_OBJECT

private slots:
    void options_data();
    void options();
};

void tst_CommandLine::options_data()
{
    // Column names and types must match the QFETCH lines in options(), or the fetch fails at run
    // time.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("hide");
    QTest::addColumn<bool>("uninstall");
    QTest::addColumn<bool>("verify");

    QTest::newRow("none") << QStringList() << false << false << false;
    QTest::newRow("hide") << QStringList { "--hide" } << true << false << false;
    QTest::newRow("uninstall") << QStringList { "--uninstall" } << false << true << false;
    QTest::newRow("verify") << QStringList { "--verify" } << false << false << true;
    QTest::newRow("hide, then verify")
        << QStringList { "--hide", "--verify" } << true << false << true;
    QTest::newRow("verify, then hide")
        << QStringList { "--verify", "--hide" } << true << false << true;
    QTest::newRow("uninstall, then verify")
        << QStringList { "--uninstall", "--verify" } << false << true << true;
    QTest::newRow("hide with a value, then verify")
        << QStringList { "--hide", "x", "--verify" } << true << false << true;
    // hide takes what follows as its value: an update run that hides.
    QTest::newRow("hide, then uninstall")
        << QStringList { "--hide", "--uninstall" } << true << false << false;
    // Verify still counts after hide while uninstall does not: hide's value here is "--uninstall",
    // as if "--verify" were not between them.
    QTest::newRow("hide, verify, uninstall")
        << QStringList { "--hide", "--verify", "--uninstall" } << true << false << true;
    QTest::newRow("uninstall with a joined value")
        << QStringList { "--uninstall=yes" } << false << true << false;
    QTest::newRow("uninstall with a value after it")
        << QStringList { "--uninstall", "yes" } << false << true << false;
    QTest::newRow("single dash is no option")
        << QStringList { "-uninstall" } << false << false << false;
    // Hide takes "x", so uninstall is read as an option and counts as set even with no value left
    // for it.
    QTest::newRow("uninstall last, without its value")
        << QStringList { "--hide", "x", "--uninstall" } << true << true << false;
}

void tst_CommandLine::options()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, hide);
    QFETCH(bool, uninstall);
    QFETCH(bool, verify);

    QCommandLineParser parser;
    // Qt's parser skips the first argument as the program name; without it, a lone "--hide" would
    // be lost.
    CommandLine::parse(parser, QStringList { "Talvix.exe" } + arguments);
    QCOMPARE(parser.isSet(fixed::name::hideOption), hide);
    QCOMPARE(parser.isSet(fixed::name::uninstallOption), uninstall);
    QCOMPARE(parser.isSet(CommandLine::verifyOption), verify);
}

QTEST_GUILESS_MAIN(tst_CommandLine)
#include "tst_commandline.moc"
