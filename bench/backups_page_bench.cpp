// How long the Backups page takes to open with many large backups: until its rows are
// drawn, and until every size is known. Prints figures; run with QT_QPA_PLATFORM=offscreen
// or on a desktop. The first opening walks every folder; a second one finds the sizes known.
#include "app/application.h"
#include "app/backups_controller.h"

#include <QApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <cstdio>
#include <filesystem>
#include <functional>

using namespace kestrane;
namespace fs = std::filesystem;

namespace {

// Files of their own in every backup (no links to shared files, whose metadata a listing
// would find cached): 200 each keeps a thousand backups within a few hundred MB.
constexpr int filesPerBackup = 200;

// Screens pushed on the page stack are found in the visual tree, not the object tree.
QQuickItem *findItem(QQuickItem *root, const QString &name)
{
    // Depth-first search that tests the root itself before its children. The first match in child
    // order wins, and null means the name is nowhere below. The root must not be null.
    if (root->objectName() == name)
        return root;
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *found = findItem(child, name))
            return found;
    }
    return nullptr;
}

// Runs the event loop on this thread until the condition holds. The condition is tested before any
// events are processed, so one that is already true returns at once. There is no time limit: a
// condition that never comes true keeps the program here.
void pumpUntil(const std::function<bool()> &done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// `count` manual backups of filesPerBackup files each, in folders of 100, every file a copy.
void makeBackups(const fs::path &backups, int count)
{
    // The template tree sits inside the backup folder while the copies are made, and is removed at
    // the end so that it is not left among the backups.
    const fs::path source = backups / "source";
    for (int f = 0; f < filesPerBackup; ++f) {
        const fs::path file = source / ("d" + std::to_string(f / 100)) / ("f" + std::to_string(f) + ".dat");
        fs::create_directories(file.parent_path());
        QFile out(QString::fromStdString(file.string()));
        out.open(QIODevice::WriteOnly);
        // Sizes run from 1024 to 1223 bytes, which makes 224,700 bytes per backup.
        out.write(QByteArray(1024 + f, 'x'));
    }
    // Month, day and hour together keep the names distinct for the first 7200 backups, since 600
    // is 24 hours times 25 days. For b = 999 the name is 20260217_153900_savefile.
    for (int b = 0; b < count; ++b) {
        char name[64];
        std::snprintf(
            name, sizeof name, "2026%02d%02d_%02d%02d00_savefile", 1 + b / 600 % 12, 1 + b / 24 % 25, b % 24, b % 60);
        const fs::path target = backups / "manual-save" / name;
        // The iterator yields a folder before its contents, so each target folder exists by the
        // time a file is copied into it.
        for (const auto &entry : fs::recursive_directory_iterator(source)) {
            const fs::path to = target / entry.path().lexically_relative(source);
            if (entry.is_directory())
                fs::create_directories(to);
            else
                fs::copy_file(entry.path(), to);
        }
    }
    fs::remove_all(source);
}

// Both times are in milliseconds from the same press, so sizesKnown includes rowsDrawn and is
// never the smaller.
struct Opening {
    double rowsDrawn = 0;
    double sizesKnown = 0;
};

// Opens the page, takes both times, then goes back so that the next call starts from the same
// place. The button must already be in the visual tree.
Opening openPage(Application &app, int count)
{
    QQuickWindow *window = app.window();
    auto *pages = window->property("pages").value<QObject *>();
    QQuickItem *button = findItem(window->contentItem(), QStringLiteral("backupsButton"));
    int frames = 0;
    auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, [&] { ++frames; });
    QElapsedTimer clock;
    clock.start();
    QMetaObject::invokeMethod(button, "clicked");
    BackupsController *controller = nullptr;
    QQuickItem *list = nullptr;
    // The page and its items are looked up afresh on each pass, because they may not exist until
    // the press has been handled. A list still filling up does not count as ready.
    pumpUntil([&] {
        auto *page = pages->property("currentItem").value<QQuickItem *>();
        controller = page ? page->findChild<BackupsController *>(QStringLiteral("backupsController")) : nullptr;
        list = page ? findItem(page, QStringLiteral("backupList")) : nullptr;
        return controller && list && list->property("count").toInt() == count;
    });
    // Frames swapped before the rows were complete must not count, so the wait is for one more
    // than the number seen so far.
    const int framesBefore = frames;
    pumpUntil([&] { return frames > framesBefore; });
    Opening result;
    result.rowsDrawn = clock.nsecsElapsed() / 1e6;
    pumpUntil([&] { return !controller->isScanning(); });
    result.sizesKnown = clock.nsecsElapsed() / 1e6;
    // The slot refers to the local frame counter, so it must be disconnected before this function
    // returns.
    QObject::disconnect(connection);
    auto *page = pages->property("currentItem").value<QQuickItem *>();
    QMetaObject::invokeMethod(findItem(page, QStringLiteral("backButton")), "clicked");
    // Waiting for the page transition to finish as well keeps it out of the next opening's time.
    pumpUntil([&] { return pages->property("depth").toInt() == 1 && !pages->property("busy").toBool(); });
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    // Qt reads this variable when the application object is built, so it has to be set before
    // that.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qapp(argc, argv);
    std::printf("Backups page, %d files per backup (times in ms from the press of the button)\n", filesPerBackup);
    std::printf("%8s  %14s  %14s  %14s  %14s\n", "backups", "rows drawn", "sizes known", "again: rows", "again: sizes");
    for (int count : { 30, 300, 1000 }) {
        // Declared before the application, so the folder is deleted only after the application is
        // destroyed.
        QTemporaryDir dir;
        const fs::path root(dir.path().toStdString());
        fs::create_directories(root / "game" / "saves");
        QFile(QString::fromStdString((root / "game" / "game.exe").string())).open(QIODevice::WriteOnly);
        makeBackups(root / "backups", count);
        QFile ini(dir.filePath(QStringLiteral("kestrane_config.ini")));
        ini.open(QIODevice::WriteOnly);
        ini.write(QStringLiteral("[Paths]\nGameExecutablePath = %1\nSaveDirectory = %2\nBackupDirectory = %3\n"
                                 "BackupIntervalMinutes = 5\nBackupOnLaunch = true\n")
                      .arg(dir.filePath("game/game.exe"), dir.filePath("game/saves"), dir.filePath("backups"))
                      .toUtf8());
        // Closing flushes the settings to disk before the application reads them.
        ini.close();

        ApplicationOptions options;
        options.executableFolder = dir.path();
        Application app(options);
        bool started = false;
        // The coroutine uses the lambda's captures after it resumes, so the lambda is kept in a
        // named variable that outlives it.
        auto start = [&]() -> QCoro::Task<> {
            co_await app.start();
            started = true;
        };
        start();
        pumpUntil([&] {
            return started && app.window()->isVisible()
                && findItem(app.window()->contentItem(), QStringLiteral("backupsButton"));
        });
        // The order matters: the first call meets new folders, the second reuses what the same
        // application has learnt.
        const Opening first = openPage(app, count);
        const Opening again = openPage(app, count);
        std::printf("%8d  %14.1f  %14.1f  %14.1f  %14.1f\n", count, first.rowsDrawn, first.sizesKnown, again.rowsDrawn,
            again.sizesKnown);
        std::fflush(stdout);
    }
    return 0;
}
