/*
 * Breaks a time into local calendar fields, changes some of them and lets mktime put the result
 * back together, normalising fields that run out of range.
 */
#include "service/settings/localcalendar.h"

namespace LocalCalendar {
namespace {

std::tm local(std::time_t t) {
    std::tm parts{};
    localtime_r(&t, &parts);
    return parts;
}

std::time_t make(std::tm parts) {
    parts.tm_isdst = -1;
    return std::mktime(&parts);
}

}  // namespace

std::time_t AddDays(std::time_t t, int days) {
    std::tm parts = local(t);
    // May leave the month: 31 January plus 1 becomes day 32, which mktime turns into 1 February;
    // negative days work the same way.
    parts.tm_mday += days;
    return make(parts);
}

std::time_t AtTimeOfDay(std::time_t t, int hour, int minute, int second) {
    std::tm parts = local(t);
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    return make(parts);
}

int WeekDay(std::time_t t) {
    return local(t).tm_wday;
}

int SecondsSinceMidnight(std::time_t t) {
    std::tm parts = local(t);
    return parts.tm_hour * 3600 + parts.tm_min * 60 + parts.tm_sec;
}

}  // namespace LocalCalendar
