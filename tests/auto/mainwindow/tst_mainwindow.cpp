/*
 * Drives the real MainWindow and its MainWindowForm and checks what they show, how they react and
 * what they tell assistive technology. Widgets are found by object name and the display slots are
 * invoked by name, so those names are part of what is tested. Where a test needs the window on
 * screen, it shows it and waits for exposure before it sends events, grabs the picture or walks
 * the accessible tree. Each test builds its own window, but the global applicationVersion outlives
 * them.
 */
#include "app/mainwindow.h"
#include "app/mainwindowform.h"
#include "common/fixedtexts.h"
#include "isolatedprofile.h"
#include "windows/applicationversion.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMenuBar>
#include <QMouseEvent>
#include <QProgressBar>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <limits>

// The window as a person meets it: the form, the frameless fixed-size frame,
// the title buttons, dragging, and what the display slots show.
class tst_MainWindow : public QObject {
    Q_OBJECT

private slots:
    void form();
    void formKeepsObjectName();
    void frameAndSize();
    void startsChecking();
    void displaySlots();
    void minimize();
    void drag_data();
    void drag();
    void applicationVersion_data();
    void applicationVersion();
    void looksAsBefore();
    void accessibleControls_data();
    void accessibleControls();
    void noMenuBarForAssistiveTechnology();

private:
    static QList<QAccessibleInterface *> accessibleTree(QWidget *widget);
    static void sendMouse(QWidget *window, QEvent::Type type, QPoint position,
        Qt::MouseButton button, Qt::MouseButtons buttons);
};

void tst_MainWindow::form()
{
    QMainWindow window;
    MainWindowForm ui;
    // Using the form on a plain QMainWindow shows its own starting values, before MainWindow
    // changes them: the bar is at 24 here and at 0 in startsChecking().
    ui.setupUi(&window);
    QCOMPARE(window.objectName(), QString("MainWindow"));
    QCOMPARE(window.windowTitle(), QString("MainWindow"));
    QCOMPARE(ui.progressLabel->text(), QString(fixed::status::initial));
    QCOMPARE(ui.progressBar->value(), 24);
    QCOMPARE(ui.progressBar->alignment(), Qt::AlignCenter);
    QCOMPARE(ui.toolButtonMinimizeWindow->text(), QString("\u2013"));
    QCOMPARE(ui.toolButtonCloseWindow->text(), QString("X"));
    QCOMPARE(ui.toolButtonCloseWindow->font().pointSize(), 14);
    QCOMPARE(ui.toolButtonCloseWindow->font().weight(), QFont::Bold);
    QCOMPARE(ui.progressLabel->font().pointSize(), 10);
    QCOMPARE(ui.progressLabel->font().weight(), QFont::Bold);
    // The three texts join to the slogan only in this order, from label_5 down to label_3.
    QCOMPARE(
        ui.label_5->text() + ui.label_4->text() + ui.label_3->text(), QString("Play.Win.Earn."));
    QCOMPARE(ui.menubar->geometry(), QRect(0, 0, 732, 22));
    QCOMPARE(window.menuBar(), ui.menubar);
    QCOMPARE(window.centralWidget(), ui.centralwidget);
    QVERIFY(
        ui.toolButtonCloseWindow->styleSheet().contains("QToolButton:hover { color: #cccccc; }"));
    // The object name must belong to the same widget as the member, because the other tests find
    // the label by that name.
    QCOMPARE(window.findChild<QLabel *>("progressLabel"), ui.progressLabel);
}

void tst_MainWindow::formKeepsObjectName()
{
    QMainWindow window;
    // A name set before setupUi() has to survive. The window in form() has none and gets
    // "MainWindow".
    window.setObjectName("Custom");
    MainWindowForm ui;
    ui.setupUi(&window);
    QCOMPARE(window.objectName(), QString("Custom"));
}

void tst_MainWindow::frameAndSize()
{
    MainWindow window;
    // Compares the whole set of flags, so a flag added or lost fails the test.
    QCOMPARE(int(window.windowFlags()), 0xE801);
    // Equal minimum and maximum sizes keep the window from being resized.
    QCOMPARE(window.minimumSize(), QSize(800, 450));
    QCOMPARE(window.maximumSize(), QSize(800, 450));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.size(), QSize(800, 450));
    QVERIFY(window.findChild<QWidget *>("centralwidget")
                ->styleSheet()
                .contains("url(:/images/talvixbg2.png)"));
    // The background is drawn: the middle of the window is the dark violet image, not grey.
    const QImage shot = window.grab().toImage();
    // The sampled point lies near the lower left corner of the 800 by 450 window. Grey has equal
    // red, green and blue, so the strict comparisons below reject it.
    const QColor pixel = shot.pixelColor(60, 420);
    QVERIFY2(pixel.blue() > pixel.green() && pixel.red() > pixel.green(), qPrintable(pixel.name()));
}

