#pragma once

// The reading Kestrane does by itself (its weekly look at the newest copy) must never slow
// the game nor a copy: for as long as it lives, this puts the calling thread's disk work
// behind everyone else's. One thread only, never the process; undone on destruction.
namespace kestrane::os {

class BackgroundIo {
public:
    BackgroundIo();
    ~BackgroundIo();
    BackgroundIo(const BackgroundIo &) = delete;
    BackgroundIo &operator=(const BackgroundIo &) = delete;

    // Whether the OS took the lower priority (the work runs either way).
    bool isActive() const { return m_active; }
    // Whether the calling thread's disk work is in the idle class right now.
    static bool threadIsIdle();

private:
    bool m_active = false;
    int m_previous = 0; // the thread's priority before, where the OS has one to give back
};

} // namespace kestrane::os
