#include "service/pipe/job_controls.h"

#include <wx/log.h>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/wait.h"

namespace brelloc::pipe {

JobToken::JobToken() : m_freed(platform::CreateEventW(nullptr, 1, 1, nullptr)) {}

bool JobToken::TryTake() {
    bool free = false;
    if (!m_taken.compare_exchange_strong(free, true)) {
        return false;
    }
    // Only the taker resets it, and only a taker's job gives the token back after: no give
    // falls between the two.
    if (m_freed) {
        platform::ResetEvent(m_freed.get());
    }
    return true;
}

void JobToken::Give() {
    m_taken.store(false);
    if (m_freed) {
        platform::SetEvent(m_freed.get());
    }
}

namespace {

// The job whose thread this is: a job that waits for itself must not wait for ever. Known on
// its own thread before anything there can call Wait, unlike the thread's handle.
thread_local JobThread* t_runningJob = nullptr;

}  // namespace

JobThread::JobThread(std::string name, JobToken& token)
    : m_name(std::move(name)),
      m_token(token),
      m_cancelEvent(platform::CreateEventW(nullptr, 1, 0, nullptr)) {
    if (!m_cancelEvent) {
        wxLogError("%s has no cancel event: %u", m_name, platform::GetLastError());
    }
}

JobThread::~JobThread() {
    Wait();
}

JobThread* JobThread::Current() {
    return t_runningJob;
}

void JobThread::Run() {
    m_thread = std::make_unique<Veltan::Thread>(
        [this] {
            t_runningJob = this;
            Body();
            m_token.Give();
        },
        m_name.c_str());
}

void JobThread::Wait() {
    if (t_runningJob == this || !m_thread) {
        return;
    }
    m_thread->join();
    m_thread.reset();
}

void JobThread::SetStopCode(std::int32_t code) {
    {
        std::lock_guard lock(m_mutex);
        m_stopCode = code;
    }
    AskToStop();
}

void JobThread::AskToStop() {
    m_stopRequested.store(true);
    if (m_cancelEvent) {
        platform::SetEvent(m_cancelEvent.get());
    }
}

std::int32_t JobThread::StopCode() const {
    std::lock_guard lock(m_mutex);
    return m_stopCode;
}

void UnsupportedJob::Body() {
    wxLogMessage("%s is not supported by this host", Name());
}

namespace {

const char* jobName(JobKind kind) {
    switch (kind) {
        case JobKind::backup:
            return "The backup job";
        case JobKind::restore:
            return "The restore job";
        case JobKind::bandwidthTest:
            return "The bandwidth test";
        case JobKind::vssRestore:
            return "The VSS restore";
        case JobKind::purge:
            return "The archive purge";
    }
    return "The job";
}

}  // namespace

std::unique_ptr<JobThread> MakeDefaultJob(JobKind kind, JobToken& token) {
    if (kind == JobKind::restore) {
        // Nothing would take the request off the queue: no job at all.
        wxLogMessage("%s is not supported by this host", jobName(kind));
        return nullptr;
    }
    return std::make_unique<UnsupportedJob>(jobName(kind), token);
}

JobFactory DefaultJobFactory() {
    return MakeDefaultJob;
}

JobControls::JobControls(JobFactory factory)
    : m_factory(std::move(factory)), m_closedEvent(platform::CreateEventW(nullptr, 1, 0, nullptr)) {
    if (!m_factory) {
        m_factory = MakeDefaultJob;
    }
}

namespace {

// Waits for the thread before it is destroyed: its body still runs on the object.
void reap(std::unique_ptr<JobThread>& thread) {
    if (thread) {
        thread->Wait();
        thread.reset();
    }
}

}  // namespace

JobControls::~JobControls() {
    for (Job& job : m_jobs) {
        std::lock_guard lock(job.mutex);
        reap(job.thread);
    }
}

JobControls::Job& JobControls::Of(JobKind kind) {
    return m_jobs[static_cast<int>(kind)];
}

JobToken& JobControls::Token(JobKind kind) {
    return Of(kind).token;
}

JobStart JobControls::StartLocked(Job& job, JobKind kind, std::uint64_t stopsSeen, int origin,
                                  std::uint32_t options) {
    if (m_closed.load() || job.stops != stopsSeen) {
        return JobStart::stopped;
    }
    if (!job.token.TryTake()) {
        return JobStart::busy;
    }
    reap(job.thread);  // the one that ended
    job.thread = m_factory(kind, job.token);
    if (!job.thread) {
        job.token.Give();
        return JobStart::unsupported;
    }
    job.thread->SetStartArguments(origin, options);
    const bool supported = job.thread->Supported();
    job.thread->Run();
    return supported ? JobStart::started : JobStart::unsupported;
}

JobStart JobControls::Start(JobKind kind, const char* busyMessage, int origin,
                            std::uint32_t options, bool mayWait) {
    Job& job = Of(kind);
    std::uint64_t stopsSeen = 0;
    {
        std::lock_guard lock(job.mutex);
        stopsSeen = job.stops;
        const JobStart now = StartLocked(job, kind, stopsSeen, origin, options);
        if (now != JobStart::busy) {
            return now;
        }
        const bool finishing = job.thread && job.thread->Finishing();
        if (finishing && !mayWait) {
            return JobStart::finishing;
        }
        if (!finishing) {
            wxLogMessage("%s", busyMessage);
            return JobStart::busy;
        }
    }
    // Waits for the finishing job's end without the lock: a stop meanwhile reaches the job's
    // last steps (its account calls wait on its cancel event), and then this start gives way.
    // The close wakes it too: the service's stop must not wait for that end here.
    const platform::HANDLE events[] = {job.token.FreedEvent(), m_closedEvent.get()};
    JobStart after = JobStart::busy;
    if (events[0] && events[1] &&
        platform::WaitForMultipleObjects(2, events, 0, platform::INFINITE) <=
            platform::WAIT_OBJECT_0 + 1) {
        std::lock_guard lock(job.mutex);
        after = StartLocked(job, kind, stopsSeen, origin, options);
    }
    if (after == JobStart::busy) {
        wxLogMessage("%s", busyMessage);
    }
    return after;
}

void JobControls::Stop(JobKind kind, std::int32_t stopCode, bool passCode,
                       const char* idleMessage) {
    Job& job = Of(kind);
    // Under the lock with the starts: a start either ran its job before, and the stop finds
    // it, or finds the stop counted and starts nothing.
    std::lock_guard lock(job.mutex);
    ++job.stops;
    const bool tookToken = job.token.TryTake();
    if (!tookToken && job.thread) {
        if (passCode) {
            job.thread->SetStopCode(stopCode);
        } else {
            job.thread->AskToStop();
        }
        job.thread->RequestStop();
        reap(job.thread);
        return;
    }
    reap(job.thread);
    wxLogMessage("%s", idleMessage);
    if (tookToken) {
        job.token.Give();
    }
}

void JobControls::Close() {
    m_closed.store(true);
    if (m_closedEvent) {
        platform::SetEvent(m_closedEvent.get());
    }
}

JobStart JobControls::StartBackup(int origin, std::uint32_t options, bool mayWait) {
    return Start(JobKind::backup, "Attempted to start backup while already running", origin,
                 options, mayWait);
}

void JobControls::StopBackup(std::int32_t stopCode) {
    Stop(JobKind::backup, stopCode, true, "Attempted to stop backup while not running");
}

void JobControls::StopRestore(std::int32_t stopCode) {
    Stop(JobKind::restore, stopCode, true, "Attempted to stop restore while not running");
}

JobStart JobControls::StartBandwidthTest() {
    return Start(JobKind::bandwidthTest, "Attempted to start bandwidth test while already running");
}

void JobControls::StopBandwidthTest() {
    Stop(JobKind::bandwidthTest, 0, false, "Attempted to stop bandwidth test while not running");
}

void JobControls::StartVssRestore(std::uint64_t restoreId) {
    m_vssRestoreId.store(restoreId);
    Start(JobKind::vssRestore, "Attempted to start VSS Restore while already running");
}

void JobControls::StopVssRestore() {
    Stop(JobKind::vssRestore, 0, false, "Attempted to stop VSS Restore while not running");
}

bool JobControls::StartRestore() {
    Job& job = Of(JobKind::restore);
    if (!job.token.TryTake()) {
        return true;
    }
    // The factory reads the next request off the queue; none makes no job.
    std::lock_guard lock(job.mutex);
    if (m_closed.load()) {
        job.token.Give();
        return false;
    }
    reap(job.thread);
    job.thread = m_factory(JobKind::restore, job.token);
    if (!job.thread) {
        job.token.Give();
        return false;
    }
    job.thread->Run();
    return true;
}

void JobControls::StartPurge() {
    Start(JobKind::purge, "Attempted to start archive purge while already running");
}

void JobControls::StopPurge() {
    Stop(JobKind::purge, 0, false, "Attempted to stop purge while not running");
}

}  // namespace brelloc::pipe
