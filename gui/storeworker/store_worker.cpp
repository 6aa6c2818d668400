/*
 * Posted jobs wait in a deque under m_lock, and an event wakes the single thread that takes them
 * out in order and runs each with the lock released. Stop sets the flag and empties the deque in
 * one locked step, then ends the thread, so Next hands out nothing more.
 */
#include "gui/storeworker/store_worker.h"

#include "platform/event.h"
#include "platform/handle.h"
#include "platform/wait.h"
#include "service/settings/cancellablethread.h"

namespace brelloc::gui {

class StoreWorker::Thread : public CancellableThread {
public:
    explicit Thread(StoreWorker& owner) : m_owner(owner) {}

protected:
    ExitCode Body() override {
        const platform::HANDLE waits[] = {GetCancelEvent(), m_owner.m_queued};
        while (!TestDestroy()) {
            std::function<void()> job;
            // Several posts may set the event only once, so each wake empties the queue: three
            // posts before a wait need one pass.
            while (m_owner.Next(job)) {
                job();
                // Frees what the job captured before the wait, which may be long.
                job = nullptr;
            }
            // Index 1 is m_queued; a cancel or failed wait ends the loop.
            if (platform::WaitForMultipleObjects(2, waits, 0, platform::INFINITE) !=
                platform::WAIT_OBJECT_0 + 1) {
                break;
            }
        }
        return nullptr;
    }

private:
    StoreWorker& m_owner;
};

StoreWorker::StoreWorker() : m_queued(platform::CreateEventW(nullptr, 0, 0, nullptr)) {
    m_thread = std::make_unique<Thread>(*this);
    m_thread->Run();
}

StoreWorker::~StoreWorker() {
    // The thread waits on m_queued, so it ends before the handle closes.
    Stop();
    if (m_queued != nullptr) {
        platform::CloseHandle(m_queued);
    }
}

void StoreWorker::Post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_stopping) {
            return;
        }
        m_jobs.push_back(std::move(job));
    }
    platform::SetEvent(m_queued);
}

bool StoreWorker::Next(std::function<void()>& job) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_stopping || m_jobs.empty()) {
        return false;
    }
    job = std::move(m_jobs.front());
    m_jobs.pop_front();
    return true;
}

bool StoreWorker::Stopping() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_stopping;
}

void StoreWorker::Stop() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stopping = true;
        m_jobs.clear();
    }
    if (m_thread) {
        m_thread->Delete();
        m_thread.reset();
    }
}

}  // namespace brelloc::gui
