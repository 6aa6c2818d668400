/*
 * Runs the scheduler's decisions against a real account service, with a clock the tests move by
 * hand. SchedulerDecisions asks ProbingEnvironment, which forwards the connection check and the
 * keep-alive to the account probes on the fixture's I/O manager. The tests then read back the
 * requests the service saw and the times and counters stored in the settings. The last test covers
 * the schedule facts of a history entry without contacting the service.
 */
#include "service/scheduler/account_probes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service/connect/connect_test_fixture.h"
#include "service/db/history.h"
#include "service/dbsettings/database_settings.h"
#include "service/scheduler/scheduler.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"
#include "service/settings/schedulingsettings.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"
#include "testing/support/testing.h"
#include "veltan/iomanager_iocp.h"

namespace brelloc::app {
namespace {

// The scheduler's decisions with a manual clock, asking the real account service on the
// test's own I/O manager.
class ProbingEnvironment : public SchedulerEnvironment {
public:
    // Time stands still until a test changes `now`, so the hours to the next report can be
    // compared exactly.
    wxDateTime Now() override { return now; }
    std::uint64_t Tick() override { return 0; }
    std::uint64_t LastInputTick() override { return 0; }
    const StandbyState& Standby() override { return standby; }
    // No network facts are supplied, so the decisions rest on the settings and the probes.
    std::optional<NetworkFacts> Network() override { return std::nullopt; }
    std::optional<bool> OnAcPower() override { return true; }
    bool BackupRunning() override { return false; }
    void StartBackup(int trigger) override { started = trigger; }
    bool CheckConnection(Veltan::IOManager* ioManager) override {
        // The empty function means there is no stop check; RunProbe then installs no abort check.
        return CheckAccountConnection(*ioManager, {});
    }
    bool SendKeepAlive(Veltan::IOManager* ioManager) override {
        return SendKeepAliveRecord(*ioManager, {});
    }
    int CorpAutoConfigure() override { return 120; }

    wxDateTime now = wxDateTime::Now();
    StandbyState standby;
    int started = 0;
};

class AccountProbesTest : public connect_testing::ConnectTest {
protected:
    void SetUp() override {
        ConnectTest::SetUp();
        // Installed before the settings below are written, and removed in TearDown before the
        // fixture's members are destroyed, so no pointer to m_settings is left behind.
        SetDatabaseSettings(&m_settings);
        StateSettings::SetPartnerId(-1);
        StateSettings::SetUsername("ann");
        UserInfoSettings::SetPassword("pw");
        // A refused connection is not worth ten paced attempts here.
        OptionsSettings::Section()->SetString("noninteractiveretryparams", "2:1:1.0");
        SchedulingSettings::SetAutomatic(true);
        SchedulingSettings::SetAutomaticInterval(1440);
        // Eight days since the last success, at an automatic interval of 1440 minutes or one day,
        // is where the "8" skipped backups in the keep-alive request come from.
        StateSettings::SetLastSuccessfulBackupTime(env.now - wxTimeSpan::Days(8));
        decisions.SetIOManager(&m_ioManager);
    }
    void TearDown() override {
        SetDatabaseSettings(nullptr);
        ConnectTest::TearDown();
    }
    // Matches the name and password stored in SetUp. It is a fragment without outer braces, so a
    // case can append further state such as "answers".
    static constexpr const char* kUser = R"("users": [{"user": "ann", "password": "pw"}])";

    // Whole hours from the manual clock to the next report, with a remainder cut off: 7199 seconds
    // would count as 1.
    long long NextPingInHours() const {
        return (StateSettings::GetNextPingLogtransferTime() - env.now).GetSeconds().GetValue() /
               3600;
    }

    ServiceDatabaseSettings m_settings;
    Veltan::IOManager m_ioManager{1, false};
    ProbingEnvironment env;
    // Declared after `env`, which it refers to, and after the I/O manager, so it is destroyed
    // before both.
    SchedulerDecisions decisions{env, [] { return 0.0; }};
};

TEST_F(AccountProbesTest, TheKeepAliveRecordReachesTheServiceAndTheNextOneIsDueInAWeek) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    start(kUser);
    EXPECT_TRUE(decisions.SendKeepAliveReport());
    // 168 hours are seven days.
    EXPECT_EQ(NextPingInHours(), 168);
    int sent = 0;
    for (const auto& request : requests()) {
        if (field(request, "path") != "/client/log_transfer")
            continue;
        ++sent;
        Veltan::URI::QueryString query(field(request, "query"));
        // 13 is kKeepAliveRecordType, the type that SendKeepAliveRecord puts into the entry.
        EXPECT_EQ(query.find("type")->second, "13");
        EXPECT_EQ(query.find("machineid")->second, RootSettings::GetMachineId().utf8_string());
        EXPECT_EQ(query.find("schedule_type")->second, "3");
        EXPECT_EQ(query.find("skipped_backup")->second, "8");
        // The parameter must be absent altogether, not merely zero.
        EXPECT_EQ(query.count("files"), 0u);
    }
    EXPECT_EQ(sent, 1);
    // Not again within the week.
    env.now += wxTimeSpan::Hours(167);
    EXPECT_FALSE(decisions.SendKeepAliveReport());
    // An unchanged total shows that the second call was turned down before it contacted the
    // service.
    EXPECT_EQ(service->requests().size(), static_cast<std::size_t>(sent));
}

TEST_F(AccountProbesTest, AKeepAliveNobodyTakesComesBackInTwoHours) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    // Covers three ways to fail: the service rejects the record, it does not know the user, or
    // nothing listens at the address. All of them must lead to the same two-hour delay.
    struct Case {
        const char* name;
        std::string state;
        bool down;
    };
    const Case cases[] = {
        {"refused",
         std::string(kUser) + R"(, "answers": {"/client/log_transfer": {"status": 500}})", false},
        {"not signed in", "", false},
        {"down", kUser, true},
    };
    for (const Case& c : cases) {
        ShutdownSsl();
        start(c.state);
        testing_support::ClosedLoopbackPort closed;
        if (c.down) {
            OptionsSettings::Section()->SetString(
                "bhost", wxString::Format("https://127.0.0.1:%d", closed.port()));
        }
        // Makes the report due again. Without this, the two-hour delay set by the previous case
        // would stop the next one before it probed anything.
        StateSettings::SetNextPingLogtransferTime(env.now - wxTimeSpan::Minutes(1));
        EXPECT_FALSE(decisions.SendKeepAliveReport()) << c.name;
        EXPECT_EQ(NextPingInHours(), 2) << c.name;
    }
}

