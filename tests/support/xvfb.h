#pragma once

#include <QList>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

// A private X server (Xvfb) for tests that look at real windows the way a
// person would, with the X tools that find, click and photograph them. The
// server stops with the object.
class Xvfb {
public:
    using WindowId = quint32;

    Xvfb();
    ~Xvfb();

    // The first program these tests need that is not installed; empty when all are.
    static QString missingTool();

    bool isRunning() const;
    QString errorString() const;
    QString display() const; // ":N"

    // Mapped windows whose title is exactly title: those a person could see.
    QList<WindowId> windows(const QString &title) const;
    // The one window with this title, once there is exactly one; 0 on timeout.
    WindowId waitForWindow(const QString &title, int timeoutMs = 30000) const;
    QRect geometry(WindowId window) const;
    // Children of the root window, topmost first.
    QList<WindowId> stackingOrder() const;
    WindowId focusedWindow() const;

    // Gives the window the keyboard focus, then types key (an X keysym name).
    bool pressKey(WindowId window, const QString &key) const;
    // Clicks the left button at a point in window coordinates.
    bool click(WindowId window, QPoint position) const;
    // Saves the whole screen as a PNG file.
    bool screenshot(const QString &pngFile) const;

    // Starts an X client on this display; the caller owns the process.
    void startClient(QProcess &process, const QString &program, const QStringList &arguments) const;

private:
    struct ToolResult {
        bool ok = false; // finished with exit code 0
        QByteArray output;
    };

    ToolResult runTool(const QString &program, const QStringList &arguments) const;
    QProcessEnvironment clientEnvironment() const;

    QProcess m_server;
    QString m_display;
    QString m_error;
};
