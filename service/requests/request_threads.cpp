#include "service/requests/request_threads.h"

#include <wx/log.h>

#include "service/log/servicelog.h"
#include "veltan/iomanager_iocp.h"

namespace brelloc::app {

void RunOnJobIOManager(const std::function<void(Veltan::IOManager&)>& body) {
    Veltan::IOManager ioManager;
    ioManager.schedule([&] { body(ioManager); });
    ioManager.stop();
}

RequestThread::RequestThread(const pipe::PipeRequestContext& context)
    : CancellableThread(wxTHREAD_DETACHED), m_context(context) {}

RequestThread::~RequestThread() {
    if (m_group != nullptr) {
        m_group->Ended(this);
    }
}

void RequestThread::Reply(std::unique_ptr<pipe::PipeMessageBase> message) const {
    m_context.Reply(std::move(message));
}

wxThread::ExitCode RequestThread::Body() {
    AttachThreadToServiceLog();
    try {
        RunOnJobIOManager([this](Veltan::IOManager& iom) { Work(iom); });
    } catch (const std::exception& e) {
        wxLogError("Request thread: %s", e.what());
    } catch (...) {
        wxLogError("Request thread: Unknown exception caught.");
    }
    return nullptr;
}

RequestThreadGroup::~RequestThreadGroup() {
    Shutdown();
}

bool RequestThreadGroup::Start(RequestThread* thread) {
    std::unique_lock lock(m_mutex);
    if (m_stopping) {
        lock.unlock();
        wxLogMessage("The service is stopping: request not started");
        delete thread;
        return false;
    }
    // Started under the lock, so that Shutdown never cancels a thread that is not running yet.
    thread->m_group = this;
    m_running.insert(thread);
    if (thread->Create() == wxTHREAD_NO_ERROR && thread->Run() == wxTHREAD_NO_ERROR) {
        return true;
    }
    m_running.erase(thread);
    thread->m_group = nullptr;
    lock.unlock();
    wxLogError("Unable to start a request thread");
    delete thread;
    return false;
}

void RequestThreadGroup::Ended(RequestThread* thread) {
    std::lock_guard lock(m_mutex);
    m_running.erase(thread);
    m_changed.notify_all();
}

void RequestThreadGroup::WaitIdle() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_running.empty(); });
}

void RequestThreadGroup::Shutdown() {
    std::unique_lock lock(m_mutex);
    m_stopping = true;
    // A thread in the set has not finished its destructor (which waits for this lock), so
    // its cancel state is still there to signal.
    for (RequestThread* thread : m_running) {
        thread->RequestCancel();
    }
    m_changed.wait(lock, [this] { return m_running.empty(); });
}

}  // namespace brelloc::app
