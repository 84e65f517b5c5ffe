/*
 * Presents the main window to assistive technology with the menu bar filtered out. Counting,
 * fetching and index lookup all go through children(), so their indexes agree with each other.
 */
#include "app/mainwindowaccessible.h"

#include <QWidget>

namespace {

// Null leaves the object to Qt's other factories.
QAccessibleInterface *createForMainWindow(const QString &className, QObject *object)
{
    if (className == QLatin1String("MainWindow") && object->isWidgetType())
        return new MainWindowAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

} // namespace

MainWindowAccessible::MainWindowAccessible(QWidget *window)
    : QAccessibleWidget(window, QAccessible::Window)
{
}

int MainWindowAccessible::childCount() const
{
    return int(children().size());
}

QAccessibleInterface *MainWindowAccessible::child(int index) const
{
    // value() gives null for an index out of range, where at() would assert.
    return children().value(index);
}

int MainWindowAccessible::indexOfChild(const QAccessibleInterface *child) const
{
    return int(children().indexOf(const_cast<QAccessibleInterface *>(child)));
}

void MainWindowAccessible::installFactory()
{
    static bool installed = false;
    if (installed)
        return;
    QAccessible::installFactory(createForMainWindow);
    installed = true;
}

QList<QAccessibleInterface *> MainWindowAccessible::children() const
{
    QList<QAccessibleInterface *> result;
    // The base class is named on purpose: an unqualified childCount() would call the override,
    // which calls children() again without end.
    for (int i = 0; i < QAccessibleWidget::childCount(); ++i) {
        QAccessibleInterface *child = QAccessibleWidget::child(i);
        if (child && child->role() != QAccessible::MenuBar)
            result << child;
    }
    return result;
}
