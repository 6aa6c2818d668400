// Request threads: a pipe request that may block (an account call, a share connection, a
// seeding report) runs on a thread of a class made for it, which its group owns, builds a
// job-local I/O manager, runs its Work on a fiber of it and answers its connection through
// the pipe server's reply queue. Who may ask is decided before a thread is made.
//
// A RequestThreadGroup starts them and joins them: a thread whose work has ended is joined and
// deleted by the next Start (or WaitIdle); Shutdown refuses new ones, signals the cancel event
// of each thread and joins them all, so no request thread outlives the pipe server it answers
// through nor the handlers it uses, nor is still tearing down when the program ends. Long waits
// inside Work test Stopping() (or wait on GetCancelEvent()) and end when it turns true.
//
// Threads: Start, Shutdown and WaitIdle from any thread; Work runs on the request's thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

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

    // Runs `thread`, which the group owns from then on. Once Shutdown has begun, or when the
    // thread cannot start, it is deleted and false returned (the client gets no answer, as
    // with a lost reply).
    bool Start(RequestThread* thread);
    // Refuses new threads, asks the running ones to end and joins them.
    void Shutdown();
    // Waits until no thread of the group runs, and joins them (tests).
    void WaitIdle();

private:
    friend class RequestThread;
    void Ended(RequestThread* thread);
    // Joins and deletes the threads whose work has ended.
    void ReapEnded();
    static void Reap(std::vector<RequestThread*> threads);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::set<RequestThread*> m_threads;   // started and not joined yet
    std::vector<RequestThread*> m_ended;  // of those, the ones whose work has ended
    bool m_stopping = false;
};

// Runs `body` on a fiber of a fresh I/O manager and returns when all it started has ended.
void RunOnJobIOManager(const std::function<void(Veltan::IOManager&)>& body);

}  // namespace brelloc::app
