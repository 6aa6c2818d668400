// The filter handler: the service thread that drains the change monitor's log into changes.dat.
//
// At least every 10 seconds, and at once when a backup job asks, it makes the monitor switch to
// a fresh log file (rotation), parses the log the monitor let go of and any logs left over from
// earlier passes into changes.dat, and deletes them. When the log cannot be trusted (the
// monitor lost changes, or rotation keeps failing) it runs or schedules the file-state recovery
// (file_state_recovery.h).
//
// The service makes exactly one, starts it after the state database and stops it last. Other
// threads reach it through FilterHandler::Instance():
//  - the backup job asks for an update with RequestUpdate before its snapshot, then holds
//    FilterUpdateSemaphore for the rest of the job and may run Update(false, ...) itself;
//  - while Recovering() a recovery runs; WaitForRecovery waits for its end.
//
// Lock order: FilterUpdateSemaphore before ChangeDatabaseLock (service/db/changed_files.h)
// before FilterDeviceLock (filter_driver_client.h). Never hold FilterUpdateSemaphore while
// waiting for RequestUpdate: the thread's requested update takes it.
//
// Every wait here also watches a cancel event. Nothing throws but std::bad_alloc.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/types.h"
#include "service/changes/filter_log_result.h"
#include "service/settings/cancellablethread.h"

class SqliteManifest;

// Serialises updates of changes.dat from the log: a binary semaphore (count 1), tied to no
// thread and not re-entrant; whoever took it gives it back. The handler's timed updates take it
// only when it is free at once; requested updates and the backup job wait for it.
class FilterUpdateSemaphore {
public:
    static bool TryAcquire();
    // Waits until it is taken (true) or `cancelEvent` is signalled (false). A null event
    // waits without end.
    static bool Acquire(platform::HANDLE cancelEvent);
    static void Release();
};

// Holds FilterUpdateSemaphore for a scope once acquired.
class FilterUpdateHold {
public:
    FilterUpdateHold() = default;
    ~FilterUpdateHold() { Release(); }
    FilterUpdateHold(const FilterUpdateHold&) = delete;
    FilterUpdateHold& operator=(const FilterUpdateHold&) = delete;
    bool Acquire(platform::HANDLE cancelEvent) {
        m_held = m_held || FilterUpdateSemaphore::Acquire(cancelEvent);
        return m_held;
    }
    void Release() {
        if (m_held)
            FilterUpdateSemaphore::Release();
        m_held = false;
    }
    bool Held() const { return m_held; }

private:
    bool m_held = false;
};

class FilterHandler : public CancellableThread {
public:
    FilterHandler();
    ~FilterHandler() override;

    // The one handler of the process (set by the constructor, cleared by the destructor).
    static FilterHandler* Instance();

    // One update (rotation, parse, recovery when due), on the calling thread. `takeLock` false:
    // the caller holds FilterUpdateSemaphore (or runs under the backup job's hold). `manifest`
    // is the one a recovery uses (the caller keeps its reference), or null: a recovery then
    // opens the default manifest for itself.
    std::int32_t Update(bool takeLock, SqliteManifest* manifest);

    // The request protocol: the handler thread runs an update with `manifest` for the recovery
    // and this returns its result once it is known. False in `*answered` when `cancelEvent`
    // was signalled first (the result is then 0 and the update may still run).
    std::int32_t RequestUpdate(SqliteManifest* manifest, platform::HANDLE cancelEvent,
                               bool* answered = nullptr);
    // Whether a recovery runs now; waiting for its end (false: cancelled first).
    bool Recovering();
    bool WaitForRecovery(platform::HANDLE cancelEvent);
    // The result of the latest update.
    std::int32_t LastResult() const { return m_lastResult.load(); }

    // One rotation and parse of every waiting log. `blindTime` receives -1 or the earliest
    // time the monitor went blind.
    std::int32_t RotateAndParse(std::int64_t& blindTime, bool shutdownSeen);

    // The rhythm of timed updates (10000 ms; tests shorten it).
    static void SetPollIntervalForTesting(platform::DWORD milliseconds);
    // The update and consecutive-failure counters (tests).
    static int UpdateCountForTesting();
    static int FailureCountForTesting();
    static void ResetCountersForTesting();

protected:
    ExitCode Body() override;

private:
    void RunRecovery(SqliteManifest* manifest, std::int64_t blindTime, std::int32_t result,
                     bool logCause);

    platform::HANDLE m_updateRequestEvent = nullptr;  // auto-reset
    platform::HANDLE m_recoveringEvent = nullptr;     // manual-reset, set while recovering
    platform::HANDLE m_updateDoneEvent = nullptr;     // manual-reset, set when a result is in
    platform::HANDLE m_recoveryDoneEvent = nullptr;   // manual-reset, set when no recovery runs
    std::mutex m_requestLock;                         // one requester at a time
    std::mutex m_manifestLock;
    SqliteManifest* m_requestManifest = nullptr;
    std::atomic<std::int32_t> m_lastResult{0};
};

// Deletes a log file; when that fails, cuts it to length 0.
void DeleteOrTruncateLog(const std::string& path);
