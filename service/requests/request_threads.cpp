/*
 * Gives blocking requests a thread each and joins those threads from elsewhere. Start enters a
 * thread in m_threads, Body reports its end through Ended, which lists it in m_ended, and
 * ReapEnded or Shutdown later takes it out and hands it to Reap. m_mutex guards both containers
 * and m_stopping.
 */
#include "service/requests/request_threads.h"

#include <wx/log.h>

#include "platform/thread.h"
#include "service/log/servicelog.h"
#include "veltan/iomanager_iocp.h"

namespace brelloc::app {

void RunOnJobIOManager(const std::function<void(Veltan::IOManager&)>& body) {
    Veltan::IOManager ioManager;
    // Capturing by reference holds because stop() returns only after the scheduled work has ended.
    ioManager.schedule([&] { body(ioManager); });
    ioManager.stop();
}

RequestThread::RequestThread(const pipe::PipeRequestContext& context)
    : CancellableThread(wxTHREAD_JOINABLE), m_context(context) {}

RequestThread::~RequestThread() = default;

void RequestThread::Reply(std::unique_ptr<pipe::PipeMessageBase> message) const {
    m_context.Reply(std::move(message));
}

wxThread::ExitCode RequestThread::Body() {
    platform::setThreadName(platform::GetCurrentThreadId(), "RequestThread");
    AttachThreadToServiceLog();
    try {
        RunOnJobIOManager([this](Veltan::IOManager& iom) { Work(iom); });
    } catch (const std::exception& e) {
        wxLogError("Request thread: %s", e.what());
    } catch (...) {
        wxLogError("Request thread: Unknown exception caught.");
    }
    // Placed after the catch blocks, so that a thread whose work threw is reported too.
    if (m_group != nullptr) {
        m_group->Ended(this);
    }
    return nullptr;
}

RequestThreadGroup::~RequestThreadGroup() {
    Shutdown();
}

bool RequestThreadGroup::Start(RequestThread* thread) {
    // Must come before the lock: ReapEnded takes the same non-recursive mutex.
    ReapEnded();
    std::unique_lock lock(m_mutex);
    if (m_stopping) {
        lock.unlock();
        wxLogMessage("The service is stopping: request not started");
        delete thread;
        return false;
    }
    // Started under the lock, so that Shutdown never misses a thread that is starting.
    thread->m_group = this;
    m_threads.insert(thread);
    // A thread that finishes at once blocks in Ended until this lock is released.
    if (thread->Create() == wxTHREAD_NO_ERROR && thread->Run() == wxTHREAD_NO_ERROR) {
        return true;
    }
    // Left in the set, the deleted thread would be signalled by Shutdown, and WaitIdle would wait
    // for an end that is never reported.
    m_threads.erase(thread);
    lock.unlock();
    wxLogError("Unable to start a request thread");
    delete thread;
    return false;
}

void RequestThreadGroup::Ended(RequestThread* thread) {
    std::lock_guard lock(m_mutex);
    // One that Shutdown took over is joined there.
    if (m_threads.count(thread) != 0) {
        m_ended.push_back(thread);
        m_changed.notify_all();
    }
}

// Call it with m_mutex released: Wait blocks until the thread has ended, and that thread may still
// need the mutex in Ended.
void RequestThreadGroup::Reap(std::vector<RequestThread*> threads) {
    for (RequestThread* thread : threads) {
        // A thread the program's end gave up on (the shutdown wait) still runs on its object.
        if (thread->Wait() != reinterpret_cast<wxThread::ExitCode>(-1)) {
            delete thread;
        }
    }
}

void RequestThreadGroup::ReapEnded() {
    std::vector<RequestThread*> ended;
    {
        std::lock_guard lock(m_mutex);
        // Swapping under the lock gives each ended thread to one caller, so none is joined twice.
        ended.swap(m_ended);
        for (RequestThread* thread : ended) {
            m_threads.erase(thread);
        }
    }
    Reap(std::move(ended));
}

void RequestThreadGroup::WaitIdle() {
    {
        std::unique_lock lock(m_mutex);
        // m_ended holds only members of m_threads, so equal sizes mean that all have ended: 2 of 3
        // keeps waiting, 0 of 0 passes at once.
        m_changed.wait(lock, [this] { return m_ended.size() == m_threads.size(); });
    }
    ReapEnded();
}

void RequestThreadGroup::Shutdown() {
    std::vector<RequestThread*> threads;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        threads.assign(m_threads.begin(), m_threads.end());
        // Emptying both containers makes a second Shutdown, such as the destructor's, find nothing
        // to join.
        m_threads.clear();
        m_ended.clear();
    }
    // Joined rather than waited for by their work's end: a thread cancelled before its body
    // began ends without it.
    for (RequestThread* thread : threads) {
        thread->RequestCancel();
    }
    // All are signalled before the first is joined, so their endings overlap instead of adding up.
    Reap(std::move(threads));
}

}  // namespace brelloc::app
