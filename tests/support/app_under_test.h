#pragma once

#include "app/application.h"
#include "core/clock.h"

#include <chrono>
#include <memory>

namespace kestrane {
class GamePlatform;
}

namespace kestrane::test {

class FakeTrayService;

// Options for the whole program on `folder` (its settings file there) with the fake tray,
// which `tray` points at once the program has made it.
ApplicationOptions optionsWithFakeTray(const QString &folder, FakeTrayService *&tray);

// A game run on `platform`, looked for every `poll` and timed by `clock`, with backups that
// count a minute as `minute`.
void superviseWith(ApplicationOptions &options, std::shared_ptr<GamePlatform> platform, Clock clock,
    std::chrono::milliseconds poll, std::chrono::milliseconds minute);

// Starts the program and waits until its window is active and prepared: the preparation's
// last step comes a turn of the event loop after show(), and a test that ended before would
// leave it suspended (a leak to LeakSanitizer).
void startAndShow(Application &app);

} // namespace kestrane::test
