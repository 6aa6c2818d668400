/*
 * Checks the scheduling decisions with a manual clock and settings held by the test fixture, so no
 * test of them waits for real time. The fixture arranges a machine on which an automatic backup is
 * due, and most cases then disturb one condition and look at the trigger handed to StartBackup.
 * Tables cover the start rules and the suspension rules; separate tests follow sequences in which
 * one call's stored times decide the next. The load calculator is tested on its own, with its
 * thread stopped first.
 */
#include "service/scheduler/scheduler.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <functional>
#include <string>

#include "service/settings/optionssettings.h"
#include "service/settings/schedulingsettings.h"
#include "service/settings/settings_testing.h"
#include "service/settings/statesettings.h"
#include "testing/support/wx_log_capture.h"

namespace brelloc::app {
namespace {

// Pending messages are flushed before the search, and the whole text must match, not a part of it.
bool Logged(testing_support::WxLogCapture& log, const std::string& text) {
    log.flush();
    for (const auto& [level, message] : log.messages()) {
        if (message == text) {
            return true;
        }
    }
    return false;
}

// A machine under the test's control: a manual clock, idle time, load and the gates.
class ManualEnvironment : public SchedulerEnvironment {
public:
    wxDateTime Now() override { return now; }
    std::uint64_t Tick() override { return tick; }
    std::uint64_t LastInputTick() override { return lastInput; }
    const StandbyState& Standby() override { return standby; }
    std::optional<NetworkFacts> Network() override { return network; }
    std::optional<bool> OnAcPower() override { return ac; }
    // Never running, even after StartBackup, so Cycle goes on to its keep-alive step in a turn
    // without a trigger.
    bool BackupRunning() override { return false; }
    // Keeps the last trigger; 0 stands for no start, which is why a test that runs several cycles
    // sets it back to 0.
    void StartBackup(int trigger) override { started = trigger; }
    bool CheckConnection(Veltan::IOManager*) override { return connection; }
    bool SendKeepAlive(Veltan::IOManager*) override {
        ++keepAlives;
        return keepAliveAnswered;
    }
    int CorpAutoConfigure() override { return 120; }

    // The 30 seconds past noon give the rounding to whole minutes something to remove.
    wxDateTime now = wxDateTime(15, wxDateTime::Mar, 2026, 12, 0, 30);
    // 40 days of uptime: past the 32-bit tick wrap of 49.7 days would be as good.
    std::uint64_t tick = 40ull * 86400 * 1000;
    std::uint64_t lastInput = 0;
    StandbyState standby;
    std::optional<NetworkFacts> network = NetworkFacts{true, true};
    std::optional<bool> ac = true;
    bool connection = true;
    bool keepAliveAnswered = true;
    int started = 0;
    int keepAlives = 0;
};

class SchedulerTest : public SettingsTestRoot {
protected:
    // The base class must set up first, since the lines after it write settings.
    void SetUp() override {
        SettingsTestRoot::SetUp();
        StateSettings::SetConfigured(true);
        SchedulingSettings::SetAutomatic(true);
        SchedulingSettings::SetAutomaticInterval(120);
        SchedulingSettings::SetAutomaticMinIdle(30);
        SchedulingSettings::SetAutomaticMaxLoad(60);
        // Last automatic backup three hours ago; the user idle for an hour.
        SchedulingSettings::SetLastUnscheduledBackup(env.now - wxTimeSpan::Hours(3));
        // 3600 idle seconds against a minimum of 1800, as the three hours above stand against an
        // interval of 120 minutes.
        env.lastInput = env.tick - 3600 * 1000;
        int ignored = 0;
        // Calls ShouldStartBackup and not Cycle, so the keep-alive's own first-turn skip is still
        // pending when a test runs its first Cycle.
        decisions.ShouldStartBackup(&ignored);  // the first cycle never starts
    }

