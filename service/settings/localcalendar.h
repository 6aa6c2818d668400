// Calendar steps in the machine's local time zone (mktime with the daylight-saving flag left to
// the library), so that a wall-clock time of day stays put across daylight-saving changes in
// either hemisphere. A wall-clock time that does not exist (skipped by a change) moves forward
// as mktime moves it. Any thread; nothing throws.
#pragma once

#include <ctime>

namespace LocalCalendar {

// `t` moved by whole calendar days, keeping its local time of day.
std::time_t AddDays(std::time_t t, int days);
// `t`'s local date at the given time of day.
std::time_t AtTimeOfDay(std::time_t t, int hour, int minute, int second);
// 0 Sunday to 6 Saturday.
int WeekDay(std::time_t t);
int SecondsSinceMidnight(std::time_t t);

}  // namespace LocalCalendar
