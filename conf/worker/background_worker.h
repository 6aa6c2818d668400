// The worker that serves the configuration program's request queue, one request at a time in
// arrival order.
//
// Handlers run on the worker thread and never touch a window: what a window must show they hand
// to the GUI thread (the toolkit's CallAfter). The progress index and the stop flags are atomic,
// since the GUI thread polls them. A kind without a handler is taken off and ignored.
//
// Threads: Schedule from any thread (a handler too); Start and Stop from the thread that owns
// the worker. Stop cancels the wait at once and joins after the running handler returns; the
// requests still queued are dropped.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>

#include "conf/worker/loader_progress.h"
#include "conf/worker/request_queue.h"
#include "platform/types.h"

namespace brelloc::conf {

class BackgroundWorker {
public:
    using Handler = std::function<void(const BackgroundRequest&, RequestQueue::Interrupts&)>;

    BackgroundWorker();
    ~BackgroundWorker();
    BackgroundWorker(const BackgroundWorker&) = delete;
    BackgroundWorker& operator=(const BackgroundWorker&) = delete;

    // Before Start only.
    void SetHandler(RequestKind kind, Handler handler);
    void Start();
    void Stop();
    void Schedule(const BackgroundRequest& request);
    bool Stopping() const { return m_stopping; }
    // A request of a kind `match` takes is queued or running.
    bool Holds(bool (*match)(RequestKind)) const { return m_queue.Holds(match); }

    // The phase a handler is in (0 = idle) and the files a running scan found so far (set to 0
    // as a scan starts): what the status bar shows, and what a window that waits for the load
    // follows.
    LoaderProgress progress;
    std::atomic<int>& progressIndex = progress.phase;
    std::atomic<std::int64_t>& scanCounter = progress.count;

private:
    class Thread;
    void Serve();

    RequestQueue m_queue;
    std::map<RequestKind, Handler> m_handlers;
    platform::HANDLE m_queued = nullptr;  // auto-reset: something was queued
    std::unique_ptr<Thread> m_thread;
    std::atomic<bool> m_stopping{false};
};

}  // namespace brelloc::conf
