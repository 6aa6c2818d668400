/*
 * Turns settings, clock, input and load into the choice to start a backup, and runs that choice in
 * a loop that a cancel event can interrupt. Each turn of the thread tries the auto-configuration,
 * waits, then calls Cycle, which asks ShouldStartBackup and applies the network and power gates to
 * a yes. ShouldStartBackup is more than a query: it writes start times and retry counts before the
 * gates run, so a gated start still uses up its turn. The load comes from a second thread that
 * shares its average under a lock.
 */
#include "service/scheduler/scheduler.h"

#include <wx/log.h>

#include <cstdlib>
#include <numeric>

#include "platform/errors.h"
#include "platform/systemstate.h"
#include "platform/thread.h"
#include "platform/wait.h"
#include "service/log/servicelog.h"
#include "service/settings/optionssettings.h"
#include "service/settings/schedulingsettings.h"
#include "service/settings/statesettings.h"
#include "veltan/iomanager_iocp.h"

namespace brelloc::app {

namespace {

// Compared with <, so a standby that began 300000 ms ago still blocks and one of 300001 ms passes.
constexpr std::uint64_t kStandbyGuardMs = 300001;
constexpr std::uint64_t kRecentInputMs = 20000;
constexpr std::uint32_t kCycleMs = 20000;
constexpr int kMaxAutoConfigureAttempts = 10;

bool readPreferredAutoRegistration() {
    return OptionsSettings::Section() &&
           OptionsSettings::Section()->GetInt("preferredactivationtype", 0) == 2;
}

}  // namespace

// The attempt is counted before the call and the count returns to 0 on success, so ten failures in
// a row end the attempts for the life of this object. The count is held in memory and not in the
// settings.
void SchedulerDecisions::MaybeAutoConfigure() {
    if (readPreferredAutoRegistration() && StateSettings::GetSubdomain().empty() &&
        m_autoConfigureAttempts < kMaxAutoConfigureAttempts && !StateSettings::GetConfigured()) {
        ++m_autoConfigureAttempts;
        if (m_env.CorpAutoConfigure() == 0) {
            m_autoConfigureAttempts = 0;
        }
    }
}

void SchedulerDecisions::Cycle() {
    int trigger = 0;
    // BackupRunning comes first because ShouldStartBackup records a start as a side effect; during
    // a running backup no time or retry may be used up.
    if (!m_env.BackupRunning() && ShouldStartBackup(&trigger)) {
        if (!OptionsSettings::GetIgnoreNla()) {
            const std::optional<NetworkFacts> network = m_env.Network();
            // Unknown network facts let the backup go on; a definite lack of internet is needed to
            // hold it back.
            if (network && !network->internet) {
                bool skip = false;
                if (!network->connected) {
                    wxLogWarning(
                        "Skipping automatic backup because no network connection "
                        "detected.");
                    skip = true;
                } else if (OptionsSettings::GetProxyType() == 0) {
                    // Behind a proxy the internet test is not trusted.
                    wxLogWarning(
                        "Skipping automatic backup because no internet connection "
                        "detected.");
                    skip = true;
                }
                if (skip) {
                    // An automatic start has already stored this time in ShouldStartBackup, but a
                    // retry of an interrupted backup has not. Storing it here makes the next
                    // automatic backup wait a full interval in both cases.
                    if (SchedulingSettings::GetAutomatic()) {
                        SchedulingSettings::SetLastUnscheduledBackup(m_env.Now());
                    }
                    return;
                }
            }
        }
        if (!OptionsSettings::GetBackupOnBattery()) {
            const std::optional<bool> ac = m_env.OnAcPower();
            // An unreadable power status counts as permission, as with the network.
            if (ac && !*ac) {
                wxLogWarning(
                    "Skipping automatic backup because computer is not running on AC "
                    "power.");
                return;
            }
        }
        m_env.StartBackup(trigger);
    }
    // Asked again because StartBackup may just have set one running.
    if (m_env.BackupRunning()) {
        return;
    }
    // A nonzero trigger means a start was requested in this turn, so no report is sent even if no
    // backup is running now.
    if (trigger == 0) {
        if (m_skipFirstKeepAlive) {
            m_skipFirstKeepAlive = false;
        } else {
            SendKeepAliveReport();
        }
    }
}

bool SchedulerDecisions::ShouldStartBackup(int* trigger) {
    const wxDateTime lastScheduled = SchedulingSettings::GetLastScheduledBackup();
    const wxDateTime lastUnscheduled = SchedulingSettings::GetLastUnscheduledBackup();
    // The first call consumes its turn before any setting is judged, so nothing starts right after
    // the service does.
    if (m_firstCycle) {
        m_firstCycle = false;
        return false;
    }
    if (!StateSettings::GetConfigured() || StateSettings::GetSeedFull()) {
        return false;
    }
    // Must run before the suspend flag is read, so that a suspension that has just expired no
    // longer blocks this same turn.
    CheckSuspendDelay();
    const bool suspended = OptionsSettings::GetSuspend();
    // An interrupted size of -1 means there is nothing to retry. The connection check stands last
    // so that the account call is made only when the cheaper conditions hold.
    if (!suspended && StateSettings::GetInterruptedSize() != -1 &&
        StateSettings::GetInterruptedRetries() < OptionsSettings::GetInterruptedRetryCount() &&
        m_env.CheckConnection(m_ioManager)) {
        *trigger = kTriggerAutomatic;
        StateSettings::SetInterruptedRetries(StateSettings::GetInterruptedRetries() + 1);
        return true;
    }
    if (suspended) {
        return false;
    }
    const bool automatic = SchedulingSettings::GetAutomatic();
    // In scheduled mode a skipped schedule may be made up for here, under the same interval, idle
    // and load limits as an automatic backup.
    if (automatic ||
        (SchedulingSettings::GetSkippedSchedule() && OptionsSettings::GetScheduleFallback())) {
        const double load = m_load ? m_load() : 0.0;
        const std::uint64_t lastInput = m_env.LastInputTick();
        const std::uint64_t now = m_env.Tick();
        const StandbyState& standby = m_env.Standby();
        bool go = true;
        if (standby.inStandby.load()) {
            // A suspend without its resume event: wait for the guard time and fresh input.
            const std::uint64_t since = standby.standbyTick.load();
            // The subtraction is unsigned: if standby began after `now` was read, it wraps to a
            // huge value and passes the guard, hence the separate now < since test. The last test
            // demands input within the past 20 seconds.
            if (now - since < kStandbyGuardMs || now < since || lastInput + kRecentInputMs < now) {
                return false;
            }
            const_cast<StandbyState&>(standby).inStandby.store(false);
        }
        // Waking counts as input, so time spent asleep is not taken for idle time. A reference at
        // or after `now` gives 0 idle seconds instead of a wrapped number.
        const std::uint64_t reference = std::max(lastInput, standby.resumeTick.load());
        const std::uint64_t idleSeconds = now > reference ? (now - reference) / 1000 : 0;
        const wxTimeSpan elapsed = m_env.Now() - lastUnscheduled;
        // A negative span means the clock was set back behind the last backup; without that test,
        // backups would stop until the clock caught up.
        const bool due = elapsed.GetMinutes() >= SchedulingSettings::GetAutomaticInterval() ||
                         elapsed.IsNegative();
        if (!due) {
            go = false;
        }
        const std::int64_t minIdle = SchedulingSettings::GetAutomaticMinIdle();
        // The idle time must exceed the minimum: with 30 minutes, 1800 seconds is refused and 1801
        // passes. A minimum of 0 turns the test off.
        if (go && minIdle != 0 && static_cast<std::int64_t>(idleSeconds) <= minIdle * 60) {
            go = false;
        }
        const std::int64_t maxLoad = SchedulingSettings::GetAutomaticMaxLoad();
        // Reaching the limit already blocks, and 0 turns the test off. While LoadCalculator still
        // reports 100 for want of samples, a limit of up to 100 holds automatic starts back.
        if (go && maxLoad != 0 && load >= static_cast<double>(maxLoad)) {
            go = false;
        }
        if (go) {
            const wxDateTime nowTime = m_env.Now();
            // The make-up run settles the skipped schedule and counts as the scheduled backup too.
            if (!automatic) {
                SchedulingSettings::SetSkippedSchedule(false);
                SchedulingSettings::SetLastScheduledBackup(nowTime);
            }
            SchedulingSettings::SetLastUnscheduledBackup(nowTime);
            *trigger = kTriggerAutomatic;
            return true;
        }
    }
    if (!automatic) {
        wxDateTime minute = m_env.Now();
        minute.SetSecond(0);
        minute.SetMillisecond(0);
        const wxDateTime next = SchedulingSettings::GetNextScheduledBackupTime(minute);
        wxDateTime lastMinute = lastScheduled;
        if (lastMinute.IsValid()) {
            lastMinute.SetSecond(0);
            lastMinute.SetMillisecond(0);
        }
        // A 20-second cycle visits the same minute several times. Comparing whole minutes finds
        // the scheduled one at any second, and the stored last start keeps the later visits from
        // starting again.
        if (next.IsValid() && next == minute && (!lastMinute.IsValid() || lastMinute != minute)) {
            const wxDateTime nowTime = m_env.Now();
            SchedulingSettings::SetSkippedSchedule(false);
            SchedulingSettings::SetLastScheduledBackup(nowTime);
            std::srand(static_cast<unsigned>(nowTime.GetTicks()));
            const int range = SchedulingSettings::GetScheduledRange();
            SchedulingSettings::SetScheduledRandomOffset(std::rand() % (2 * range));
            *trigger = kTriggerScheduled;
            return true;
        }
    }
    return false;
}

void SchedulerDecisions::CheckSuspendDelay() {
    if (!OptionsSettings::GetSuspend()) {
        return;
    }
    const std::int32_t hours = OptionsSettings::GetSuspendHours();
    // -1 means no end, forced or not: an administrator's open-ended suspension stays.
    if (hours == -1) {
        return;
    }
    const wxDateTime now = m_env.Now();
    wxDateTime since = StateSettings::GetSuspendedDate();
    // A suspension without a start date begins to count now, and the stored date keeps later calls
    // from restarting it.
    if (!since.IsValid()) {
        since = now;
        StateSettings::SetSuspendedDate(since);
    }
    const wxDateTime end = since + wxTimeSpan::Hours(hours);
    // For example, 6 hours begun 7 hours ago ended an hour ago, so the suspension is lifted.
    if (now > end) {
        OptionsSettings::SetSuspend(false);
        wxLogWarning("Suspend delay elapsed. Turning suspend off");
        return;
    }
    // A start up to two hours ahead is tolerated as a clock shift. More than 1008 hours, 42 days,
    // is refused however recently it began.
    if (since > now + wxTimeSpan::Hours(2) || hours > 1008) {
        OptionsSettings::SetSuspend(false);
        wxLogWarning("Suspend delay is too far in the future. Turning suspend off");
    }
}

bool SchedulerDecisions::SendKeepAliveReport() {
    const wxDateTime now = m_env.Now();
    const wxDateTime lastSuccess = StateSettings::GetLastSuccessfulBackupTime();
    const wxDateTime nextPing = StateSettings::GetNextPingLogtransferTime();
    // The division drops part days, so 6 days and 23 hours still count as 6 and the report waits
    // until 7 full days have passed.
    if (lastSuccess.IsValid() && (now - lastSuccess).GetMinutes() / 1440 <= 6) {
        return false;
    }
    if (nextPing.IsValid() && now < nextPing) {
        return false;
    }
    if (!OptionsSettings::GetIgnoreNla()) {
        const std::optional<NetworkFacts> network = m_env.Network();
        // Unlike in Cycle, a proxy makes no exception here. The next report time stays untouched,
        // so a later cycle tries again.
        if (network && !network->internet) {
            return false;
        }
    }
    if (m_env.SendKeepAlive(m_ioManager)) {
        StateSettings::SetNextPingLogtransferTime(now + wxTimeSpan::Hours(168));
        return true;
    }
    StateSettings::SetNextPingLogtransferTime(now + wxTimeSpan::Hours(2));
    return false;
}

LoadCalculator::LoadCalculator() {
    Run();
}

// Stops the thread here because Body uses the lock and the samples, which are destroyed right
// after this destructor.
LoadCalculator::~LoadCalculator() {
    Delete();
}

double LoadCalculator::LoadAverage() const {
    std::lock_guard lock(m_lock);
    return m_average;
}

void LoadCalculator::AddSample(double percent) {
    std::lock_guard lock(m_lock);
    m_samples.push_back(percent);
    while (m_samples.size() > kSamples) {
        m_samples.pop_front();
    }
    // Until 60 samples are held the machine counts as fully busy. After that, 59 samples of 10 and
    // one of 40 give 10.5.
    m_average = m_samples.size() == kSamples
                    ? std::accumulate(m_samples.begin(), m_samples.end(), 0.0) / kSamples
                    : 100.0;
}

wxThread::ExitCode LoadCalculator::Body() {
    platform::setThreadName(platform::GetCurrentThreadId(), "LoadCalculator");
    AttachThreadToServiceLog();
    platform::ULONGLONG idle = 0, kernel = 0, user = 0;
    // The samples are differences between readings, so without a first reading the thread ends.
    if (!platform::GetSystemTimes(&idle, &kernel, &user)) {
        return reinterpret_cast<ExitCode>(1);
    }
    for (;;) {
        // The cancel event doubles as the one-second timer, so a stop does not wait out the
        // second.
        if (platform::WaitForSingleObject(GetCancelEvent(), 1000) != platform::WAIT_TIMEOUT) {
            return nullptr;
        }
        platform::ULONGLONG idle2 = 0, kernel2 = 0, user2 = 0;
        double sample = 0.0;
        if (platform::GetSystemTimes(&idle2, &kernel2, &user2)) {
            // Kernel time includes idle time, so kernel plus user is the whole and idle is taken
            // off once. With differences of 900 kernel, 100 user and 800 idle, busy is 200 of
            // 1000, or 20 percent.
            const double total = static_cast<double>((kernel2 - kernel) + (user2 - user));
            const double busy = total - static_cast<double>(idle2 - idle);
            sample = total > 0 ? 100.0 * busy / total : 0.0;
            idle = idle2;
            kernel = kernel2;
            user = user2;
        }
        // A failed reading adds 0 and keeps the old baseline, so the next good sample spans both
        // seconds.
        AddSample(sample);
    }
}

SchedulerThread::SchedulerThread(SchedulerEnvironment& environment)
    : m_load(std::make_unique<LoadCalculator>()),
      m_decisions(environment, [this] { return m_load->LoadAverage(); }) {}

SchedulerThread::~SchedulerThread() {
    m_load.reset();
}

wxThread::ExitCode SchedulerThread::Body() {
    platform::setThreadName(platform::GetCurrentThreadId(), "SchedulerThread");
    AttachThreadToServiceLog();
    // The account calls run on fibers of this manager's own thread, so the auto-configuration,
    // which makes a manager on this thread, never meets it here.
    std::unique_ptr<Veltan::IOManager> ioManager;
    try {
        ioManager = std::make_unique<Veltan::IOManager>(1, false);
    } catch (...) {
        wxLogError("The scheduler could not start its I/O manager: account checks will fail");
    }
    m_decisions.SetIOManager(ioManager.get());
    // The auto-configuration precedes the wait, so its first attempt comes at thread start and not
    // 20 seconds later.
    for (;;) {
        m_decisions.MaybeAutoConfigure();
        if (platform::WaitForSingleObject(GetCancelEvent(), kCycleMs) != platform::WAIT_TIMEOUT ||
            TestDestroy()) {
            // The manager dies when Body returns while m_decisions lives on, so the pointer must
            // not stay behind.
            m_decisions.SetIOManager(nullptr);
            return nullptr;
        }
        m_decisions.Cycle();
    }
}

}  // namespace brelloc::app