void tst_MainWindow::startsChecking()
{
    MainWindow window;
    // The form alone starts with other values, so these show that building MainWindow has replaced
    // them.
    QCOMPARE(window.findChild<QProgressBar *>("progressBar")->value(), 0);
    QCOMPARE(window.findChild<QLabel *>("progressLabel")->text(), QString(fixed::status::checking));
}

void tst_MainWindow::displaySlots()
{
    MainWindow window;
    // invokeMethod() looks the slot up at run time and returns false when no name and argument
    // types fit, so the string must match the slot's spelling exactly. Window and caller share a
    // thread, so the slot has finished when the call returns.
    QVERIFY(QMetaObject::invokeMethod(
        &window, "synchronzeUpdateProgress", Q_ARG(QString, "Installing update for a.dll ...")));
    QVERIFY(QMetaObject::invokeMethod(&window, "synchronizeUpdatePercentage", Q_ARG(int, 42)));
    QCOMPARE(window.findChild<QLabel *>("progressLabel")->text(),
        QString("Installing update for a.dll ..."));
    QCOMPARE(window.findChild<QProgressBar *>("progressBar")->value(), 42);
}

void tst_MainWindow::minimize()
{
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Window states are flags. Starting from maximised, a button that only added the minimised
    // flag would leave both set and fail the comparison.
    window.setWindowState(Qt::WindowMaximized);
    window.findChild<QToolButton *>("toolButtonMinimizeWindow")->click();
    QCOMPARE(window.windowState(), Qt::WindowStates(Qt::WindowMinimized));
}

