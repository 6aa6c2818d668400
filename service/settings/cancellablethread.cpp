#include "service/settings/cancellablethread.h"

#include <wx/log.h>

#include "platform/event.h"
#include "platform/handle.h"

CancellableThread::CancellableThread(wxThreadKind kind) : wxThread(kind) {
    m_cancelEvent = platform::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_cancelEvent)
        wxLogError("Can't create thread cancel event");
}

CancellableThread::~CancellableThread() {
    if (m_cancelEvent)
        platform::CloseHandle(m_cancelEvent);
}

platform::HANDLE CancellableThread::GetCancelEvent() {
    std::lock_guard lock(m_lock);
    return m_cancelEvent;
}

bool CancellableThread::cancelLocked() {
    if (m_state == State::New) {
        // Its body never began: it ends without it. A thread already started (Run called,
        // Entry not reached yet) must not be started a second time.
        m_state = State::Exited;
        return !IsAlive();
    }
    if (m_state == State::Running) {
        m_state = State::Cancelled;
        if (m_cancelEvent)
            platform::SetEvent(m_cancelEvent);
    }
    return false;
}

wxThreadError CancellableThread::RequestCancel() {
    bool start = false;
    {
        std::lock_guard lock(m_lock);
        start = cancelLocked();
    }
    if (start)
        Run();
    else if (IsPaused())
        Resume();
    return wxTHREAD_NO_ERROR;
}

wxThreadError CancellableThread::Delete(ExitCode* rc, wxThreadWait waitMode) {
    RequestCancel();
    return wxThread::Delete(rc, waitMode);
}

bool CancellableThread::TestDestroy() {
    {
        std::lock_guard lock(m_lock);
        if (m_state == State::Cancelled)
            return true;
    }
    return wxThread::TestDestroy();
}

wxThread::ExitCode CancellableThread::Entry() {
    {
        std::lock_guard lock(m_lock);
        if (m_state == State::Exited)
            return nullptr;
        if (m_state == State::New)
            m_state = State::Running;
    }
    ExitCode result = Body();
    std::lock_guard lock(m_lock);
    m_state = State::Exited;
    if (m_cancelEvent)
        platform::ResetEvent(m_cancelEvent);
    return result;
}
