/*
 * Keeps the pointers to the main window's widgets, layouts and spacers, null until setupUi creates
 * them. MainWindow then uses them directly to connect the buttons and to update the status line
 * and the bar.
 */
#pragma once

class QGridLayout;
class QHBoxLayout;
class QLabel;
class QMainWindow;
class QMenuBar;
class QProgressBar;
class QSpacerItem;
class QToolButton;
class QVBoxLayout;
class QWidget;

// The main window's widget tree, laid out the way generated form code does it.
class MainWindowForm {
public:
    // Not owned: deleting the form leaves these objects to their Qt parents and layouts.
    QWidget *centralwidget = nullptr;
    QHBoxLayout *horizontalLayout_2 = nullptr;
    QWidget *widget = nullptr;
    QVBoxLayout *verticalLayout = nullptr;
    QHBoxLayout *horizontalLayout = nullptr;
    QSpacerItem *horizontalSpacer = nullptr;
    QToolButton *toolButtonMinimizeWindow = nullptr;
    QToolButton *toolButtonCloseWindow = nullptr;
    QSpacerItem *verticalSpacer = nullptr;
    QGridLayout *gridLayout = nullptr;
    QProgressBar *progressBar = nullptr;
    QLabel *progressLabel = nullptr;
    QHBoxLayout *horizontalLayout_3 = nullptr;
    QSpacerItem *horizontalSpacer_2 = nullptr;
    QLabel *label_5 = nullptr;
    QLabel *label_4 = nullptr;
    QLabel *label_3 = nullptr;
    QSpacerItem *horizontalSpacer_3 = nullptr;
    QSpacerItem *verticalSpacer_2 = nullptr;
    QMenuBar *menubar = nullptr;

    void setupUi(QMainWindow *window);
    // Needs the widgets from setupUi. A later call would also put the status line and window title
    // back to their first texts.
    void retranslateUi(QMainWindow *window);

private:
    // These helpers rely on widget and verticalLayout, so only setupUi can start them.
    void setupTitleRow();
    void setupStatusGrid();
    void setupSloganRow();
};
