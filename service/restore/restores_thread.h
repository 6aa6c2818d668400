// The restores thread works the restore queue off: it starts the restore job for the next
// pending request, waits for the job to end, and goes on until no request is pending; then it
// empties the restore tokens and ends. At most one runs at a time; RestoresController starts
// it (start-up, QM_BEGIN_RESTORE) and stops it (service stop).
//
// A request queued while the thread is ending is never stranded: the thread checks the queue
// once more under the controller's lock before it ends, and a start that finds no running
// thread creates one.
//
// The controller tells its observer (the pipe's state record in the service) true when a
// thread starts on the queue and, when a thread ends by itself, whether requests are left in
// it (a start that failed leaves them for the next); never after a stop.
//
// Threads: the controller's functions may be called from any thread; Stop joins the thread
// outside the lock that the thread takes at its end. Nothing throws except std::bad_alloc.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/userids.h"
#include "service/pipe/job_controls.h"
#include "service/settings/cancellablethread.h"

namespace brelloc::app {

class RestoresController;

class RestoresThread : public CancellableThread {
public:
    RestoresThread(RestoresController& owner, pipe::JobControls& jobs)
        : m_owner(owner), m_jobs(jobs) {}

protected:
    ExitCode Body() override;

private:
    // Waits while the restore job runs; false when asked to stop.
    void WaitForJob();

    RestoresController& m_owner;
    pipe::JobControls& m_jobs;
};

class RestoresController {
public:
    // Called under the controller's lock: it must not call the controller.
    using QueueObserver = std::function<void(bool queued)>;

    explicit RestoresController(pipe::JobControls& jobs, QueueObserver observer = {})
        : m_jobs(jobs), m_observer(std::move(observer)) {}
    ~RestoresController();

    // Creates and runs a thread unless one runs; one that runs looks at the queue once more
    // before it ends.
    void Start();
    // Asks the thread to end and waits for it; no new thread starts afterwards.
    void Stop();
    bool IsRunning();
    // Waits until no thread runs (it ended by itself or was stopped).
    void WaitIdle();
    // A client's stop of restore `restoreId` (0: the restore that runs) for the user `asker`:
    // refused (false, logged) unless the request is the asker's or the asker an administrator.
    // A running request is stopped and waited for, ending with the stop's code; a waiting one
    // is ended with that code, so it never starts. Other restores go on.
    bool Cancel(std::int64_t restoreId, uid_t asker, bool admin);

private:
    friend class RestoresThread;
    // Under the lock, at the thread's end: true when a request came in meanwhile and the
    // thread must go on (`goOn`); otherwise the thread is marked ended, `queued` telling
    // whether requests are left in the queue.
    bool FinishOrContinue(bool goOn, bool queued);

    pipe::JobControls& m_jobs;
    QueueObserver m_observer;
    std::mutex m_lock;
    std::condition_variable m_idle;
    std::unique_ptr<RestoresThread> m_thread;
    bool m_running = false;
    bool m_stopped = false;
    bool m_startAsked = false;  // a start came while the thread ran
};

}  // namespace brelloc::app
