/*
 * Converts between local calendar times and UTC seconds by two separate routes: the C library with
 * the system's zone, or day-count arithmetic with yearly rules the caller gives. The day and month
 * queries use the first route to find the local midnights that bound a date or month, the later
 * one excluded, and bisect the caller's times, which must therefore be in ascending order.
 */
#include "shell/local_time.h"

#include <algorithm>
#include <ctime>

namespace Shell {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (any month number, carried into years).
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
    // Division truncates toward zero, so months below 1 need the extra step: 13 becomes January of
    // the next year at once, while 0 stays 0 and is then moved to December of the year before.
    year += (month - 1) / 12;
    month = (month - 1) % 12 + 1;
    if (month <= 0) {
        month += 12;
        --year;
    }
    // Years are counted from March so that a leap day comes last. 1970-01-01 thus falls in 1969:
    // era 4, year 369 of it, day 306, which add up to 719468 and give day 0.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yoe = year - era * 400;
    const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int daysInMonth(int year, int month) {
    return static_cast<int>(daysFromCivil(year, month + 1, 1) - daysFromCivil(year, month, 1));
}

bool validDate(const LocalCalendarTime& t) {
    return t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= daysInMonth(t.year, t.month) &&
           t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 &&
           t.second < 60;
}

std::int64_t secondsAsUtc(const LocalCalendarTime& t) {
    return daysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

}  // namespace

std::int64_t LocalTimeToUnixTime(const LocalCalendarTime& local) {
    std::tm fields{};
    fields.tm_year = local.year - 1900;
    fields.tm_mon = local.month - 1;
    fields.tm_mday = local.day;
    fields.tm_hour = local.hour;
    fields.tm_min = local.minute;
    fields.tm_sec = local.second;
    fields.tm_isdst = -1;  // the zone's rules decide
    return static_cast<std::int64_t>(std::mktime(&fields));
}

LocalCalendarTime LocalTimeOf(std::int64_t unixTime) {
    const std::time_t when = static_cast<std::time_t>(unixTime);
    std::tm fields{};
    localtime_r(&when, &fields);
    return {fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday,
            fields.tm_hour,        fields.tm_min,     fields.tm_sec};
}

int TransitionDayForYear(const ZoneTransition& transition, int year) {
    // 1970-01-01 was a Thursday (4).
    const std::int64_t first = daysFromCivil(year, transition.month, 1);
    const int firstWeekday = static_cast<int>(((first % 7) + 7 + 4) % 7);
    // For the last Sunday of October 2024, the 1st is a Tuesday (2), so the first Sunday is the
    // 6th; four weeks on is 34, past 31, and the loop below takes it back to 27.
    int day = 1 + (transition.weekday - firstWeekday + 7) % 7;
    day += 7 * (std::clamp(transition.occurrence, 1, 5) - 1);
    const int last = daysInMonth(year, transition.month);
    while (day > last) {
        day -= 7;
    }
    return day;
}

std::optional<std::int64_t> LocalTimeToUtcByRules(const LocalCalendarTime& local,
                                                  const ZoneRules& rules) {
    if (!validDate(local)) {
        return std::nullopt;
    }
    const std::int64_t seconds = secondsAsUtc(local);
    // A bias of 300 turns 12:00 into 17:00; a daylight bias of -60 would make that 16:00.
    std::int64_t utc = seconds + std::int64_t{rules.bias} * 60;
    if (rules.daylightDate.month != 0) {
        auto at = [&](const ZoneTransition& t) {
            return secondsAsUtc(
                {local.year, t.month, TransitionDayForYear(t, local.year), t.hour, t.minute, 0});
        };
        const std::int64_t daylight = at(rules.daylightDate);
        const std::int64_t standard = at(rules.standardDate);
        // All three values are local clock readings. When daylight time runs from October to April
        // it wraps around the new year, so January, outside April to October, counts as daylight.
        const bool inDaylight = daylight < standard ? seconds >= daylight && seconds < standard
                                                    : !(seconds >= standard && seconds < daylight);
        if (inDaylight) {
            utc += std::int64_t{rules.daylightBias} * 60;
        }
    }
    return utc;
}

std::int64_t LocalDayStart(int year, int month, int day) {
    return LocalTimeToUnixTime({year, month, day, 0, 0, 0});
}

std::int64_t NextLocalDayStart(int year, int month, int day) {
    // mktime carries a day past the month's end into the next month.
    return LocalTimeToUnixTime({year, month, day + 1, 0, 0, 0});
}

std::vector<std::int64_t> TimesOnLocalDay(const std::vector<std::int64_t>& ascending, int year,
                                          int month, int day) {
    const auto begin =
        std::lower_bound(ascending.begin(), ascending.end(), LocalDayStart(year, month, day));
    const auto end = std::lower_bound(begin, ascending.end(), NextLocalDayStart(year, month, day));
    return {begin, end};
}

std::uint32_t MonthDayStates(const std::vector<std::int64_t>& ascending, int year, int month) {
    const std::int64_t start = LocalDayStart(year, month, 1);
    const std::int64_t next =
        month == 12 ? LocalDayStart(year + 1, 1, 1) : LocalDayStart(year, month + 1, 1);
    std::uint32_t states = 0;
    for (auto it = std::lower_bound(ascending.begin(), ascending.end(), start);
         it != ascending.end() && *it < next; ++it) {
        // The day comes from the zone's conversion, since dividing by 86400 would go wrong after a
        // 23 or 25 hour day. Day 31 sets bit 30, and several times on one day set the same bit.
        states |= 1u << (LocalTimeOf(*it).day - 1);
    }
    return states;
}

}  // namespace Shell
