#include "shell/local_time.h"
#include "testing/support/time_zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace Shell {
namespace {

using testing_support::ZoneFor;

std::int64_t utc(int year, int month, int day, int hour, int minute = 0, int second = 0) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return static_cast<std::int64_t>(timegm(&fields));
}

const ZoneRules kBerlin{-60, {10, 0, 5, 3, 0}, {3, 0, 5, 2, 0}, -60};
const ZoneRules kSydney{-600, {4, 0, 1, 3, 0}, {10, 0, 1, 2, 0}, -60};

// The system's zone and the rules alone agree on either side of each change, north and south.
TEST(LocalTime, ConversionAcrossDaylightSavingNorthAndSouth) {
    struct Case {
        const char* zone;
        const ZoneRules* rules;
        LocalCalendarTime local;
        std::int64_t expected;
    } cases[] = {
        {"Europe/Berlin", &kBerlin, {2026, 1, 15, 12, 0, 0}, utc(2026, 1, 15, 11)},
        {"Europe/Berlin", &kBerlin, {2026, 7, 1, 12, 0, 0}, utc(2026, 7, 1, 10)},
        {"Europe/Berlin", &kBerlin, {2026, 3, 29, 1, 59, 59}, utc(2026, 3, 29, 0, 59, 59)},
        {"Europe/Berlin", &kBerlin, {2026, 3, 29, 3, 0, 0}, utc(2026, 3, 29, 1)},
        {"Europe/Berlin", &kBerlin, {2026, 10, 25, 1, 0, 0}, utc(2026, 10, 24, 23)},
        {"Europe/Berlin", &kBerlin, {2026, 10, 25, 3, 0, 0}, utc(2026, 10, 25, 2)},
        {"Australia/Sydney", &kSydney, {2026, 1, 15, 12, 0, 0}, utc(2026, 1, 15, 1)},
        {"Australia/Sydney", &kSydney, {2026, 7, 1, 12, 0, 0}, utc(2026, 7, 1, 2)},
        {"Australia/Sydney", &kSydney, {2026, 4, 5, 1, 0, 0}, utc(2026, 4, 4, 14)},
        {"Australia/Sydney", &kSydney, {2026, 4, 5, 3, 0, 0}, utc(2026, 4, 4, 17)},
        {"Australia/Sydney", &kSydney, {2026, 10, 4, 1, 59, 0}, utc(2026, 10, 3, 15, 59)},
        {"Australia/Sydney", &kSydney, {2026, 10, 4, 3, 0, 0}, utc(2026, 10, 3, 16)},
        {"Australia/Sydney", &kSydney, {2026, 12, 31, 23, 0, 0}, utc(2026, 12, 31, 12)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.local.month) + "-" +
                     std::to_string(c.local.day) + " " + std::to_string(c.local.hour));
        ZoneFor zone(c.zone);
        EXPECT_EQ(c.expected, LocalTimeToUnixTime(c.local));
        EXPECT_EQ(c.expected, LocalTimeToUtcByRules(c.local, *c.rules));
        const LocalCalendarTime back = LocalTimeOf(c.expected);
        EXPECT_EQ(c.local.day, back.day);
        EXPECT_EQ(c.local.hour, back.hour);
    }
    // A zone without daylight saving time, and a date that does not exist.
    const ZoneRules tokyo{-540, {}, {}, 0};
    EXPECT_EQ(utc(2026, 7, 1, 3), LocalTimeToUtcByRules({2026, 7, 1, 12, 0, 0}, tokyo));
    EXPECT_FALSE(LocalTimeToUtcByRules({2026, 2, 29, 0, 0, 0}, tokyo));
    EXPECT_FALSE(LocalTimeToUtcByRules({2026, 13, 1, 0, 0, 0}, tokyo));
}

TEST(LocalTime, TransitionDaysInMonthForm) {
    struct Case {
        ZoneTransition transition;
        int year;
        int day;
    } cases[] = {
        {{3, 0, 5, 2, 0}, 2026, 29},   // last Sunday of March
        {{10, 0, 5, 3, 0}, 2026, 25},  // last Sunday of October
        {{4, 0, 1, 3, 0}, 2026, 5},    // first Sunday of April
        {{3, 0, 2, 2, 0}, 2026, 8},    // second Sunday of March
        {{11, 0, 1, 2, 0}, 2026, 1},   // a month that begins on the weekday
        {{2, 0, 5, 2, 0}, 2026, 22},   // last Sunday of a 28-day February
        {{2, 0, 5, 2, 0}, 2032, 29},   // ...and of a leap one
        {{8, 6, 5, 0, 0}, 2026, 29},   // last Saturday
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.day, TransitionDayForYear(c.transition, c.year))
            << c.transition.month << "/" << c.transition.weekday << "/" << c.year;
    }
}

// A day is its local date, 23 or 25 hours across a change: a fixed 86,400 s would put a backup
// of the late evening on the next day, or one after midnight on the day before.
TEST(LocalTime, DaysAndMonthStatesByLocalMidnight) {
    struct Case {
        const char* zone;
        int year, month, day;
        std::int64_t length;
    } days[] = {
        {"Europe/Berlin", 2026, 3, 29, 23 * 3600},    {"Europe/Berlin", 2026, 10, 25, 25 * 3600},
        {"Europe/Berlin", 2026, 12, 31, 24 * 3600},   {"Australia/Sydney", 2026, 4, 5, 25 * 3600},
        {"Australia/Sydney", 2026, 10, 4, 23 * 3600},
    };
    for (const Case& c : days) {
        ZoneFor zone(c.zone);
        EXPECT_EQ(c.length,
                  NextLocalDayStart(c.year, c.month, c.day) - LocalDayStart(c.year, c.month, c.day))
            << c.zone << " " << c.month << "-" << c.day;
    }

    ZoneFor berlin("Europe/Berlin");
    const std::vector<std::int64_t> autumn = {LocalTimeToUnixTime({2026, 10, 25, 0, 10, 0}),
                                              LocalTimeToUnixTime({2026, 10, 25, 23, 30, 0}),
                                              LocalTimeToUnixTime({2026, 10, 26, 0, 30, 0}),
                                              LocalTimeToUnixTime({2026, 10, 31, 23, 30, 0}),
                                              LocalTimeToUnixTime({2026, 11, 1, 0, 30, 0})};
    EXPECT_EQ((std::vector<std::int64_t>{autumn[0], autumn[1]}),
              TimesOnLocalDay(autumn, 2026, 10, 25));
    EXPECT_EQ((std::vector<std::int64_t>{autumn[2]}), TimesOnLocalDay(autumn, 2026, 10, 26));
    EXPECT_TRUE(TimesOnLocalDay(autumn, 2026, 10, 24).empty());
    EXPECT_EQ((1u << 24) | (1u << 25) | (1u << 30), MonthDayStates(autumn, 2026, 10));
    EXPECT_EQ(1u, MonthDayStates(autumn, 2026, 11));
    const std::vector<std::int64_t> spring = {LocalTimeToUnixTime({2026, 3, 30, 0, 30, 0})};
    EXPECT_TRUE(TimesOnLocalDay(spring, 2026, 3, 29).empty());
    EXPECT_EQ(1u << 29, MonthDayStates(spring, 2026, 3));
    // December's next month is January of the next year.
    const std::vector<std::int64_t> newYear = {LocalTimeToUnixTime({2026, 12, 31, 23, 59, 0}),
                                               LocalTimeToUnixTime({2027, 1, 1, 0, 0, 0})};
    EXPECT_EQ(1u << 30, MonthDayStates(newYear, 2026, 12));
}

}  // namespace
}  // namespace Shell
