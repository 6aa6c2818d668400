#include "service/pipe/job_controls.h"

#include <wx/log.h>

namespace brelloc::pipe {

bool JobToken::TryTake() {
    bool free = false;
    return m_taken.compare_exchange_strong(free, true);
}

void JobToken::Give() {
    m_taken.store(false);
}

JobThread::~JobThread() {
    Wait();
}

void JobThread::Run() {
    m_thread = std::thread([this] {
        Body();
        m_token.Give();
    });
}

void JobThread::Wait() {
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        m_thread.join();
    }
}

void JobThread::SetStopCode(std::int32_t code) {
    std::lock_guard lock(m_mutex);
    m_stopCode = code;
}

std::int32_t JobThread::StopCode() const {
    std::lock_guard lock(m_mutex);
    return m_stopCode;
}

void UnavailableJob::Body() {
    wxLogMessage("%s is not available yet", Name());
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

JobControls::JobControls(JobFactory factory) : m_factory(std::move(factory)) {
    if (!m_factory) {
        m_factory = DefaultJob;
    }
}

std::unique_ptr<JobThread> JobControls::DefaultJob(JobKind kind, JobToken& token) {
    return std::make_unique<UnavailableJob>(jobName(kind), token);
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

JobStart JobControls::Start(JobKind kind, const char* busyMessage) {
    Job& job = Of(kind);
    if (!job.token.TryTake()) {
        wxLogMessage("%s", busyMessage);
        return JobStart::busy;
    }
    std::lock_guard lock(job.mutex);
    reap(job.thread);  // the one that ended
    job.thread = m_factory(kind, job.token);
    const bool available = job.thread->Available();
    job.thread->Run();
    return available ? JobStart::started : JobStart::unavailable;
}

void JobControls::Stop(JobKind kind, std::int32_t stopCode, bool passCode,
                       const char* idleMessage) {
    Job& job = Of(kind);
    bool tookToken = job.token.TryTake();
    std::lock_guard lock(job.mutex);
    if (!tookToken && job.thread) {
        if (passCode) {
            job.thread->SetStopCode(stopCode);
        }
        reap(job.thread);
        return;
    }
    reap(job.thread);
    wxLogMessage("%s", idleMessage);
    if (tookToken) {
        job.token.Give();
    }
}

JobStart JobControls::StartBackup(int /*origin*/, std::uint32_t /*options*/) {
    return Start(JobKind::backup, "Attempted to start backup while already running");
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

void JobControls::StartVssRestore(std::uint64_t /*restoreId*/) {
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
    // The restore queue and the keys belong to later subsystems: nothing is queued yet.
    wxLogMessage("%s is not available yet", jobName(JobKind::restore));
    std::lock_guard lock(job.mutex);
    reap(job.thread);
    job.token.Give();
    return false;
}

void JobControls::StartPurge() {
    Start(JobKind::purge, "Attempted to start archive purge while already running");
}

void JobControls::StopPurge() {
    Stop(JobKind::purge, 0, false, "Attempted to stop purge while not running");
}

}  // namespace brelloc::pipe
