#pragma once

#include <QAccessibleWidget>

// The main window as assistive technology sees it: its children without the
// menu bar. The bar is empty, but it stays on screen, where it shapes the
// window's look; a screen reader has nothing to read in it.
class MainWindowAccessible : public QAccessibleWidget {
public:
    explicit MainWindowAccessible(QWidget *window);

    int childCount() const override;
    QAccessibleInterface *child(int index) const override;
    int indexOfChild(const QAccessibleInterface *child) const override;

    // Gives every MainWindow this interface; later calls do nothing.
    static void installFactory();

private:
    QList<QAccessibleInterface *> children() const;
};
