/*
 * Runs a subclass's Body inside a small state machine so that a thread can be cancelled before,
 * during or after its work. Entry and the cancelling calls change the state under one lock, and
 * the cancel event is set and reset under that same lock, which keeps the two in step. A second
 * event, set as Entry finishes, lets the main thread bound its wait at shutdown before it commits
 * to the toolkit's unbounded join.
 */
#include "service/settings/cancellablethread.h"

#include <wx/log.h>

#include <atomic>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/handle.h"
#include "platform/wait.h"

namespace {

std::atomic<bool> applicationQuitting{false};
std::atomic<platform::DWORD> shutdownWaitMs{30000};

}  // namespace

CancellableThread::CancellableThread(wxThreadKind kind) : wxThread(kind) {
    // Manual reset, so the signal stays up for every wait the body makes until Entry clears it; an
    // auto-reset event would wake one wait and be used up.
    m_cancelEvent = platform::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_cancelEvent)
        wxLogError("Can't create thread cancel event");
    m_endedEvent = platform::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

CancellableThread::~CancellableThread() {
    if (m_cancelEvent)
        platform::CloseHandle(m_cancelEvent);
    if (m_endedEvent)
        platform::CloseHandle(m_endedEvent);
}

void CancellableThread::NoteApplicationQuitting() {
    applicationQuitting = true;
}

bool CancellableThread::IsApplicationQuitting() {
    return applicationQuitting;
}

void CancellableThread::SetShutdownWaitForTesting(platform::DWORD milliseconds) {
    shutdownWaitMs = milliseconds;
}

void CancellableThread::ResetApplicationQuittingForTesting() {
    applicationQuitting = false;
    shutdownWaitMs = 30000;
}

bool CancellableThread::endsBeforeShutdown() {
    // True here means "go on to the toolkit's own wait", not that the thread has ended. Other
    // threads, and a thread without an ended event, get no time limit.
    if (!applicationQuitting || !wxThread::IsMain() || !m_endedEvent)
        return true;
    const platform::DWORD result = platform::WaitForSingleObject(m_endedEvent, shutdownWaitMs);
    if (result == platform::WAIT_OBJECT_0)
        return true;
    wxLogError("post-WM_QUIT thread shutdown failed: %d (%d)", static_cast<int>(result),
               static_cast<int>(platform::GetLastError()));
    return false;
}

wxThread::ExitCode CancellableThread::Wait(wxThreadWait waitMode) {
    if (!endsBeforeShutdown())
        return reinterpret_cast<ExitCode>(-1);
    return wxThread::Wait(waitMode);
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
        // True only when Run was never called: the caller then starts the thread, and Entry sees
        // Exited and returns at once, which gives Wait and Delete a real thread to join.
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
    // Done after the lock is released, because the thread being started takes the same lock in
    // Entry. A paused thread must be resumed, or it would never get to notice the cancel.
    if (start)
        Run();
    else if (IsPaused())
        Resume();
    return wxTHREAD_NO_ERROR;
}

wxThreadError CancellableThread::Delete(ExitCode* rc, wxThreadWait waitMode) {
    // Asked first: a detached thread may delete itself as soon as it is let end.
    const bool joinable = !IsDetached();
    RequestCancel();
    if (!endsBeforeShutdown())
        return wxTHREAD_KILLED;
    if (!joinable)
        return wxThread::Delete(rc, waitMode);
    const wxThreadError result = wxThread::Delete(rc, waitMode);
    // The toolkit joins only a thread still running: one whose body had already returned by
    // itself would be left unjoined, its resources and its last writes never handed over.
    bool entered = false;
    {
        std::lock_guard lock(m_lock);
        entered = m_entered;
    }
    // A thread that never reached Entry is not joined here. The code from this Wait replaces the
    // one the toolkit's Delete stored, so the caller gets what Body returned.
    if (result == wxTHREAD_NO_ERROR && entered) {
        ExitCode code = wxThread::Wait(waitMode);
        if (rc)
            *rc = code;
    }
    return result;
}

// The lock is dropped before the toolkit's check, which blocks while the thread is paused; holding
// it there would stall RequestCancel, the very call that resumes the thread.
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
        m_entered = true;
        // Cancelled before it began: the ended event is still set, so a shutdown wait does not run
        // out its time on a thread with nothing to do.
        if (m_state == State::Exited) {
            if (m_endedEvent)
                platform::SetEvent(m_endedEvent);
            return nullptr;
        }
        if (m_state == State::New)
            m_state = State::Running;
    }
    ExitCode result = Body();
    // Held for the state change and the reset together. A cancel that comes first is cleared here,
    // and one that comes later finds Exited and leaves the event alone.
    std::lock_guard lock(m_lock);
    m_state = State::Exited;
    if (m_cancelEvent)
        platform::ResetEvent(m_cancelEvent);
    if (m_endedEvent)
        platform::SetEvent(m_endedEvent);
    return result;
}
