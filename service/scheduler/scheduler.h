// The backup scheduler: every 20 seconds it decides whether a backup starts without a client's
// request (automatic after an interval when the users are idle and the processor is not busy,
// at the scheduled time, or as a retry of an interrupted backup), ends expired suspensions and
// sends the weekly keep-alive report. LoadCalculator samples the processor load once a second.
//
// The decisions read and write the scheduling, state and options settings; everything else
// they need of the machine and of other subsystems comes through SchedulerEnvironment, so that
// tests run them with a manual clock. SchedulerDecisions holds one cycle's logic;
// SchedulerThread runs it on its thread.
//
// Threads: SchedulerDecisions is used by one thread at a time. LoadCalculator's average may be
// read from any thread. Nothing throws except std::bad_alloc.
#pragma once

#include <wx/datetime.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "service/scheduler/process_state.h"
#include "service/settings/cancellablethread.h"

namespace Veltan {
class IOManager;
}

namespace brelloc::app {

// Trigger kinds handed to the backup start.
inline constexpr int kTriggerAutomatic = 3;  // automatic, or a retry of an interrupted backup
inline constexpr int kTriggerScheduled = 2;

struct NetworkFacts {
    bool connected;
    bool internet;
};

class SchedulerEnvironment {
public:
    virtual ~SchedulerEnvironment() = default;
    virtual wxDateTime Now() = 0;      // local time
    virtual std::uint64_t Tick() = 0;  // monotonic milliseconds
    virtual std::uint64_t LastInputTick() = 0;
    virtual const StandbyState& Standby() = 0;
    // None when network awareness does not run.
    virtual std::optional<NetworkFacts> Network() = 0;
    // None when the power status cannot be read.
    virtual std::optional<bool> OnAcPower() = 0;
    virtual bool BackupRunning() = 0;
    virtual void StartBackup(int trigger) = 0;
    // The account calls run on `ioManager`, the scheduler thread's own (null when it has none,
    // as in tests of the decisions alone).
    // The account service answers (its connection check).
    virtual bool CheckConnection(Veltan::IOManager* ioManager) = 0;
    // Checks the connection and sends one keep-alive history record; true when the answer
    // holds an entry.
    virtual bool SendKeepAlive(Veltan::IOManager* ioManager) = 0;
    // The corporate auto-configuration; 0 on success.
    virtual int CorpAutoConfigure() = 0;
};

class SchedulerDecisions {
public:
    // `loadAverage` gives the processor load in percent.
    SchedulerDecisions(SchedulerEnvironment& environment, std::function<double()> loadAverage)
        : m_env(environment), m_load(std::move(loadAverage)) {}

    // Steps after the wait: the decision, the network and power gates, the start, and the
    // keep-alive report when nothing started.
    void Cycle();
    // One decision; sets *trigger when it returns true.
    bool ShouldStartBackup(int* trigger);
    void CheckSuspendDelay();
    bool SendKeepAliveReport();
    // Step 1 of a turn: the auto-configuration attempt.
    void MaybeAutoConfigure();
    // The I/O manager handed to the environment's account calls.
    void SetIOManager(Veltan::IOManager* ioManager) { m_ioManager = ioManager; }

private:
    SchedulerEnvironment& m_env;
    Veltan::IOManager* m_ioManager = nullptr;
    std::function<double()> m_load;
    bool m_firstCycle = true;
    bool m_skipFirstKeepAlive = true;
    int m_autoConfigureAttempts = 0;
};

class LoadCalculator : public CancellableThread {
public:
    static constexpr std::size_t kSamples = 60;

    // Starts sampling at once.
    LoadCalculator();
    ~LoadCalculator() override;
    double LoadAverage() const;

    // Adds one sample and publishes the average (100 until kSamples are held); public for
    // tests.
    void AddSample(double percent);

protected:
    ExitCode Body() override;

private:
    mutable std::mutex m_lock;
    std::deque<double> m_samples;
    double m_average = 0.0;
};

class SchedulerThread : public CancellableThread {
public:
    // Creates and starts the load calculator. The environment outlives the thread.
    explicit SchedulerThread(SchedulerEnvironment& environment);
    ~SchedulerThread() override;

protected:
    ExitCode Body() override;

private:
    std::unique_ptr<LoadCalculator> m_load;
    SchedulerDecisions m_decisions;
};

}  // namespace brelloc::app
