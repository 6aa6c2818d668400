// The list of files that the VSS writers own, rebuilt on a thread of its own. One build thread
// is remembered at a time; a build that waited while another ended after it began skips its
// own, unless it is a full build and the other failed.
//
// Starters and the stopper join a thread only outside every lock of theirs (its body takes the
// list lock, and a join on the toolkit's main thread takes the toolkit's lock); a new thread is
// started under the list lock, so that a stop after it reaches it.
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
    std::mutex m_listLock;  // the builds themselves and m_thread
    std::unique_ptr<Thread> m_thread;
    bool m_lastResult = false;
    std::uint64_t m_lastEndTick = 0;
    bool m_built = false;
    int m_builds = 0;
};

}  // namespace brelloc::app
