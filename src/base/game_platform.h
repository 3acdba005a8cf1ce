#pragma once

#include <memory>
#include <string>

namespace kestrane {

// The two operating-system services that game supervision needs. Both block, so callers
// run them on a worker thread. Paths and names are UTF-8.
class GamePlatform {
public:
    virtual ~GamePlatform() = default;

    // Opens `path` as the desktop would (an executable is started, a shortcut or batch
    // file is followed) and returns once it has been handed over, without waiting for the
    // game. Throws std::runtime_error (or std::system_error) with a readable reason when
    // the path cannot be opened.
    virtual void startDetached(const std::string &path) = 0;

    // The image names of the running processes, one per line. Throws when the list
    // cannot be taken.
    virtual std::string processList() = 0;
};

// The platform of the operating system this program was built for.
std::shared_ptr<GamePlatform> nativeGamePlatform();

} // namespace kestrane