TEST_F(AccountProbesTest, TheConnectionCheckLetsAnInterruptedBackupBeRetried) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    start(kUser);
    StateSettings::SetConfigured(true);
    // A non-zero interrupted size is what marks a backup as waiting to be retried.
    StateSettings::SetInterruptedSize(100);
    int trigger = 0;
    decisions.ShouldStartBackup(&trigger);  // the first cycle never starts
    EXPECT_TRUE(decisions.ShouldStartBackup(&trigger));
    EXPECT_EQ(trigger, kTriggerAutomatic);
    // The counter goes up when a retry is granted; the refused attempt at the end must leave it at
    // 1.
    EXPECT_EQ(StateSettings::GetInterruptedRetries(), 1);
    // Nothing is asked of the service: a connection is enough.
    EXPECT_TRUE(service->requests().empty());

    testing_support::ClosedLoopbackPort closed;
    OptionsSettings::Section()->SetString("bhost",
                                          wxString::Format("https://127.0.0.1:%d", closed.port()));
    SchedulingSettings::SetLastUnscheduledBackup(env.now);
    trigger = 0;
    EXPECT_FALSE(decisions.ShouldStartBackup(&trigger));
    EXPECT_EQ(StateSettings::GetInterruptedRetries(), 1);
}

// The schedule facts a history entry carries.
TEST_F(AccountProbesTest, ScheduleInfoFollowsTheScheduleSettings) {
    // A fixed moment keeps the expected counts independent of the day the test runs.
    const wxDateTime now(15, wxDateTime::Mar, 2026, 12, 0, 0);
    struct Case {
        const char* name;
        bool automatic;
        bool fallback;
        bool suspend;
        wxTimeSpan sinceSuccess;
        int type;
        int skipped;
    };
    // Skipped backups are whole days since the last success: 50 hours give 2, 84 hours give 3 and
    // 23 hours give 0. The schedule type is 3 when automatic, 14 when scheduled with fallback and
    // 2 when scheduled without it.
    const Case cases[] = {
        {"automatic", true, false, false, wxTimeSpan::Hours(50), 3, 2},
        {"scheduled with fallback", false, true, false, wxTimeSpan::Hours(84), 14, 3},
        {"scheduled", false, false, true, wxTimeSpan::Hours(23), 2, 0},
    };
    for (const Case& c : cases) {
        SchedulingSettings::SetAutomatic(c.automatic);
        SchedulingSettings::SetScheduledInterval(1);
        OptionsSettings::Section()->SetBool("schedule_fallback", c.fallback);
        OptionsSettings::SetSuspend(c.suspend);
        StateSettings::SetLastSuccessfulBackupTime(now - c.sinceSuccess);
        const HistoryScheduleInfo info = HistoryScheduleInfoAt(now);
        EXPECT_EQ(info.scheduleType, c.type) << c.name;
        EXPECT_EQ(info.skippedBackup, c.skipped) << c.name;
        if (c.suspend) {
            // A suspended schedule has no next backup, which is reported as -1.
            EXPECT_EQ(info.nextBackup, -1) << c.name;
        } else {
            EXPECT_GE(info.nextBackup, 0) << c.name;
        }
        EXPECT_EQ(info.stateSuspendedDate, StateSettings::GetSuspendedDate().GetTicks()) << c.name;
    }
    // The entry takes them from the installed settings.
    HistoryEntry entry;
    // The last case's settings are still in force, scheduled without fallback and suspended, hence
    // type 2 and -1.
    entry.SetScheduleInfo();
    EXPECT_EQ(entry.scheduleType, 2);
    EXPECT_EQ(entry.nextBackup, -1);
}

}  // namespace
}  // namespace brelloc::app
