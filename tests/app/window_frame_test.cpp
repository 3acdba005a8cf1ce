// The real program on a desktop with a window manager that frames its window late: at
// scale 2 on a 1280 x 800 screen with a panel along its top, the whole frame, title bar
// included, stays in the work area.
#include "support/fake_game_platform.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace kestrane::test;

namespace {

// Runs a tool on the test's display and gives its standard output.
QString run(const QString &display, const QString &program, const QStringList &arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", display);
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    process.waitForFinished(5000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

// "Absolute upper-left X/Y", "Width" and "Height" of xwininfo.
QRect geometryOf(const QString &display, const QString &window)
{
    const QString info = run(display, "xwininfo", { "-id", window });
    const auto number = [&](const char *label) {
        const QRegularExpression pattern(QString::fromLatin1(label) + ":\\s*(-?\\d+)");
        const auto match = pattern.match(info);
        return match.hasMatch() ? match.captured(1).toInt() : 0;
    };
    return { number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"), number("Height") };
}

struct Child {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    ~Child()
    {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(3000);
        }
    }
};

} // namespace

TEST(WindowFrame, AtScaleTwoTheWholeFramedWindowStaysOnTheScreen)
{
    for (const char *tool : { "Xvfb", "openbox", "xwininfo", "xdotool", "trayer", "xprop" }) {
        if (QStandardPaths::findExecutable(tool).isEmpty())
            GTEST_SKIP() << tool << " is not installed";
    }
    QTemporaryDir dir;
    ASSERT_TRUE(QFile::copy(KESTRANE_EXECUTABLE, dir.filePath("kestrane")));
    QFile(dir.filePath("kestrane")).setPermissions(QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
    const QString game = dir.filePath(QString::fromStdString(uniqueGameFileName()));
    writeFile(game, "MZ");
    QDir().mkpath(dir.filePath("saves"));
    QDir().mkpath(dir.filePath("backups"));
    QDir().mkpath(dir.filePath("tmp"));
    writeSettings(dir.path(), { game, dir.filePath("saves"), dir.filePath("backups") });

    // A display of its own: the number comes back on the descriptor given.
    Child xvfb;
    xvfb.process->start("Xvfb", { "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp" });
    ASSERT_TRUE(waitUntil([&] { return xvfb.process->canReadLine(); }, 10000)) << "Xvfb did not start";
    const QString display = ":" + QString::fromUtf8(xvfb.process->readLine()).trimmed();

    // openbox manages the display once it has set its check window on the root. Under load
    // it can lose the race for the display it was just given and exit: then it starts again.
    Child openbox;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", display);
    const auto manages = [&] {
        return run(display, "xprop", { "-root", "_NET_SUPPORTING_WM_CHECK" }).contains("window id");
    };
    for (int attempt = 0; attempt < 3 && !manages(); ++attempt) {
        if (openbox.process->state() != QProcess::NotRunning) {
            openbox.process->kill();
            openbox.process->waitForFinished(3000);
        }
        openbox.process->setProcessEnvironment(environment);
        openbox.process->start("openbox", {});
        waitUntil([&] { return openbox.process->state() == QProcess::NotRunning || manages(); }, 20000);
    }
    ASSERT_TRUE(manages()) << "openbox manages no window: "
                           << QString::fromUtf8(openbox.process->readAllStandardError()).toStdString();

    // A 32 px panel along the top that reserves its strip, as a taskbar does: the work area
    // starts below it, and the window must fit there, not on the whole screen.
    // A panel mapped while openbox is still starting is sometimes not counted: start it again.
    Child panel;
    const auto reserved = [&] {
        return run(display, "xprop", { "-root", "_NET_WORKAREA" }).contains("0, 32, 1280, 768");
    };
    for (int attempt = 0; attempt < 3 && !reserved(); ++attempt) {
        if (panel.process->state() != QProcess::NotRunning) {
            panel.process->kill();
            panel.process->waitForFinished(3000);
        }
        panel.process->setProcessEnvironment(environment);
        panel.process->start("trayer",
            { "--edge", "top", "--widthtype", "percent", "--width", "100", "--height", "32", "--SetDockType", "true",
                "--SetPartialStrut", "true" });
        waitUntil(reserved, 3000);
    }
    ASSERT_TRUE(reserved()) << "the panel reserved no strip: "
                            << run(display, "xprop", { "-root", "_NET_WORKAREA" }).toStdString();

    // A Kestrane of its own: its own user for the single-instance lock, its own temp folder.
    Child kestrane;
    environment = ownEnvironment("kestrane-frame-test", dir.filePath("tmp"));
    environment.insert("DISPLAY", display);
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("QT_SCALE_FACTOR", "2");
    kestrane.process->setProcessEnvironment(environment);
    kestrane.process->start(dir.filePath("kestrane"), {});
    QString window;
    ASSERT_TRUE(waitUntil(
        [&] {
            window = run(display, "xdotool", { "search", "--onlyvisible", "--name", "^Kestrane$" })
                         .section('\n', 0, 0)
                         .trimmed();
            return !window.isEmpty();
        },
        20000))
        << "no window";

    // The frame is the client's parent, drawn by the window manager.
    const auto frame = [&] {
        const QString tree = run(display, "xwininfo", { "-tree", "-id", window });
        const auto match = QRegularExpression("Parent window id: (0x[0-9a-f]+)").match(tree);
        return match.hasMatch() ? geometryOf(display, match.captured(1)) : QRect();
    };
    // Title bar and bottom edge on the screen; side borders of a pixel or two may overhang
    // a screen exactly as wide as the window.
    const auto onScreen
        = [](const QRect &r) { return r.top() >= 32 && r.bottom() < 800 && r.left() >= -4 && r.right() < 1284; };
    EXPECT_TRUE(
        waitUntil([&] { return frame().height() > geometryOf(display, window).height() && onScreen(frame()); }, 10000))
        << "frame " << frame().x() << "," << frame().y() << " " << frame().width() << "x" << frame().height();
}
