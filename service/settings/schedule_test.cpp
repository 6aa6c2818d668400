// The next scheduled backup and the throttle schedule in local time, across the 2026
// daylight-saving changes of both hemispheres.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "service/settings/localcalendar.h"
#include "service/settings/settings_testing.h"
#include "testing/support/wx_log_capture.h"

namespace {

// Puts the process in one time zone for the length of a scope. TZ is process-wide, and tzset makes
// the C library take up each change. The old value is copied because setenv may invalidate the
// pointer getenv returned, and m_had tells an unset TZ from an empty one, so that the destructor
// restores the right state.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        if (old)
            m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneScope() {
        if (m_had)
            ::setenv("TZ", m_old.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

// Reads a wall-clock text in the zone now in force, so a ZoneScope must be set up before the call.
std::time_t local(const char* text) {
    std::tm parts{};
    EXPECT_EQ(6, std::sscanf(text, "%d-%d-%d %d:%d:%d", &parts.tm_year, &parts.tm_mon,
                             &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec));
    // A tm counts years from 1900 and months from 0: 2026-03 becomes 126 and 2.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    // -1 lets mktime work out whether summer time applies on that date; the 0 left by the
    // initialiser would shift summer times by an hour.
    parts.tm_isdst = -1;
    return std::mktime(&parts);
}

// The inverse of local(), in the same zone. Comparing texts rather than ticks makes a failure show
// the wall-clock time that was off.
std::string format(std::time_t t) {
    std::tm parts{};
    localtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

class ScheduleTest : public SettingsTestRoot {
protected:
    // Writes the values straight into the key, since a setter such as SetScheduledDay also clears
    // the last backup. A failed ASSERT here returns only from this helper, not from the calling
    // test.
    void configure(const char* timeOfDay, std::int64_t days, int weekDay) {
        wxRegKey key(GetMachineRootKeyPath() + "\\scheduling");
        ASSERT_TRUE(key.Create());
        ASSERT_TRUE(key.SetValue("scheduled_time", timeOfDay));
        ASSERT_TRUE(key.SetValue("scheduled_interval", wxString::Format("%lld", (long long)days)));
        ASSERT_TRUE(key.SetValue("scheduled_day", static_cast<long>(weekDay)));
        ASSERT_TRUE(key.SetValue("scheduled_range", 15L));
        ASSERT_TRUE(key.SetValue("scheduled_randomOffset", 15L));
    }
};

// Each case steps from the last backup by whole calendar days until it is past now. Every 3 days
// from 20 March gives 23, 26 and 29 March, all before 30 March 09:00, so 1 April is expected.
TEST_F(ScheduleTest, NextBackupKeepsItsWallClockTimeAcrossDaylightSaving) {
    struct Case {
        const char* zone;
        const char* last;  // "" = never
        std::int64_t days;
        int weekDay;
        const char* now;
        const char* expected;
    } cases[] = {
        // Into summer time (a 23-hour day) and out of it (25 hours), daily.
        {"Europe/Berlin", "2026-03-28 10:00:00", 1, 0, "2026-03-28 12:00:00",
         "2026-03-29 10:00:00"},
        {"Europe/Berlin", "2026-10-24 10:00:00", 1, 0, "2026-10-24 12:00:00",
         "2026-10-25 10:00:00"},
        {"America/New_York", "2026-03-07 10:00:00", 1, 0, "2026-03-07 12:00:00",
         "2026-03-08 10:00:00"},
        {"America/New_York", "2026-10-31 10:00:00", 1, 0, "2026-10-31 12:00:00",
         "2026-11-01 10:00:00"},
        // The southern hemisphere leaves summer time in April and enters it in October.
        {"Australia/Sydney", "2026-04-04 10:00:00", 1, 0, "2026-04-04 12:00:00",
         "2026-04-05 10:00:00"},
        {"Australia/Sydney", "2026-10-03 10:00:00", 1, 0, "2026-10-03 12:00:00",
         "2026-10-04 10:00:00"},
        // Several days and a catch-up over a change; weekly on Monday across one.
        {"Europe/Berlin", "2026-03-20 10:00:00", 3, 0, "2026-03-30 09:00:00",
         "2026-04-01 10:00:00"},
        {"Australia/Sydney", "2026-03-30 10:00:00", 7, 1, "2026-03-31 09:00:00",
         "2026-04-06 10:00:00"},
        // Never run yet: the next time of day from now on.
        {"America/New_York", "", 1, 0, "2026-03-07 10:30:00", "2026-03-08 10:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " from " + c.last + " at " + c.now);
        // Must precede every local() and format() call of the case, which read the zone it sets.
        ZoneScope zone(c.zone);
        configure("10:00:00", c.days, c.weekDay);
        // An empty text is stored as tick 0, which stands for never run.
        ASSERT_TRUE(SchedulingSettings::SetLastScheduledBackup(
            wxDateTime(*c.last ? local(c.last) : std::time_t(0))));
        wxDateTime next = SchedulingSettings::GetNextScheduledBackupTime(wxDateTime(local(c.now)));
        // In Berlin 10:00 on 29 March comes only 23 hours after 10:00 on the 28th; adding 86400
        // seconds would give 11:00.
        EXPECT_EQ(c.expected, format(next.GetTicks()));
    }
}

TEST_F(ScheduleTest, MissedTimesAreMarkedAndOddIntervalsEnd) {
    ZoneScope zone("Europe/Berlin");
    configure("02:00:00", 1, 0);
    ASSERT_TRUE(
        SchedulingSettings::SetLastScheduledBackup(wxDateTime(local("2026-01-01 02:00:00"))));
    wxDateTime next =
        SchedulingSettings::GetNextScheduledBackupTime(wxDateTime(local("2026-01-10 10:30:00")));
    EXPECT_EQ("2026-01-11 02:00:00", format(next.GetTicks()));
    // The daily times of 2 to 10 January at 02:00 have all passed since the last backup, so the
    // schedule is marked as skipped.
    EXPECT_TRUE(SchedulingSettings::GetSkippedSchedule());

    // A negative interval counts as one day instead of stepping backwards for ever.
    configure("02:00:00", -3, 0);
    next = SchedulingSettings::GetNextScheduledBackupTime(wxDateTime(local("2026-01-10 10:30:00")));
    EXPECT_EQ("2026-01-11 02:00:00", format(next.GetTicks()));
    // Interval 0 is weekly: Sunday (0) is the last day of a Monday-based week.
    configure("02:00:00", 0, 0);
    // 7 January 2026 is a Wednesday, and 11 January is the Sunday that ends its week.
    next = SchedulingSettings::GetNextScheduledBackupTime(wxDateTime(local("2026-01-07 10:30:00")));
    EXPECT_EQ("2026-01-11 02:00:00", format(next.GetTicks()));
}

TEST_F(ScheduleTest, SettingTheScheduleRestartsItFromNow) {
    ASSERT_TRUE(
        SchedulingSettings::SetLastScheduledBackup(wxDateTime(local("2026-01-01 02:00:00"))));
    ASSERT_TRUE(SchedulingSettings::SetScheduledDay(2));
    // Tick 0 is the "never run" state, so the next backup is then counted from now rather than
    // from the old date.
    EXPECT_EQ(0, SchedulingSettings::GetLastScheduledBackup().GetTicks());
}

// Lines read start:end:rate:days, with times in seconds since midnight. The text is rewritten in
// place, and the result is true only when it was left as it was. A window from 79200 (22:00) to
// 21600 (06:00) crosses midnight and is split in three; its morning part belongs to the following
// day, so days 62 (Monday to Friday) become 124 (Tuesday to Saturday) there.
TEST(ThrottleValidation, SchedulesAreKeptOrNormalised) {
    struct Case {
        const char* in;
        bool valid;
        const char* out;
    } cases[] = {
        {"28800:61200:128000:62", true, "28800:61200:128000:62"},
        {"79200:21600:64000:127", false,
         "0:21600:64000:127\n21600:79200:-1:127\n79200:86400:64000:127"},
        // Monday to Friday evenings limit Tuesday to Saturday mornings.
        {"79200:21600:64000:62", false,
         "0:21600:64000:124\n21600:79200:-1:62\n79200:86400:64000:62"},
        {"0:86400:100000", false, "0:86400:128000:2047"},
        {"0:90000:-1:2047", false, "0:86400:-1:2047"},
        {"0:21600:64000:124\n21600:79200:-1:62\n79200:86400:64000:62", true,
         "0:21600:64000:124\n21600:79200:-1:62\n79200:86400:64000:62"},
        // Stored by older clients with one mask on all three lines: still valid.
        {"0:21600:64000:62\n21600:79200:-1:62\n79200:86400:64000:62", true,
         "0:21600:64000:62\n21600:79200:-1:62\n79200:86400:64000:62"},
        {"0:3600:-1:2047\n3600:86400:-1:2047", false, "0:86400:-1:2047"},
        {"fast", false, "0:86400:-1:2047"},
        {"", false, "0:86400:-1:2047"},
        {"0:21600:64000:62\n21600:79200:-1:62\n79200:86400:128000:62", false, "0:86400:-1:2047"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, because the call may replace it.
        wxString text = c.in;
        EXPECT_EQ(c.valid, ValidateThrottleSchedule(text)) << c.in;
        EXPECT_EQ(c.out, text.utf8_string()) << c.in;
    }
    struct Rate {
        std::int32_t in, out;
    } rates[] = {{2500001, 3000000}, {2500000, 2000000}, {1500000, 1000000}, {884001, 1000000},
                 {884000, 768000},   {640001, 768000},   {96001, 128000},    {1, 64000},
                 {-7, -1},           {512000, 512000}};
    // Rates snap to the nearest step in place, and a tie goes down: 884000 lies halfway between
    // 768000 and 1000000 and gives 768000, while 884001 gives 1000000. Small positive rates rise
    // to 64000, and -7 becomes -1.
    for (auto r : rates) {
        std::int32_t rate = r.in;
        EXPECT_EQ(r.in == r.out, SnapThrottleRate(rate)) << r.in;
        EXPECT_EQ(r.out, rate) << r.in;
    }
}

class ThrottleTest : public SettingsTestRoot {};

// The days of the line in force; where none is, the last line read's, a line without a mask
// or one unreadable giving every day.
TEST(ThrottleDays, AreTheLineInForcesOrElseTheLastReadsMask) {
    // Bit n of the mask is weekday n, with Sunday as 0: 65 is 1 + 64, Sunday and Saturday, and 62
    // is Monday to Friday. The two whole-day lines below therefore give 65 on day 0 and 62 on day
    // 3, though both cover second 100.
    const struct Case {
        const char* schedule;
        int weekDay;
        std::int32_t seconds;
        std::int32_t days;
    } cases[] = {
        {"0:86400:-1:62", 6, 100, 62},  // Saturday, not among the line's days
        {"0:86400:-1:62", 1, 100, 62},
        {"0:86400:-1", 3, 100, 2047},
        {"0:43200:64000:127\n43200:86400:128000:62", 1, 100, 127},
        {"0:43200:64000:127\n43200:86400:128000:62", 1, 50000, 62},
        {"0:86400:64000:65\n0:86400:128000:62", 0, 100, 65},
        {"0:86400:64000:65\n0:86400:128000:62", 3, 100, 62},
        {"0:3600:64000:5\nnot a line", 0, 7200, 2047},
        {"", 2, 0, 2047},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.days, ThrottleDaysAt(c.schedule, c.weekDay, c.seconds))
            << c.schedule << " day " << c.weekDay << " at " << c.seconds;
    }
}

// The end of a window is a wall-clock time. On 29 March in Berlin 01:30 to 06:00 lasts 3.5 hours,
// and adding the 4.5 hours between the clock readings would end it at 07:00. A line ending at
// 86400 ends at midnight even when the next day goes on at the same rate, and where no line is in
// force the next look is 15 seconds later.
TEST_F(ThrottleTest, WindowsEndAtTheirLocalTimeAcrossDaylightSaving) {
    struct Case {
        const char* zone;
        const char* schedule;
        const char* at;
        std::int32_t rate;
        const char* nextChange;
    } cases[] = {
        // Night window 22:00-6:00 every day, the night the clocks move.
        {"Europe/Berlin", "0:21600:64000:127\n21600:79200:-1:127\n79200:86400:64000:127",
         "2026-03-29 01:30:00", 64000, "2026-03-29 06:00:00"},
        {"Europe/Berlin", "0:21600:64000:127\n21600:79200:-1:127\n79200:86400:64000:127",
         "2026-10-24 23:00:00", 64000, "2026-10-25 00:00:00"},
        {"America/New_York", "0:21600:64000:127\n21600:79200:-1:127\n79200:86400:64000:127",
         "2026-11-01 00:30:00", 64000, "2026-11-01 06:00:00"},
        {"Australia/Sydney", "0:21600:64000:127\n21600:79200:-1:127\n79200:86400:64000:127",
         "2026-10-04 04:00:00", 64000, "2026-10-04 06:00:00"},
        {"Australia/Sydney", "0:86400:128000:2047", "2026-04-04 23:59:00", 128000,
         "2026-04-05 00:00:00"},
        // Friday night limits Saturday morning; Sunday night is free, so Monday morning is.
        {"Europe/Berlin", "0:21600:64000:124\n21600:79200:-1:62\n79200:86400:64000:62",
         "2026-03-28 03:00:00", 64000, "2026-03-28 06:00:00"},
        {"Europe/Berlin", "0:21600:64000:124\n21600:79200:-1:62\n79200:86400:64000:62",
         "2026-03-30 03:00:00", -1, "2026-03-30 03:00:15"},
        // Saturday noon, weekdays only.
        {"Europe/Berlin", "28800:61200:128000:62", "2026-03-28 12:00:00", -1,
         "2026-03-28 12:00:15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.at);
        ZoneScope zone(c.zone);
        wxDateTime time(local(c.at));
        // The time goes in as the moment asked about and comes back as the next change, so the
        // seconds are taken from it before the call alters it.
        std::int32_t rate = LookupThrottleSchedule(
            time, c.schedule, LocalCalendar::SecondsSinceMidnight(time.GetTicks()));
        EXPECT_EQ(c.rate, rate);
        EXPECT_EQ(c.nextChange, format(time.GetTicks()));
    }
}

TEST_F(ThrottleTest, RateInForceCombinesScheduleAutomaticLimitAndCap) {
    ZoneScope zone("Europe/Berlin");
    wxDateTime saturdayNoon(local("2026-03-28 12:00:00"));
    ASSERT_TRUE(OptionsSettings::SetThrottle("28800:61200:128000:62"));
    // Days 62 leave Saturday out, so the schedule sets no limit and the cap alone applies.
    EXPECT_EQ(1048576, GetCurrentThrottleRate(false, saturdayNoon));  // the default cap

    // Set up before the schedule that needs rewriting, so that its warning is captured.
    testing_support::WxLogCapture log;
    ASSERT_TRUE(OptionsSettings::SetThrottle("79200:21600:64000:127"));
    EXPECT_EQ("0:21600:64000:127\n21600:79200:-1:127\n79200:86400:64000:127",
              OptionsSettings::GetThrottle().utf8_string());  // rewritten with a warning
    log.flush();
    ASSERT_FALSE(log.messages().empty());
    EXPECT_EQ(
        "Generic Options throttle schedule 79200:21600:64000:127 is invalid.  Changed to: "
        "0:21600:64000:127\n21600:79200:-1:127\n79200:86400:64000:127",
        log.messages().back().second);

    ASSERT_TRUE(OptionsSettings::SetThrottle("0:86400:512000:2047"));
    ASSERT_TRUE(OptionsSettings::SetPelkFactor(50));
    ASSERT_TRUE(CacheSettings::SetBandwidth(2000000));
    // 50 percent of the bandwidth of 2000000 gives 1000000, for the whole day and every day.
    EXPECT_EQ("0:86400:1000000:2047", GetAutoThrottleSchedule().utf8_string());
    // The lowest limit wins: 512000 from the schedule against 1000000 automatic and the cap of
    // 1048576.
    EXPECT_EQ(512000, GetCurrentThrottleRate(true, saturdayNoon));
    ASSERT_TRUE(OptionsSettings::SetThrottle("0:86400:-1:2047"));
    EXPECT_EQ(1000000, GetCurrentThrottleRate(true, saturdayNoon));
    // With false the automatic limit is left out, so only the cap remains.
    EXPECT_EQ(1048576, GetCurrentThrottleRate(false, saturdayNoon));
    ASSERT_TRUE(OptionsSettings::SetPelkFactor(0));
    // A factor of 0 gives a rate of 0, which is kept apart from -1, the schedule's mark for no
    // limit, and so does not fall back to the cap.
    EXPECT_EQ(0, GetCurrentThrottleRate(true, saturdayNoon));
}

}  // namespace
