// How quickly the shell reacts: start-up to the first drawn frame, and the window's answer
// to the game's notifications. Prints figures; run with QT_QPA_PLATFORM=offscreen or on a desktop.
#include "app/app_root.h"
#include "app/application.h"
#include "core/process_manager.h"

#include <QApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace kestrane;

namespace {

// Sorts its own copy, so the caller's order survives and startUp.front() is still the first run.
// The list must not be empty; an even count gives the upper of the two middle values.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void pumpUntil(const std::function<bool()> &done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qapp(argc, argv);
    constexpr int runs = 15, cycles = 200;
    std::vector<double> startUp, hide, showAndFocus;
    for (int run = 0; run < runs; ++run) {
        QTemporaryDir dir;
        bool running = false;
        ApplicationOptions options;
        options.executableFolder = dir.path();
        // The probe reads a local flag, so the bench can play a game's start and end without
        // running one.
        options.isGameRunning = [&](const GameProcessManager &) { return running; };
        // Started before the application is built, so construction counts as start-up time.
        QElapsedTimer clock;
        clock.start();
        Application app(options);
        bool started = false;
        auto start = [&]() -> QCoro::Task<> {
            co_await app.start();
            started = true;
        };
        start();
        // AppRoot looks up its process manager on the first swapped frame, so a non-null one shows
        // that a frame was drawn and that notifications are being listened to.
        pumpUntil([&] { return started && app.window()->isVisible() && app.appRoot()->processManager(); });
        startUp.push_back(clock.nsecsElapsed() / 1e6);

        QQuickWindow *window = app.window();
        for (int i = 0; i < cycles; ++i) {
            clock.restart();
            // The flag must change before the signal, because AppRoot asks the probe while
            // handling it. That handling is a direct call, so hide() has returned when the time is
            // read, with no events pumped.
            running = true;
            Q_EMIT app.processManager()->changed();
            hide.push_back(clock.nsecsElapsed() / 1e3);
            clock.restart();
            running = false;
            Q_EMIT app.processManager()->changed();
            // Activation arrives through the event loop, so this half has to pump events before
            // its time is taken.
            pumpUntil([&] { return window->isVisible() && window->isActive(); });
            showAndFocus.push_back(clock.nsecsElapsed() / 1e3);
        }
    }
    std::printf(
        "platform %s, %d start-ups, %d game runs each\n", qPrintable(QGuiApplication::platformName()), runs, cycles);
    std::printf("start-up to first frame, window shown:   median %8.1f ms  (first %.1f ms)\n", median(startUp),
        startUp.front());
    std::printf("game starts -> window hidden:             median %8.1f us\n", median(hide));
    std::printf("game ends -> window shown and active:     median %8.1f us\n", median(showAndFocus));
    return 0;
}
