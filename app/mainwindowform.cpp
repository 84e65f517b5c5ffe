/*
 * Builds the main window's widgets, layouts and texts. setupUi makes the central widget and its
 * panel first, because the helpers put the title row, the status grid and the slogan row into
 * them. The texts come last, since retranslateUi writes to widgets that must already exist. Parent
 * widgets and layouts own what is created here; the form only keeps the pointers.
 */
#include "app/mainwindowform.h"

#include "common/fixedtexts.h"

#include <QCoreApplication>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QProgressBar>
#include <QSpacerItem>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

const char toolButtonSheet[] = "QToolButton { background-color: rgba(0,0,0,0);  color:#ffffff; "
                               "border: none; }\nQToolButton:hover { color: #cccccc; }";
// The chunk is painted over the bar's own background in the same colour, so the opacities add up:
// 0.3 under 0.4 gives 1 - 0.7 * 0.6 = 0.58, and the finished part looks darker.
const char progressBarSheet[]
    = "\nQProgressBar {\n     border: 1px solid rgba(15,15,11,0.3);\n\t "
      "color: white;\n     background-color: rgba(15,15,11,0.3);\n }\n\n"
      "QProgressBar::chunk {\n\n   background-color: rgba(15,15,11,0.4);\n}";
const char labelSheet[] = "QLabel { color: white; }";

// Sets size and weight only; the family stays the application's default.
QFont pointFont(int pointSize, bool bold)
{
    QFont font;
    font.setPointSize(pointSize);
    if (bold)
        font.setWeight(QFont::Bold);
    return font;
}

// Takes up spare width: one before the title buttons pushes them right, one on each side of the
// slogans centres them. The 40 is a preferred width, not a fixed one.
QSpacerItem *horizontalSpacerItem()
{
    return new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
}

QSpacerItem *verticalSpacerItem()
{
    return new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
}

} // namespace

// Meant to run once per window, before anything uses the pointers: a second call would overwrite
// them with new widgets. MainWindow later replaces the size set here with that of its background
// picture.
void MainWindowForm::setupUi(QMainWindow *window)
{
    if (window->objectName().isEmpty())
        window->setObjectName("MainWindow");
    window->resize(732, 439);

    centralwidget = new QWidget(window);
    // MainWindow's style sheet selects this widget as QWidget#centralwidget; under another name it
    // would lose its border and background picture.
    centralwidget->setObjectName("centralwidget");
    horizontalLayout_2 = new QHBoxLayout(centralwidget);
    horizontalLayout_2->setObjectName("horizontalLayout_2");
    // Without margins the tinted panel fills the layout's whole area.
    horizontalLayout_2->setContentsMargins(0, 0, 0, 0);

    widget = new QWidget(centralwidget);
    widget->setObjectName("widget");
    // Selecting by object name keeps the tint off the child widgets, which would otherwise inherit
    // it.
    widget->setStyleSheet("QWidget#widget { \nbackground-color: rgba(15,15,11,0.1);\n }");
    verticalLayout = new QVBoxLayout(widget);
    verticalLayout->setObjectName("verticalLayout");
    verticalLayout->setContentsMargins(9, 9, 9, 9);

    setupTitleRow();
    // This spacer and verticalSpacer_2 share the spare height, which keeps the status grid midway
    // between the title row and the bottom.
    verticalSpacer = verticalSpacerItem();
    verticalLayout->addItem(verticalSpacer);

    setupStatusGrid();
    // gridLayout is null until setupStatusGrid has run, so the order matters.
    verticalLayout->addLayout(gridLayout);
    verticalSpacer_2 = verticalSpacerItem();
    verticalLayout->addItem(verticalSpacer_2);
    horizontalLayout_2->addWidget(widget);

    window->setCentralWidget(centralwidget);
    menubar = new QMenuBar(window);
    menubar->setObjectName("menubar");
    menubar->setGeometry(QRect(0, 0, 732, 22));
    window->setMenuBar(menubar);

    retranslateUi(window);
    // Connects only slots named on_object_signal. MainWindow declares none and makes its
    // connections itself in connectSignals.
    QMetaObject::connectSlotsByName(window);
}

