/*
 * Checks the derivations behind the status program's settings: window sizes, activation retry
 * delays, the next backup at a fixed time and the restore route. The tests build their inputs
 * themselves, so no settings section has to exist. Four of the five tests walk a table of cases
 * and name the failing row, so that one bad row does not hide the next. The two schedule tests
 * share a fixture that switches the process's time zone, and their local times have to be built
 * after that switch.
 */
#include "stat/settings/stat_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace brelloc::stat {
namespace {

TEST(StatSettings, WindowSizesReadAsStored) {
    // The odd rows fix the parser's limits: "800," fails because nothing follows its comma, and
    // "-5,7" shows that a negative number is read as it stands.
    const struct {
        const char* text;
        WindowSize size;
    } cases[] = {
        {"800,600", {800, 600}}, {"800", {800, 800}}, {"abc,600", {-1, -1}}, {"", {-1, -1}},
        {"800,", {-1, -1}},      {"1,2,3", {1, 3}},   {"-5,7", {-5, 7}},     {"800x600", {-1, -1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseWindowSize(c.text), c.size) << c.text;
    }
    EXPECT_EQ(FormatWindowSize({640, 480}), "640,480");
    // WindowSize takes parentheses here because the preprocessor would split a braced pair at its
    // comma into two macro arguments.
    EXPECT_EQ(ParseWindowSize(FormatWindowSize({-1, -1})), WindowSize(-1, -1));
}

TEST(StatSettings, ActivationRetryDelays) {
    // The waits are 5, 15 and 30 minutes, then a day (86400000 ms) up to attempt 6. With an empty
    // subdomain attempts 1 and 3 already wait the day and move the count to 3, while attempt 4
    // leaves the count alone.
    const struct {
        int attempt;
        bool subdomainEmpty;
        int delayMs;
        std::optional<std::int32_t> countFrom;
    } cases[] = {
        {1, false, 300000, std::nullopt},
        {2, false, 900000, std::nullopt},
        {3, false, 1800000, std::nullopt},
        {4, false, 86400000, std::nullopt},
        {6, false, 86400000, std::nullopt},
        {7, false, 0, std::nullopt},
        {1, true, 86400000, 3},
        {3, true, 86400000, 3},
        {4, true, 86400000, std::nullopt},
    };
    for (const auto& c : cases) {
        const ActivationRetry retry = ActivationRetryDelay(c.attempt, c.subdomainEmpty);
        EXPECT_EQ(retry.delayMs, c.delayMs) << c.attempt << " " << c.subdomainEmpty;
        EXPECT_EQ(retry.countFrom, c.countFrom) << c.attempt << " " << c.subdomainEmpty;
    }
}

// The schedule's local calendar in a time zone of the test's choosing, restored after.
class NextScheduledBackup : public ::testing::Test {
protected:
    // An empty m_saved is taken to mean that TZ was unset before the test, so a test of this
    // fixture has to call Zone.
    void TearDown() override {
        if (m_saved) {
            ::setenv("TZ", m_saved->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    void Zone(const char* zone) {
        // Saved on the first call only: a second Zone in one test would otherwise store the test's
        // own zone as the one to restore.
        if (!m_zoneSet) {
            if (const char* old = std::getenv("TZ")) {
                m_saved = old;
            }
            m_zoneSet = true;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Uses the zone in force at the call. tm counts years from 1900 and months from 0, and a
    // tm_isdst of -1 lets mktime find out whether summer time applies.
    static std::time_t Local(int year, int month, int day, int hour, int minute = 0) {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_isdst = -1;
        return std::mktime(&tm);
    }

private:
    bool m_zoneSet = false;
    std::optional<std::string> m_saved;
};

TEST_F(NextScheduledBackup, StepsToTheNextTimeAfterNow) {
    Zone("UTC");
    // Wednesday 2026-12-16 10:00.
    const std::time_t now = Local(2026, 12, 16, 10);
    FixedSchedule daily;
    daily.hour = 2;
    // A last backup on the 13th leaves 02:00 on the 14th, 15th and 16th passed, hence skipped.
    // This week's Monday, the 14th, is gone, so the 21st is next; its Sunday, the 20th, is still
    // ahead. 11:00 less a range of 30 plus an offset of 10 minutes is 10:40.
    const struct {
        const char* name;
        FixedSchedule schedule;
        std::time_t next;
        bool skipped;
    } cases[] = {
        {"daily, none before: tomorrow", daily, Local(2026, 12, 17, 2), false},
        {"daily, three days ago: passed",
         [&] {
             FixedSchedule s = daily;
             s.lastScheduledBackup = Local(2026, 12, 13, 2);
             return s;
         }(),
         Local(2026, 12, 17, 2), true},
        {"daily, yesterday: due tomorrow",
         [&] {
             FixedSchedule s = daily;
             s.lastScheduledBackup = Local(2026, 12, 16, 2);
             return s;
         }(),
         Local(2026, 12, 17, 2), false},
        {"weekly on Monday from a Wednesday",
         [&] {
             FixedSchedule s = daily;
             s.intervalDays = 7;
             s.weekDay = 1;
             return s;
         }(),
         Local(2026, 12, 21, 2), true},
        {"weekly on Sunday, the week's last day",
         [&] {
             FixedSchedule s = daily;
             s.intervalDays = 14;
             s.weekDay = 0;
             return s;
         }(),
         Local(2026, 12, 20, 2), false},
        {"offset less range, once",
         [&] {
             FixedSchedule s = daily;
             s.hour = 11;
             s.rangeMinutes = 30;
             s.randomOffsetMinutes = 10;
             return s;
         }(),
         Local(2026, 12, 16, 10, 40), false},
        {"every three days from long ago",
         [&] {
             FixedSchedule s = daily;
             s.intervalDays = 3;
             s.lastScheduledBackup = Local(2020, 1, 1, 2);
             return s;
         }(),
         0, true},
        {"a stored negative interval ends",
         [&] {
             FixedSchedule s = daily;
             s.intervalDays = -3;
             s.lastScheduledBackup = Local(2026, 12, 1, 2);
             return s;
         }(),
         Local(2026, 12, 17, 2), true},
    };
    for (const auto& c : cases) {
        const NextBackup next = ComputeNextScheduledBackup(c.schedule, now);
        // A next of 0 marks the row that gives no exact date: steps of three days have to land
        // less than three days after now.
        if (c.next != 0) {
            EXPECT_EQ(next.time, c.next) << c.name;
        } else {
            EXPECT_GE(next.time, now) << c.name;
            EXPECT_LT(next.time, now + 3 * 86400) << c.name;
        }
        EXPECT_EQ(next.skipped, c.skipped) << c.name;
    }
}

TEST_F(NextScheduledBackup, KeepsTheTimeOfDayAcrossDaylightSaving) {
    Zone("Europe/Berlin");
    // Saturday 2026-03-28 12:00; summer time starts on the Sunday at 02:00.
    FixedSchedule daily;
    daily.hour = 3;
    daily.lastScheduledBackup = Local(2026, 3, 28, 3);
    // The two 03:00s are 23 hours apart, so adding 86400 seconds would give 04:00 on the Sunday.
    const NextBackup next = ComputeNextScheduledBackup(daily, Local(2026, 3, 28, 12));
    EXPECT_EQ(next.time, Local(2026, 3, 29, 3));
    EXPECT_FALSE(next.skipped);
}

TEST(StatSettings, TheRestoreLinksRoute) {
    using R = RestoreRoute;
    struct Case {
        bool confRestores, versions, webRestores, signIn, connected;
        RestoreRoute route;
    } cases[] = {
        // The configuration program's tab whenever it takes restores, connected or not.
        {true, true, false, true, false, R::ConfigurationProgram},
        {true, false, true, false, true, R::ConfigurationProgram},
        // Else the versions view where the brand has one, whatever the web restores say.
        {false, true, false, false, true, R::VersionsView},
        {false, true, true, true, true, R::VersionsView},
        // Web restores off: nothing opens.
        {false, false, false, true, true, R::None},
        // Signed in only where sign-in addresses are used and the service can hand one out.
        {false, false, true, true, true, R::SignedInMachinePage},
        {false, false, true, true, false, R::WebRestoreAddress},
        {false, false, true, false, true, R::WebRestoreAddress},
    };
    for (const Case& c : cases) {
        // Filled by hand and not by Read, so stored options play no part.
        RestoreLinkSettings settings;
        settings.confRestores = c.confRestores;
        settings.versionsView = c.versions;
        settings.webRestores = c.webRestores;
        settings.signInAddresses = c.signIn;
        EXPECT_EQ(c.route, DecideRestoreLink(settings, c.connected))
            << c.confRestores << c.versions << c.webRestores << c.signIn << c.connected;
    }
}

}  // namespace
}  // namespace brelloc::stat
