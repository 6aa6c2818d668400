#include "service/restore/restores_thread.h"

#include <wx/log.h>

#include "platform/thread.h"
#include "platform/wait.h"
#include "service/db/restore_queue.h"
#include "service/log/servicelog.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"

namespace brelloc::app {

namespace {

constexpr platform::DWORD kJobPollMs = 100;

}  // namespace

void RestoresThread::WaitForJob() {
    // Woken by the job's end: a request queued as a job ends starts at once, not at a poll.
    pipe::JobToken& token = m_jobs.Token(pipe::JobKind::restore);
    const platform::HANDLE wakes[] = {GetCancelEvent(), token.FreedEvent()};
    const platform::DWORD count = wakes[1] != nullptr ? 2 : 1;
    while (token.IsBusy() && !TestDestroy()) {
        platform::WaitForMultipleObjects(count, wakes, FALSE, kJobPollMs);
    }
}

wxThread::ExitCode RestoresThread::Body() {
    platform::setThreadName(platform::GetCurrentThreadId(), "RestoresThread");
    AttachThreadToServiceLog();
    RestoreQueue queue;
    for (;;) {
        bool startFailed = false;
        while (queue.HasPendingRestore()) {
            if (TestDestroy()) {
                return nullptr;
            }
            if (!m_jobs.StartRestore()) {
                startFailed = true;
                break;
            }
            WaitForJob();
        }
        if (TestDestroy()) {
            return nullptr;
        }
        if (OptionsSettings::GetOAuth()) {
            StateSettings::SetRestoreToken(std::string(), std::string());
        } else if (IsDirectoryAuthType()) {
            StateSettings::SetNetworkCredRestoreToken(std::string(), std::string());
        }
        // A start that failed leaves its requests for the next start; any other end looks at
        // the queue once more under the lock, so a request queued meanwhile is started.
        const bool pending = queue.HasPendingRestore();
        if (!m_owner.FinishOrContinue(!startFailed && pending, pending)) {
            return nullptr;
        }
    }
}

RestoresController::~RestoresController() {
    Stop();
}

bool RestoresController::FinishOrContinue(bool goOn, bool queued) {
    std::lock_guard lock(m_lock);
    // A start asked for while this thread was ending found it running: the thread goes round
    // once more for it.
    if ((goOn || m_startAsked) && !m_stopped) {
        m_startAsked = false;
        return true;
    }
    if (m_observer && !m_stopped) {
        m_observer(queued);
    }
    m_running = false;
    m_idle.notify_all();
    return false;
}

void RestoresController::Start() {
    std::unique_ptr<RestoresThread> ended;
    {
        std::lock_guard lock(m_lock);
        if (m_stopped) {
            return;
        }
        if (m_running) {
            m_startAsked = true;
            return;
        }
        m_startAsked = false;
        ended = std::move(m_thread);
        m_thread = std::make_unique<RestoresThread>(*this, m_jobs);
        m_running = true;
        if (m_thread->Run() != wxTHREAD_NO_ERROR) {
            m_running = false;
            m_idle.notify_all();
        } else if (m_observer) {
            m_observer(true);
        }
    }
    // The ended thread has left its body (it cleared m_running last): joining is short, and
    // outside the lock.
    if (ended) {
        ended->Delete();
    }
}

void RestoresController::Stop() {
    std::unique_ptr<RestoresThread> thread;
    {
        std::lock_guard lock(m_lock);
        m_stopped = true;
        thread = std::move(m_thread);
    }
    if (thread) {
        thread->Delete();
    }
    std::lock_guard lock(m_lock);
    m_running = false;
    m_idle.notify_all();
}

void RestoresController::WaitIdle() {
    std::unique_lock lock(m_lock);
    m_idle.wait(lock, [this] { return !m_running; });
}

bool RestoresController::Cancel(std::int64_t restoreId, uid_t asker, bool admin) {
    RestoreQueue queue;
    const auto mayStop = [&](std::int64_t id) {
        uid_t requester = 0;
        if (admin || (queue.GetRequester(id, requester) && requester == asker)) {
            return true;
        }
        wxLogMessage("Ignoring request of user %lu to stop restore %lld of another user",
                     static_cast<unsigned long>(asker), static_cast<long long>(id));
        return false;
    };
    bool allowed = true;
    m_jobs.StopRestoreIf(pipe::kDefaultStopCode, [&](const pipe::JobThread* running) {
        if (restoreId == 0) {
            if (running == nullptr) {
                wxLogMessage("Attempted to stop restore while not running");
            }
            allowed = running != nullptr && mayStop(running->RequestId());
            return allowed;
        }
        allowed = mayStop(restoreId);
        if (!allowed) {
            return false;
        }
        if (running != nullptr && running->RequestId() == restoreId) {
            return true;  // the job records its own end
        }
        // Under the restore's lock: the next job cannot take the request up meanwhile.
        if (queue.EndWaitingRequest(restoreId, pipe::kDefaultStopCode)) {
            wxLogMessage("Restore %lld was cancelled before it started",
                         static_cast<long long>(restoreId));
        }
        return false;
    });
    return allowed;
}

bool RestoresController::IsRunning() {
    std::lock_guard lock(m_lock);
    return m_running;
}

}  // namespace brelloc::app
