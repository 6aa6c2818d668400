// Local calendar times and the seconds since 1970 UTC that backup times are kept in, for the
// namespace's point-in-time choice: the system's zone (the TZ rules the C library reads) does
// the conversion; a zone's yearly rules in day-in-month form convert without it.
//
// Days are local dates: a day runs from its local midnight to the next one, 23 or 25 hours
// across a daylight-saving change, never a fixed 86,400 s.
//
// Thread safety: any thread; the system's zone is read as the C library has it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace Shell {

struct LocalCalendarTime {
    int year = 1970;
    int month = 1;  // 1 to 12
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// A local time in the current zone as seconds since 1970 UTC; a time that the zone skips (the
// hour a clock jumps over) counts as the moment after the jump.
std::int64_t LocalTimeToUnixTime(const LocalCalendarTime& local);
// The local calendar time of `unixTime` in the current zone.
LocalCalendarTime LocalTimeOf(std::int64_t unixTime);

// A zone's change of clocks in day-in-month form: in `month` (0: the zone has no daylight
// saving time), the `occurrence`-th (1 to 4; 5 the last) `weekday` (0 Sunday) at `hour`:`minute`.
struct ZoneTransition {
    int month = 0;
    int weekday = 0;
    int occurrence = 0;
    int hour = 0;
    int minute = 0;
};
struct ZoneRules {
    int bias = 0;  // minutes: UTC = local + bias
    ZoneTransition standardDate;
    ZoneTransition daylightDate;
    int daylightBias = 0;  // minutes added while daylight saving time runs
};

// The day of the month the transition falls on in `year`.
int TransitionDayForYear(const ZoneTransition& transition, int year);
// A local time converted with `rules` alone: daylight saving time runs from the daylight
// transition (inclusive) to the standard one (exclusive), or, south of the equator, the rest of
// the year outside that range. Nothing for a date that does not exist.
std::optional<std::int64_t> LocalTimeToUtcByRules(const LocalCalendarTime& local,
                                                  const ZoneRules& rules);

// The local midnight of a date, and of the date after it.
std::int64_t LocalDayStart(int year, int month, int day);
std::int64_t NextLocalDayStart(int year, int month, int day);
// The times of `ascending` that fall on the local date, in order.
std::vector<std::int64_t> TimesOnLocalDay(const std::vector<std::int64_t>& ascending, int year,
                                          int month, int day);
// The local days of a month that hold a time of `ascending`: bit d - 1 for day d.
std::uint32_t MonthDayStates(const std::vector<std::int64_t>& ascending, int year, int month);

}  // namespace Shell
