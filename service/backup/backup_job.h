// The backup as a job of the service's job controls: runs one BackupAgent with the trigger and
// argument it was started with, and passes a stop on to it. Made by the controls' factory.
#pragma once

#include <memory>

#include "service/pipe/job_controls.h"

class BackupAgent;

class BackupJob : public brelloc::pipe::JobThread {
public:
    BackupJob(brelloc::pipe::JobToken& token, brelloc::pipe::ThreadSafePipeMessageQueue* queue);
    ~BackupJob() override;

    void SetStartArguments(int origin, std::uint32_t options) override;
    void RequestStop() override;
    // The last result (after the job ended).
    int Result() const { return m_result; }

protected:
    void Body() override;

private:
    brelloc::pipe::ThreadSafePipeMessageQueue* m_queue;
    int m_trigger = 1;
    int m_argument = 0;
    std::mutex m_agentLock;
    BackupAgent* m_agent = nullptr;  // while Body runs
    bool m_stopRequested = false;
    int m_result = 0;
};

// The job controls' factory: BackupJob for backups, the given fallback for the other kinds.
brelloc::pipe::JobFactory MakeBackupJobFactory(
    std::function<brelloc::pipe::ThreadSafePipeMessageQueue*()> queue,
    brelloc::pipe::JobFactory others);
