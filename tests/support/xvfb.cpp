#include "xvfb.h"

#include <QDeadlineTimer>
#include <QMap>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

namespace {

constexpr int startTimeout = 30000;
constexpr int toolTimeout = 30000;

// A POSIX extended regular expression (xdotool's kind) that matches the
// whole title; only its special characters are escaped, as an escaped blank
// or "!" is undefined there.
QString exactTitlePattern(const QString &title)
{
    QString pattern = "^";
    for (const QChar c : title) {
        if (QStringLiteral(".[]{}()*+?^$|\\").contains(c))
            pattern += '\\';
        pattern += c;
    }
    return pattern + '$';
}

// xdotool prints window ids in decimal, separated by blanks or lines.
QList<Xvfb::WindowId> parseWindowIds(const QByteArray &output)
{
    QList<Xvfb::WindowId> ids;
    for (const QByteArray &token : output.simplified().split(' ')) {
        bool ok = false;
        const Xvfb::WindowId id = token.toUInt(&ok);
        if (ok)
            ids << id;
    }
    return ids;
}

} // namespace

Xvfb::Xvfb()
{
    // -displayfd lets the server pick a free display and report it on stdout
    // once it accepts connections. -noreset: by default the server resets when
    // its last client leaves, and a program connecting just then is refused.
    m_server.start("Xvfb",
        { "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset" });
    QDeadlineTimer deadline(startTimeout);
    QByteArray output;
    while (!output.contains('\n') && m_server.waitForReadyRead(int(deadline.remainingTime())))
        output += m_server.readAllStandardOutput();
    bool ok = false;
    const int number = output.trimmed().toInt(&ok);
    if (ok)
        m_display = QString(":%1").arg(number);
    else
        m_error = QString("Xvfb did not start (%1): %2")
                      .arg(m_server.errorString(),
                          QString::fromLocal8Bit(m_server.readAllStandardError()));
}

Xvfb::~Xvfb()
{
    if (m_server.state() == QProcess::NotRunning)
        return;
    m_server.terminate();
    if (!m_server.waitForFinished(startTimeout)) {
        m_server.kill();
        m_server.waitForFinished();
    }
}

QString Xvfb::missingTool()
{
    for (const char *tool : { "Xvfb", "xdotool", "xwininfo", "xmessage", "import" }) {
        if (QStandardPaths::findExecutable(tool).isEmpty())
            return tool;
    }
    return {};
}

bool Xvfb::isRunning() const
{
    return !m_display.isEmpty() && m_server.state() == QProcess::Running;
}

QString Xvfb::errorString() const
{
    return m_error;
}

QString Xvfb::display() const
{
    return m_display;
}

QList<Xvfb::WindowId> Xvfb::windows(const QString &title) const
{
    // xdotool exits 1 when nothing matches; the empty list says the same.
    return parseWindowIds(
        runTool("xdotool", { "search", "--onlyvisible", "--name", exactTitlePattern(title) })
            .output);
}

Xvfb::WindowId Xvfb::waitForWindow(const QString &title, int timeoutMs) const
{
    QList<WindowId> found;
    const bool one = QTest::qWaitFor(
        [&] {
            found = windows(title);
            return found.size() == 1;
        },
        timeoutMs);
    return one ? found.first() : 0;
}

QRect Xvfb::geometry(WindowId window) const
{
    const ToolResult result
        = runTool("xdotool", { "getwindowgeometry", "--shell", QString::number(window) });
    if (!result.ok)
        return {};
    QMap<QByteArray, int> values;
    for (const QByteArray &line : result.output.split('\n')) {
        const int eq = line.indexOf('=');
        if (eq > 0)
            values.insert(line.left(eq), line.mid(eq + 1).toInt());
    }
    return QRect(
        values.value("X"), values.value("Y"), values.value("WIDTH"), values.value("HEIGHT"));
}

QList<Xvfb::WindowId> Xvfb::stackingOrder() const
{
    const QByteArray output = runTool("xwininfo", { "-root", "-children" }).output;
    // The child lines start with the window id in hex; xwininfo lists the topmost first.
    static const QRegularExpression childLine(
        "^\\s+0x([0-9a-fA-F]+)\\s", QRegularExpression::MultilineOption);
    QList<WindowId> ids;
    for (auto it = childLine.globalMatch(QString::fromLocal8Bit(output)); it.hasNext();)
        ids << it.next().captured(1).toUInt(nullptr, 16);
    return ids;
}

Xvfb::WindowId Xvfb::focusedWindow() const
{
    return parseWindowIds(runTool("xdotool", { "getwindowfocus" }).output).value(0);
}

bool Xvfb::pressKey(WindowId window, const QString &key) const
{
    // Typed through XTEST to whatever has the focus, as a real keyboard
    // would; an event sent to a window that closes on key press would make
    // xdotool fail on the release.
    return runTool("xdotool", { "windowfocus", "--sync", QString::number(window), "key", key }).ok;
}

bool Xvfb::click(WindowId window, QPoint position) const
{
    return runTool("xdotool",
        { "mousemove", "--window", QString::number(window), QString::number(position.x()),
            QString::number(position.y()), "click", "1" })
        .ok;
}

bool Xvfb::screenshot(const QString &pngFile) const
{
    return runTool("import", { "-window", "root", pngFile }).ok;
}

void Xvfb::startClient(
    QProcess &process, const QString &program, const QStringList &arguments) const
{
    process.setProcessEnvironment(clientEnvironment());
    process.start(program, arguments);
}

Xvfb::ToolResult Xvfb::runTool(const QString &program, const QStringList &arguments) const
{
    QProcess tool;
    startClient(tool, program, arguments);
    const bool finished = tool.waitForFinished(toolTimeout);
    if (!finished) {
        tool.kill();
        tool.waitForFinished();
    }
    return { finished && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0,
        tool.readAllStandardOutput() };
}

QProcessEnvironment Xvfb::clientEnvironment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", m_display);
    environment.remove("WAYLAND_DISPLAY");
    return environment;
}
