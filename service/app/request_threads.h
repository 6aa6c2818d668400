// Request worker threads: a pipe request that may block runs on a thread of its own, which
// answers its connection through the pipe server's reply queue. The group joins finished
// threads as new ones start and waits for all of them at shutdown, so no request thread
// outlives the pipe server it answers through.
//
// A body runs on a fiber of its own job-local I/O manager (the account clients need one).
// Long waits inside a body test Stopping() and end when it turns true.
//
// Threads: Start and Shutdown from any thread; Shutdown waits for the running bodies.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace Veltan {
class IOManager;
}

namespace brelloc::app {

class RequestThreadGroup {
public:
    RequestThreadGroup() = default;
    ~RequestThreadGroup();
    RequestThreadGroup(const RequestThreadGroup&) = delete;
    RequestThreadGroup& operator=(const RequestThreadGroup&) = delete;

    // Runs `body` on a new thread; nothing runs once Shutdown has begun.
    void Start(std::function<void(Veltan::IOManager&)> body);
    // Asks the bodies to end and waits for them.
    void Shutdown();
    bool Stopping() const { return m_stopping.load(); }
    // Waits until no body runs (tests).
    void WaitIdle();

private:
    struct Entry {
        std::thread thread;
        bool done = false;
    };
    void JoinFinished(std::unique_lock<std::mutex>& lock);

    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::list<Entry> m_threads;
    std::atomic<bool> m_stopping{false};
};

// Runs `body` on a fiber of a fresh I/O manager and returns when all it started has ended.
void RunOnJobIOManager(const std::function<void(Veltan::IOManager&)>& body);

}  // namespace brelloc::app
