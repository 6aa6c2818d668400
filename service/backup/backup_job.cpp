#include "service/backup/backup_job.h"

#include "service/backup/backup_agent.h"

#include "platform/fiber.h"
#include "platform/processmemory.h"

BackupJob::BackupJob(brelloc::pipe::JobToken& token,
                     brelloc::pipe::ThreadSafePipeMessageQueue* queue)
    : JobThread("The backup job", token), m_queue(queue) {}

BackupJob::~BackupJob() {
    Wait();
}

void BackupJob::SetStartArguments(int origin, std::uint32_t options) {
    m_trigger = origin;
    m_argument = static_cast<int>(options);
}

void BackupJob::RequestStop() {
    std::lock_guard lock(m_agentLock);
    m_stopRequested = true;
    if (m_agent) {
        m_agent->SetStopCode(StopCode());
        m_agent->RequestCancel();
    }
}

void BackupJob::Body() {
    auto agent = std::make_unique<BackupAgent>(m_queue, m_trigger, m_argument);
    agent->SetFinishingObserver([this] { MarkFinishing(); });
    {
        // Started under the lock: a stop sees either no agent (and it never starts) or one that
        // runs, never one between the two, which its cancel would start behind our back.
        std::lock_guard lock(m_agentLock);
        if (m_stopRequested || agent->Run() != wxTHREAD_NO_ERROR) {
            m_result = agent->Result();
            return;
        }
        m_agent = agent.get();
    }
    agent->Wait();
    {
        std::lock_guard lock(m_agentLock);
        m_agent = nullptr;
    }
    m_result = agent->Result();
    // What the job built (its maps of every file, its threads' arenas) goes back to the system:
    // the service idles for hours between jobs.
    agent.reset();
    platform::ReleaseCachedFiberStacks();
    platform::releaseFreeHeapMemory();
}

brelloc::pipe::JobFactory MakeBackupJobFactory(
    std::function<brelloc::pipe::ThreadSafePipeMessageQueue*()> queue,
    brelloc::pipe::JobFactory others) {
    return [queue = std::move(queue), others = std::move(others)](
               brelloc::pipe::JobKind kind,
               brelloc::pipe::JobToken& token) -> std::unique_ptr<brelloc::pipe::JobThread> {
        if (kind == brelloc::pipe::JobKind::backup) {
            return std::make_unique<BackupJob>(token, queue ? queue() : nullptr);
        }
        return others(kind, token);
    };
}
