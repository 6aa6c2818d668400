// The list of files that the VSS writers own, rebuilt on a thread of its own. One build thread
// is remembered at a time; a build that waited while another ended after it began skips its
// own, unless it is a full build and the other failed.
//
// The starter stops the previous thread before it takes the list lock, so it never waits,
// under that lock, for a thread that waits for it.
//
// Threads: Start and Stop from any thread. Nothing throws except std::bad_alloc.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "service/settings/cancellablethread.h"

namespace brelloc::app {

class VssFilesBuilder {
public:
    // `build` makes the list (true on success).
    explicit VssFilesBuilder(std::function<bool(bool onlyIfWritersChanged)> build);
    ~VssFilesBuilder();

    void Start(bool onlyIfWritersChanged);
    void Stop();
    // Builds run so far (tests).
    int BuildCount();

private:
    class Thread;
    void Body(bool onlyIfWritersChanged, std::uint64_t entryTick);

    std::function<bool(bool)> m_build;
    std::mutex m_starterLock;  // orders starters and the stopper
    std::mutex m_listLock;     // the builds themselves
    std::unique_ptr<Thread> m_thread;
    bool m_lastResult = false;
    std::uint64_t m_lastEndTick = 0;
    bool m_built = false;
    int m_builds = 0;
};

}  // namespace brelloc::app
