// Request threads: a pipe request that may block (an account call, a share connection, a
// seeding report) runs on a detached thread of a class made for it, which owns itself, builds
// a job-local I/O manager, runs its Work on a fiber of it and answers its connection through
// the pipe server's reply queue. Who may ask is decided before a thread is made.
//
// A RequestThreadGroup starts them and knows which run: Shutdown refuses new ones, signals the
// cancel event of each running thread and waits until all have ended, so no request thread
// outlives the pipe server it answers through nor the handlers it uses. Long waits inside Work
// test Stopping() (or wait on GetCancelEvent()) and end when it turns true.
//
// Threads: Start, Shutdown and WaitIdle from any thread; Work runs on the request's thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "service/pipe/pipe_server.h"
#include "service/settings/cancellablethread.h"

namespace Veltan {
class IOManager;
}

namespace brelloc::app {

class RequestThreadGroup;

class RequestThread : public CancellableThread {
public:
    explicit RequestThread(const pipe::PipeRequestContext& context);
    ~RequestThread() override;

protected:
    // Runs on a fiber of the thread's own I/O manager; posts the request's reply (if it has
    // one) on every path. An exception that escapes is logged and ends the thread.
    virtual void Work(Veltan::IOManager& iom) = 0;
    void Reply(std::unique_ptr<pipe::PipeMessageBase> message) const;
    // True once the service stops.
    bool Stopping() { return TestDestroy(); }

    pipe::PipeRequestContext m_context;

private:
    friend class RequestThreadGroup;
    ExitCode Body() final;

    RequestThreadGroup* m_group = nullptr;
};

class RequestThreadGroup {
public:
    RequestThreadGroup() = default;
    ~RequestThreadGroup();
    RequestThreadGroup(const RequestThreadGroup&) = delete;
    RequestThreadGroup& operator=(const RequestThreadGroup&) = delete;

    // Runs `thread`, which owns itself from then on. Once Shutdown has begun, or when the
    // thread cannot start, it is deleted and false returned (the client gets no answer, as
    // with a lost reply).
    bool Start(RequestThread* thread);
    // Refuses new threads, asks the running ones to end and waits for them.
    void Shutdown();
    // Waits until no thread of the group runs (tests).
    void WaitIdle();

private:
    friend class RequestThread;
    void Ended(RequestThread* thread);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::set<RequestThread*> m_running;
    bool m_stopping = false;
};

// Runs `body` on a fiber of a fresh I/O manager and returns when all it started has ended.
void RunOnJobIOManager(const std::function<void(Veltan::IOManager&)>& body);

}  // namespace brelloc::app
