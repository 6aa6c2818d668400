// The one-token job controls: each long job of the service (backup, restore, bandwidth test,
// VSS restore, archive purge) runs on its own thread and never twice at once.
//
// A JobToken is a semaphore with one token. A job thread owns the token while it runs and gives
// it back when it ends; the controls only take it to start, test it to stop, and give back a
// token they took themselves. Jobs come from a factory that the host installs; a kind the host
// does not run ends at once with a "not supported by this host" log line and gives the token
// back (the service runs every kind; tests and smaller hosts run some).
//
// Threads: every function may be called from any thread. Stopping waits for the job to end,
// so the pipe server calls the stops off its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/handle.h"
#include "service/pipe/pipe_thread.h"
#include "veltan/thread.h"

namespace brelloc::pipe {

inline constexpr std::int32_t kDefaultStopCode = -9;

class JobToken {
public:
    JobToken();
    // True when the token was free and is now taken.
    bool TryTake();
    void Give();
    bool IsBusy() const { return m_taken.load(); }
    // A manual-reset event, signalled while the token is free: a waiter for the job's end wakes
    // when it ends. Null when no event could be made.
    platform::HANDLE FreedEvent() const { return m_freed.get(); }

private:
    std::atomic<bool> m_taken{false};
    std::unique_ptr<void, platform::HandleCloser> m_freed;
};

// A job thread: runs Body, then gives its token back.
class JobThread {
public:
    JobThread(std::string name, JobToken& token);
    virtual ~JobThread();
    // The job whose own thread calls; null on any other thread.
    static JobThread* Current();
    void Run();
    // Waits for the thread to end; called on the job's own thread it returns at once.
    void Wait();
    // Read by the job while it runs; it ends with this code. Setting it asks the job to stop.
    void SetStopCode(std::int32_t code);
    std::int32_t StopCode() const;
    // Asks the job to stop, keeping the code it ends with.
    void AskToStop();
    bool StopRequested() const { return m_stopRequested.load(); }
    // A manual-reset event, set once the job is asked to stop: the job's waits (its network
    // connections, its sleeps) include it. Null when no event could be made.
    platform::HANDLE CancelEvent() const { return m_cancelEvent.get(); }
    const std::string& Name() const { return m_name; }
    // False for a job of a kind the host does not run.
    virtual bool Supported() const { return true; }
    // Called before Run with what started the job (a backup: the trigger and the request's
    // argument); the default keeps nothing.
    virtual void SetStartArguments(int /*origin*/, std::uint32_t /*options*/) {}
    // Called when the job is to stop, after SetStopCode and before the stopper waits: a job
    // that can end early asks its work to end here. The default does nothing.
    virtual void RequestStop() {}
    // Called by the job just before it tells clients it finished: a start from then on waits
    // for this thread to end and starts, where it would otherwise be refused as busy.
    void MarkFinishing() { m_finishing.store(true); }
    bool Finishing() const { return m_finishing.load(); }

protected:
    virtual void Body() = 0;

private:
    std::string m_name;
    JobToken& m_token;
    std::unique_ptr<Veltan::Thread> m_thread;
    mutable std::mutex m_mutex;
    std::int32_t m_stopCode = kDefaultStopCode;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_finishing{false};
    std::unique_ptr<void, platform::HandleCloser> m_cancelEvent;
};

// A job of a kind the host does not run: logs so and ends.
class UnsupportedJob : public JobThread {
public:
    using JobThread::JobThread;
    bool Supported() const override { return false; }

protected:
    void Body() override;
};

enum class JobKind { backup, restore, bandwidthTest, vssRestore, purge };

// What a start did: started the job, found one running (nothing new started), or started a job
// of a kind the host does not run, or found nothing to run (either ends at once); `finishing`:
// a start that must not wait found the running job telling its end (started nothing: start
// again where waiting for that job's last steps harms no one); `stopped`: a stop of that kind
// began while the start waited for the last job's end, or the controls are closed (started
// nothing: a stop wins over every start it finds waiting).
enum class JobStart { started, busy, unsupported, finishing, stopped };

// Makes the job threads; the default makes UnsupportedJob for every kind but the restore, for
// which it makes none. A factory answers null when there is nothing to run (no pending
// restore): the token is given back at once.
using JobFactory = std::function<std::unique_ptr<JobThread>(JobKind, JobToken&)>;
// What the default factory makes for `kind`; a host's factory hands it the kinds it does not
// make itself.
std::unique_ptr<JobThread> MakeDefaultJob(JobKind kind, JobToken& token);
// The default factory: MakeDefaultJob.
JobFactory DefaultJobFactory();

class JobControls {
public:
    explicit JobControls(JobFactory factory = {});
    ~JobControls();

    // A backup that has told clients its end no longer counts as running: the start waits for
    // its thread's last steps (not where `mayWait` is false: `finishing` then) and starts,
    // unless a stop of the backup began meanwhile or the controls were closed (`stopped`). The
    // wait holds no lock: a stop reaches the ending job as it would a running one.
    JobStart StartBackup(int origin, std::uint32_t options, bool mayWait = true);
    void StopBackup(std::int32_t stopCode);
    void StopRestore(std::int32_t stopCode);
    JobStart StartBandwidthTest();
    void StopBandwidthTest();
    // The factory reads the request's id through VssRestoreId while it makes the job.
    void StartVssRestore(std::uint64_t restoreId);
    std::uint64_t VssRestoreId() const { return m_vssRestoreId.load(); }
    void StopVssRestore();
    // False when nothing was started (the factory made no job); true while a restore runs or
    // when one started.
    bool StartRestore();
    void StartPurge();
    void StopPurge();

    JobToken& Token(JobKind kind);
    // From now on nothing starts (`stopped`, or no job for the restore): the service calls it
    // as it begins to stop, before it stops the jobs, so that no start waiting for a job's end
    // runs a job after them.
    void Close();

private:
    struct Job {
        JobToken token;
        std::unique_ptr<JobThread> thread;
        std::mutex mutex;  // guards `thread` and `stops`
        // Counts the stops begun; a start that waited and sees it moved starts nothing.
        std::uint64_t stops = 0;
    };
    Job& Of(JobKind kind);
    JobStart Start(JobKind kind, const char* busyMessage, int origin = 0, std::uint32_t options = 0,
                   bool mayWait = true);
    // Takes the job's token, waiting for a job that has told its end (when `mayWait`).
    // Under the job's lock: `stopped` when the controls are closed or a stop began since
    // `stopsSeen`, else takes the token and makes and runs the job.
    JobStart StartLocked(Job& job, JobKind kind, std::uint64_t stopsSeen, int origin,
                         std::uint32_t options);
    void Stop(JobKind kind, std::int32_t stopCode, bool passCode, const char* idleMessage);

    JobFactory m_factory;
    Job m_jobs[5];
    std::atomic<std::uint64_t> m_vssRestoreId{0};
    std::atomic<bool> m_closed{false};
    std::unique_ptr<void, platform::HandleCloser> m_closedEvent;  // set by Close
};

}  // namespace brelloc::pipe
