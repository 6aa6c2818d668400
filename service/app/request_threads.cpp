/*
 * Runs each request body on a thread of its own and joins that thread later, from another call. A
 * body's thread marks its list entry done under the mutex as its last step; Start and WaitIdle
 * then take the done entries out and join them.
 */
#include "service/app/request_threads.h"

#include <wx/log.h>

#include <condition_variable>

#include "service/log/servicelog.h"
#include "veltan/iomanager_iocp.h"

namespace brelloc::app {

void RunOnJobIOManager(const std::function<void(Veltan::IOManager&)>& body) {
    Veltan::IOManager ioManager;
    ioManager.schedule([&] { body(ioManager); });
    // The scheduled lambda refers to `body` and `ioManager` on this stack, so the function must
    // not return before the manager has stopped.
    ioManager.stop();
}

RequestThreadGroup::~RequestThreadGroup() {
    Shutdown();
}

void RequestThreadGroup::JoinFinished(std::unique_lock<std::mutex>& lock) {
    // Done entries move to a local list under the lock, so no other caller can join them twice,
    // and the joins then run without holding up the group.
    std::list<Entry> finished;
    for (auto it = m_threads.begin(); it != m_threads.end();) {
        if (it->done) {
            auto next = std::next(it);
            finished.splice(finished.end(), m_threads, it);
            it = next;
        } else {
            ++it;
        }
    }
    lock.unlock();
    for (Entry& entry : finished) {
        entry.thread.join();
    }
    lock.lock();
}

void RequestThreadGroup::Start(std::function<void(Veltan::IOManager&)> body) {
    std::unique_lock lock(m_mutex);
    JoinFinished(lock);
    // Tested after JoinFinished, which drops the lock for a while: a shutdown may have begun in
    // that gap.
    if (m_stopping) {
        wxLogMessage("The service is stopping: request not started");
        return;
    }
    m_threads.emplace_back();
    Entry* entry = &m_threads.back();
    // The lock is still held, so the thread cannot mark its entry done before `entry->thread` is
    // assigned. The pointer stays valid because list nodes do not move.
    entry->thread = std::thread([this, entry, body = std::move(body)] {
        AttachThreadToServiceLog();
        try {
            RunOnJobIOManager(body);
        } catch (const std::exception& e) {
            wxLogError("Request thread: %s", e.what());
        } catch (...) {
            wxLogError("Request thread: Unknown exception caught.");
        }
        std::lock_guard done(m_mutex);
        entry->done = true;
        m_changed.notify_all();
    });
}

void RequestThreadGroup::WaitIdle() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] {
        for (const Entry& entry : m_threads) {
            if (!entry.done) {
                return false;
            }
        }
        return true;
    });
    JoinFinished(lock);
}

void RequestThreadGroup::Shutdown() {
    // Set before the wait, so a Start that gets the lock later adds nothing new to wait for.
    m_stopping = true;
    WaitIdle();
}

}  // namespace brelloc::app