void tst_MainWindow::sendMouse(QWidget *window, QEvent::Type type, QPoint position,
    Qt::MouseButton button, Qt::MouseButtons buttons)
{
    // The global position is worked out from where the window stands now. sendEvent() then
    // delivers straight to the window, without looking for a child under the pointer, and returns
    // when the event is handled.
    QMouseEvent event(
        type, position, window->mapToGlobal(position), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(window, &event);
}

void tst_MainWindow::drag_data()
{
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<bool>("moves");
    QTest::newRow("left button drags") << Qt::LeftButton << true;
    QTest::newRow("right button does not") << Qt::RightButton << false;
}

void tst_MainWindow::drag()
{
    QFETCH(Qt::MouseButton, button);
    QFETCH(bool, moves);

    MainWindow window;
    window.move(100, 100);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Read back rather than assumed, because the window system may not place the window at exactly
    // 100, 100.
    const QPoint start = window.pos();
    sendMouse(&window, QEvent::MouseButtonPress, QPoint(300, 400), button, button);
    // A move event has no button of its own; the one held down is passed in buttons. From 300, 400
    // to 330, 380 is 30 to the right and 20 up, hence the expected offset of 30, -20.
    sendMouse(&window, QEvent::MouseMove, QPoint(330, 380), Qt::NoButton, button);
    QCOMPARE(window.pos(), moves ? start + QPoint(30, -20) : start);
}

void tst_MainWindow::applicationVersion_data()
{
    QTest::addColumn<double>("reported");
    QTest::addColumn<double>("stored");
    QTest::newRow("2.5") << 2.5 << 2.5;
    QTest::newRow("zero") << 0.0 << 1.21;
    QTest::newRow("negative") << -1.0 << 1.21;
    // Ordered comparisons with NaN are false, so a guard that only turned away values of zero or
    // less would let it through.
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << 1.21;
}

void tst_MainWindow::applicationVersion()
{
    QFETCH(double, reported);
    QFETCH(double, stored);
    ::applicationVersion = 1.21;
    // The global needs the leading :: because this test function has the same name. It is set
    // afresh for each row, since the 2.5 row changes it.
    MainWindow window;
    QVERIFY(QMetaObject::invokeMethod(
        &window, "synchronizeApplicationVersion", Q_ARG(double, reported)));
    QCOMPARE(::applicationVersion, stored);
}

// A grab of the window made before its controls got names for screen
// readers: what a person sees must not have changed with them.
void tst_MainWindow::looksAsBefore()
{
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The update may have moved on by now; these are the texts in the picture.
    QVERIFY(QMetaObject::invokeMethod(
        &window, "synchronzeUpdateProgress", Q_ARG(QString, fixed::status::checking)));
    QVERIFY(QMetaObject::invokeMethod(&window, "synchronizeUpdatePercentage", Q_ARG(int, 0)));
    // The test runs no event loop between the slot calls and the grab, so the texts set above are
    // the ones drawn. Both images get the same pixel format, as a difference in format alone could
    // make them unequal.
    const QImage shot = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QString referenceFile = QFINDTESTDATA("window.png");
    const QImage reference = QImage(referenceFile).convertToFormat(QImage::Format_RGB32);
    // The comparison is exact, so a single differing pixel fails. A reference that cannot be
    // loaded is a null image and fails as well. The shot is saved so that the two can be compared
    // by eye.
    if (shot != reference) {
        const QString actualFile = QDir::temp().filePath("tst_mainwindow-window.png");
        shot.save(actualFile);
        QFAIL(qPrintable(
            "The window differs from " + referenceFile + "; it looks like " + actualFile));
    }
}

void tst_MainWindow::accessibleControls_data()
{
    QTest::addColumn<QString>("objectName");
    QTest::addColumn<QAccessible::Role>("role");
    QTest::addColumn<QString>("name");
    QTest::newRow("minimise") << "toolButtonMinimizeWindow" << QAccessible::Button << "Minimise";
    QTest::newRow("close") << "toolButtonCloseWindow" << QAccessible::Button << "Close";
    QTest::newRow("progress") << "progressBar" << QAccessible::ProgressBar << "Progress";
}

// Each control is reached from the window, as a screen reader walks it, and
// read by a name instead of its text.
void tst_MainWindow::accessibleControls()
{
    QFETCH(QString, objectName);
    QFETCH(QAccessible::Role, role);
    QFETCH(QString, name);

    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QWidget *control = window.findChild<QWidget *>(objectName);
    QVERIFY(control);
    const QList<QAccessibleInterface *> tree = accessibleTree(&window);
    // Searches the walked tree instead of querying the control itself, because a widget can have
    // an interface that the window does not list.
    const auto found = std::find_if(tree.cbegin(), tree.cend(),
        [control](QAccessibleInterface *node) { return node->object() == control; });
    QVERIFY(found != tree.cend());
    QCOMPARE((*found)->role(), role);
    QCOMPARE((*found)->text(QAccessible::Name), name);
}

void tst_MainWindow::noMenuBarForAssistiveTechnology()
{
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QAccessibleInterface *root = QAccessible::queryAccessibleInterface(&window);
    QVERIFY(root);
    QCOMPARE(root->role(), QAccessible::Window);
    QVERIFY(root->childCount() > 0);
    // child(), indexOfChild() and parent() must agree with each other. Leaving one widget out of
    // the list shifts the indexes behind it, and a method that did not follow would show here.
    for (int i = 0; i < root->childCount(); ++i) {
        QAccessibleInterface *child = root->child(i);
        QCOMPARE(root->indexOfChild(child), i);
        QCOMPARE(child->parent(), root);
    }
    const QList<QAccessibleInterface *> tree = accessibleTree(&window);
    // More nodes than direct children means that the walk went deeper, so the checks below cover
    // nested nodes too.
    QVERIFY(tree.size() > root->childCount());
    for (QAccessibleInterface *node : tree) {
        QVERIFY2(node->role() != QAccessible::MenuBar, qPrintable(node->text(QAccessible::Name)));
        // Checked by object as well as by role, so a menu bar listed under another role is still
        // found.
        QVERIFY(node->object() != window.menuBar());
    }
    QAccessibleInterface *menuBar = QAccessible::queryAccessibleInterface(window.menuBar());
    // Looking the menu bar up from its own side must fail too; -1 means that the window has no
    // such child.
    QCOMPARE(root->indexOfChild(menuBar), -1);
    // Still on screen: the window's look does not change.
    QVERIFY(window.menuBar()->isVisible());
}

// Every node below widget, depth first, as assistive technology sees them.
QList<QAccessibleInterface *> tst_MainWindow::accessibleTree(QWidget *widget)
{
    QList<QAccessibleInterface *> nodes;
    // Works as a stack: the last entry is taken next, and children go in backwards so that the
    // first comes out first. With children A and B, and A1 below A, the order is A, A1, B. The
    // interfaces belong to Qt and are not deleted here.
    QList<QAccessibleInterface *> pending { QAccessible::queryAccessibleInterface(widget) };
    while (!pending.isEmpty()) {
        QAccessibleInterface *node = pending.takeLast();
        nodes << node;
        for (int i = node->childCount() - 1; i >= 0; --i)
            pending << node->child(i);
    }
    // Drops the first node, which is widget itself.
    return nodes.mid(1);
}

int main(int argc, char **argv)
{
    // The window checks for updates when built; keep its files out of the real profile.
    IsolatedProfile profile;
    // Applied before QApplication exists, so that Qt starts up with the profile in place. Locals
    // are destroyed in reverse order, so the profile outlives both the test object and the
    // application.
    profile.applyToCurrentProcess();
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName("Talvix");
    tst_MainWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mainwindow.moc"