    // Declared before `decisions`, which keeps a reference to it. The load is read through a
    // lambda at each decision, so a test may change either one later.
    ManualEnvironment env;
    double load = 10.0;
    SchedulerDecisions decisions{env, [this] { return load; }};
};

// `arrange` runs after SetUp and alters the due, idle and quiet machine; `trigger` is what
// StartBackup must then have received.
struct Case {
    const char* name;
    std::function<void(SchedulerTest&, ManualEnvironment&, double&)> arrange;
    int trigger;  // 0: no backup starts
};

// GoogleTest finds this by argument lookup and prints the name in place of the raw bytes of the
// struct.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class SchedulerCases : public SchedulerTest, public ::testing::WithParamInterface<Case> {};

TEST_P(SchedulerCases, DecidesAsTheRulesSay) {
    GetParam().arrange(*this, env, load);
    decisions.Cycle();
    EXPECT_EQ(env.started, GetParam().trigger);
}

// Cases at a limit come in pairs or sit exactly on it, so that a change from < to <= in the rules
// shows up here.
const Case kCases[] = {
    {"DueIdleAndQuiet", [](auto&, auto&, double&) {}, kTriggerAutomatic},
    {"NotConfigured", [](auto&, auto&, double&) { StateSettings::SetConfigured(false); }, 0},
    {"SeedingDiskFull", [](auto&, auto&, double&) { StateSettings::SetSeedFull(true); }, 0},
    {"IntervalNotElapsed",
     [](auto&, ManualEnvironment& e, double&) {
         // One minute short of the 120-minute interval.
         SchedulingSettings::SetLastUnscheduledBackup(e.now - wxTimeSpan::Minutes(119));
     },
     0},
    {"ClockWentBack",
     [](auto&, ManualEnvironment& e, double&) {
         // The last backup lies five hours ahead, so the elapsed time is negative and counts as
         // due.
         SchedulingSettings::SetLastUnscheduledBackup(e.now + wxTimeSpan::Hours(5));
     },
     kTriggerAutomatic},
    {"IdleExactlyTheMinimum",
     [](auto&, ManualEnvironment& e, double&) { e.lastInput = e.tick - 1800 * 1000; }, 0},
    {"IdleOneSecondMore",
     [](auto&, ManualEnvironment& e, double&) { e.lastInput = e.tick - 1801 * 1000; },
     kTriggerAutomatic},
    {"ResumeCountsAsInput",
     [](auto&, ManualEnvironment& e, double&) { e.standby.resumeTick = e.tick - 60 * 1000; }, 0},
    {"LoadAtTheLimit", [](auto&, auto&, double& l) { l = 60.0; }, 0},
    {"LoadIgnoredWithLimitZero",
     [](auto&, auto&, double& l) {
         // Full load would block under any limit up to 100; the limit of 0 switches the test off.
         l = 100.0;
         SchedulingSettings::SetAutomaticMaxLoad(0);
     },
     kTriggerAutomatic},
    {"SuspendedWithoutEnd",
     [](auto&, auto&, double&) {
         OptionsSettings::SetSuspend(true);
         OptionsSettings::SetSuspendHours(-1);
     },
     0},
    {"StandbyWithoutResumeBlocks",
     [](auto&, ManualEnvironment& e, double&) {
         // 300000 ms is one short of the guard time. The input is one second old, so the guard
         // alone blocks.
         e.standby.inStandby = true;
         e.standby.standbyTick = e.tick - 300000;
         e.lastInput = e.tick - 1000;
     },
     0},
    {"NoNetwork",
     [](auto&, ManualEnvironment& e, double&) {
         e.network = NetworkFacts{false, false};
     },
     0},
    {"NoInternetWithoutProxy",
     [](auto&, ManualEnvironment& e, double&) {
         e.network = NetworkFacts{true, false};
     },
     0},
    {"NoInternetBehindAProxyGoesOn",
     [](auto&, ManualEnvironment& e, double&) {
         // The same facts as in the case before; the proxy type alone turns the refusal into a
         // start.
         e.network = NetworkFacts{true, false};
         OptionsSettings::SetProxyType(1);
     },
     kTriggerAutomatic},
    {"NetworkIgnored",
     [](auto&, ManualEnvironment& e, double&) {
         e.network = NetworkFacts{false, false};
         OptionsSettings::Section()->SetBool("ignorenla", true);
     },
     kTriggerAutomatic},
    {"OnBatteryWhenNotAllowed",
     [](auto&, ManualEnvironment& e, double&) {
         e.ac = false;
         OptionsSettings::Section()->SetBool("backuponbattery", false);
     },
     0},
    {"OnBatteryAllowed", [](auto&, ManualEnvironment& e, double&) { e.ac = false; },
     kTriggerAutomatic},
    {"InterruptedBackupRetried",
     [](auto&, ManualEnvironment& e, double&) {
         // With the last backup set to now, the automatic path is not due and the start can come
         // only from the retry.
         StateSettings::SetInterruptedSize(1000);
         SchedulingSettings::SetLastUnscheduledBackup(e.now);  // not due otherwise
     },
     kTriggerAutomatic},
    {"InterruptedRetriesUsedUp",
     [](auto&, ManualEnvironment& e, double&) {
         // The case relies on a configured retry count of no more than 3.
         StateSettings::SetInterruptedSize(1000);
         StateSettings::SetInterruptedRetries(3);
         SchedulingSettings::SetLastUnscheduledBackup(e.now);
     },
     0},
};

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Table, SchedulerCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SchedulerTest, AnAutomaticStartRecordsItsTimeAndASkippedOneWaitsAFullInterval) {
    decisions.Cycle();
    EXPECT_EQ(env.started, kTriggerAutomatic);
    EXPECT_EQ(SchedulingSettings::GetLastUnscheduledBackup().GetTicks(), env.now.GetTicks());

    // Without a network the attempt still counts: the next one waits the whole interval.
    env.started = 0;
    // Makes the next backup due again, so that the missing network is the sole reason for the
    // refusal.
    env.now += wxTimeSpan::Hours(3);
    env.network = NetworkFacts{false, false};
    testing_support::WxLogCapture log;
    decisions.Cycle();
    EXPECT_EQ(env.started, 0);
    // The refused attempt has moved the time forward to the new `now`, three hours after the first
    // start.
    EXPECT_EQ(SchedulingSettings::GetLastUnscheduledBackup().GetTicks(), env.now.GetTicks());
    EXPECT_TRUE(Logged(log, "Skipping automatic backup because no network connection detected."));
}

TEST_F(SchedulerTest, StandbyEndsWithTheGuardTimeAndFreshInputThenIdleTimeCounts) {
    env.standby.inStandby = true;
    // 4000 seconds in standby is past the guard time, and input 19 seconds ago is within the 20
    // seconds allowed, so standby ends in this cycle.
    env.standby.standbyTick = env.tick - 4000 * 1000;
    env.lastInput = env.tick - 19000;
    decisions.Cycle();
    EXPECT_EQ(env.started, 0);  // the user is at the machine
    EXPECT_FALSE(env.standby.inStandby.load());
    // Idle time becomes 19 + 1860 = 1879 seconds, just over the 1800 required. The wall clock
    // stands still, but three hours since the last backup were already enough.
    env.tick += 31 * 60 * 1000;
    decisions.Cycle();
    EXPECT_EQ(env.started, kTriggerAutomatic);
}

TEST_F(SchedulerTest, AScheduledBackupStartsAtItsMinuteOnce) {
    // Scheduled starts are considered only with the automatic mode off.
    SchedulingSettings::SetAutomatic(false);
    wxDateTime minute = env.now;
    minute.SetSecond(0);
    const wxDateTime next = SchedulingSettings::GetNextScheduledBackupTime(minute);
    ASSERT_TRUE(next.IsValid());
    // Twelve seconds into the minute, so the start depends on the seconds being cut off.
    env.now = next + wxTimeSpan::Seconds(12);
    int trigger = 0;
    EXPECT_TRUE(decisions.ShouldStartBackup(&trigger));
    EXPECT_EQ(trigger, kTriggerScheduled);
    const int offset = SchedulingSettings::GetScheduledRandomOffset();
    EXPECT_GE(offset, 0);
    EXPECT_LT(offset, 2 * SchedulingSettings::GetScheduledRange());
    // The same minute again: already done.
    trigger = 0;
    // Now 32 seconds into the same minute; the recorded start must stop a second one.
    env.now += wxTimeSpan::Seconds(20);
    EXPECT_FALSE(decisions.ShouldStartBackup(&trigger));
}

// A negative `startedHoursAgo` puts the start in the future, and a null `log` leaves the messages
// unchecked.
struct SuspendCase {
    const char* name;
    int hours;
    int startedHoursAgo;
    bool stillSuspended;
    const char* log;
};

void PrintTo(const SuspendCase& c, std::ostream* out) {
    *out << c.name;
}

class SuspendCases : public SchedulerTest, public ::testing::WithParamInterface<SuspendCase> {};

TEST_P(SuspendCases, EndsExpiredOrInvalidSuspensions) {
    const SuspendCase& c = GetParam();
    OptionsSettings::SetSuspend(true);
    OptionsSettings::SetSuspendHours(c.hours);
    StateSettings::SetSuspendedDate(env.now - wxTimeSpan::Hours(c.startedHoursAgo));
    testing_support::WxLogCapture log;
    decisions.CheckSuspendDelay();
    EXPECT_EQ(OptionsSettings::GetSuspend(), c.stillSuspended);
    if (c.log) {
        EXPECT_TRUE(Logged(log, c.log));
    }
}

// The limits in hours: 6 begun 2 ago has 4 left, 6 begun 7 ago is over by 1, 1009 is one above the
// maximum of 1008, and a start 3 ahead exceeds the tolerance of 2.
const SuspendCase kSuspendCases[] = {
    {"Running", 6, 2, true, nullptr},
    {"Elapsed", 6, 7, false, "Suspend delay elapsed. Turning suspend off"},
    {"TooLong", 1009, 0, false, "Suspend delay is too far in the future. Turning suspend off"},
    {"StartsInTheFuture", 6, -3, false,
     "Suspend delay is too far in the future. Turning suspend off"},
    {"NoEnd", -1, 5000, true, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Table, SuspendCases, ::testing::ValuesIn(kSuspendCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The value -1 returns before any end is computed, so the suspension must survive with the forced
// mark set as well.
TEST_F(SchedulerTest, AForcedOpenEndedSuspensionStays) {
    OptionsSettings::SetSuspend(true);
    OptionsSettings::SetSuspendHours(-1);
    OptionsSettings::Section()->SetForced("suspend", true);
    decisions.CheckSuspendDelay();
    EXPECT_TRUE(OptionsSettings::GetSuspend());
}

TEST_F(SchedulerTest, KeepAliveAfterAWeekWithoutBackupThenWeeklyOrInTwoHours) {
    // Eight whole days is above the six that still count as recent.
    StateSettings::SetLastSuccessfulBackupTime(env.now - wxTimeSpan::Days(8));
    EXPECT_TRUE(decisions.SendKeepAliveReport());
    EXPECT_EQ(StateSettings::GetNextPingLogtransferTime().GetTicks(),
              (env.now + wxTimeSpan::Hours(168)).GetTicks());
    // Not again before that time.
    env.now += wxTimeSpan::Hours(1);
    // One hour later the stored time is still 167 hours away, so the environment is not even
    // asked.
    EXPECT_FALSE(decisions.SendKeepAliveReport());
    EXPECT_EQ(env.keepAlives, 1);
    // A failed report comes back in two hours.
    env.now += wxTimeSpan::Hours(168);
    // The clock is now 169 hours past the first report, beyond the stored 168, so a new report is
    // tried and fails.
    env.keepAliveAnswered = false;
    EXPECT_FALSE(decisions.SendKeepAliveReport());
    EXPECT_EQ(StateSettings::GetNextPingLogtransferTime().GetTicks(),
              (env.now + wxTimeSpan::Hours(2)).GetTicks());
    // A recent backup needs no report.
    StateSettings::SetLastSuccessfulBackupTime(env.now - wxTimeSpan::Days(6));
    // Three hours pass the two-hour retry time, so only the recent backup can hold the report
    // back: 6 days and 3 hours count as 6.
    env.now += wxTimeSpan::Hours(3);
    EXPECT_FALSE(decisions.SendKeepAliveReport());
    // Counts attempts, the failed one included; the two refused calls added none.
    EXPECT_EQ(env.keepAlives, 2);
}

TEST(LoadCalculator, ReportsFullLoadUntilAMinuteOfSamples) {
    wxInitializer toolkit;
    LoadCalculator calculator;
    calculator.Delete();  // the samples below are the test's own
    // Adds 59 samples, one fewer than needed, and each must leave the reported load at 100.
    for (std::size_t i = 0; i + 1 < LoadCalculator::kSamples; ++i) {
        calculator.AddSample(10.0);
        EXPECT_EQ(calculator.LoadAverage(), 100.0);
    }
    calculator.AddSample(40.0);
    // The sixtieth sample completes the window: 630 / 60 = 10.5.
    EXPECT_DOUBLE_EQ(calculator.LoadAverage(), (59 * 10.0 + 40.0) / 60);
    calculator.AddSample(70.0);  // the oldest 10 drops out
    // The window stays at 60 samples: 690 / 60 = 11.5.
    EXPECT_DOUBLE_EQ(calculator.LoadAverage(), (58 * 10.0 + 40.0 + 70.0) / 60);
}

}  // namespace
}  // namespace brelloc::app