void MainWindowForm::setupTitleRow()
{
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName("horizontalLayout");
    horizontalSpacer = horizontalSpacerItem();
    horizontalLayout->addItem(horizontalSpacer);

    const QFont buttonFont = pointFont(14, true);
    toolButtonMinimizeWindow = new QToolButton(widget);
    toolButtonMinimizeWindow->setObjectName("toolButtonMinimizeWindow");
    toolButtonMinimizeWindow->setFont(buttonFont);
    toolButtonMinimizeWindow->setStyleSheet(toolButtonSheet);
    horizontalLayout->addWidget(toolButtonMinimizeWindow);

    toolButtonCloseWindow = new QToolButton(widget);
    toolButtonCloseWindow->setObjectName("toolButtonCloseWindow");
    toolButtonCloseWindow->setFont(buttonFont);
    toolButtonCloseWindow->setStyleSheet(toolButtonSheet);
    horizontalLayout->addWidget(toolButtonCloseWindow);

    // Added before the spacers and the grid, which puts the buttons at the top of the panel.
    verticalLayout->addLayout(horizontalLayout);
}

void MainWindowForm::setupStatusGrid()
{
    gridLayout = new QGridLayout();
    gridLayout->setObjectName("gridLayout");
    gridLayout->setVerticalSpacing(50);
    // The -1 leaves the bottom margin at Qt's default.
    gridLayout->setContentsMargins(50, 40, 50, -1);

    progressBar = new QProgressBar(widget);
    progressBar->setObjectName("progressBar");
    progressBar->setStyleSheet(progressBarSheet);
    // Seen only until the updater or uninstall() sets a real value.
    progressBar->setValue(24);
    progressBar->setAlignment(Qt::AlignCenter);
    // Rows decide the position, not the order of creation: the label in row 0 stands above the bar
    // in row 1, and the slogans follow in row 2.
    gridLayout->addWidget(progressBar, 1, 0, 1, 1);

    progressLabel = new QLabel(widget);
    progressLabel->setObjectName("progressLabel");
    progressLabel->setFont(pointFont(10, true));
    progressLabel->setStyleSheet(labelSheet);
    progressLabel->setAlignment(Qt::AlignCenter);
    gridLayout->addWidget(progressLabel, 0, 0, 1, 1);

    setupSloganRow();
    gridLayout->addLayout(horizontalLayout_3, 2, 0, 1, 1);
}

void MainWindowForm::setupSloganRow()
{
    horizontalLayout_3 = new QHBoxLayout();
    horizontalLayout_3->setSpacing(20);
    horizontalLayout_3->setObjectName("horizontalLayout_3");
    horizontalSpacer_2 = horizontalSpacerItem();
    horizontalLayout_3->addItem(horizontalSpacer_2);

    const QFont sloganFont = pointFont(10, false);
    // Holds the addresses of the member pointers, so the loop can fill in the fields themselves.
    // The order is left to right: label_5, label_4, label_3 read "Play. Win. Earn."
    const std::pair<QLabel **, const char *> slogans[]
        = { { &label_5, "label_5" }, { &label_4, "label_4" }, { &label_3, "label_3" } };
    for (const auto &[label, name] : slogans) {
        *label = new QLabel(widget);
        (*label)->setObjectName(name);
        (*label)->setFont(sloganFont);
        (*label)->setStyleSheet(labelSheet);
        horizontalLayout_3->addWidget(*label);
    }

    horizontalSpacer_3 = horizontalSpacerItem();
    horizontalLayout_3->addItem(horizontalSpacer_3);
}

// Where no translation is found, translate() returns the source text, so these strings are also
// what the user sees by default.
void MainWindowForm::retranslateUi(QMainWindow *window)
{
    // runFirstInstance sets another title before it shows the window.
    window->setWindowTitle(QCoreApplication::translate("MainWindow", "MainWindow"));
    toolButtonMinimizeWindow->setText(QCoreApplication::translate("MainWindow", "\u2013"));
    toolButtonCloseWindow->setText(QCoreApplication::translate("MainWindow", "X"));
    // What a screen reader says instead of the buttons' symbols; the bar has no text of its own.
    toolButtonMinimizeWindow->setAccessibleName(
        QCoreApplication::translate("MainWindow", "Minimise"));
    toolButtonCloseWindow->setAccessibleName(QCoreApplication::translate("MainWindow", "Close"));
    progressBar->setAccessibleName(QCoreApplication::translate("MainWindow", "Progress"));
    progressLabel->setText(QCoreApplication::translate("MainWindow", fixed::status::initial));
    label_5->setText(QCoreApplication::translate("MainWindow", "Play."));
    label_4->setText(QCoreApplication::translate("MainWindow", "Win."));
    label_3->setText(QCoreApplication::translate("MainWindow", "Earn."));
}
