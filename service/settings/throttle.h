// The upload rate's weekly schedule: its text form, the validation that rewrites a bad schedule
// into a valid one, and the evaluation of the rate in force and of the time it next changes.
//
// Text: lines "start:end:rate[:days]" separated by "\n"; start and end are seconds since local
// midnight (0..86400, both included); rate is bits per second, -1 no limit, 0 pause; days is a
// mask of week days, bit 0 Sunday to bit 6 Saturday (missing: 2047). A window that runs past
// midnight is kept as three lines whose first (morning) line carries the days shifted by one,
// so that "Friday 22:00 to 6:00" limits Saturday morning; schedules whose three lines share
// one mask are accepted too.
//
// Times are local (the process's zone); calendar steps use mktime, so they hold across
// daylight-saving changes. Thread safety: any thread; the evaluation cache is locked.
#pragma once

#include <wx/datetime.h>
#include <wx/string.h>

#include <cstdint>

wxString DefaultThrottleSchedule();  // "0:86400:-1:2047"

bool ValidateThrottleSchedule(wxString& text);
bool SnapThrottleRate(std::int32_t& rate);
// "" when "pelkfactor" is 100, else a whole-day line at that share of the account bandwidth.
wxString GetAutoThrottleSchedule();
// The rate of the first window in force at `time` (local, `seconds` since its midnight), with
// `time` moved to when that window ends; -1 and `time` + 15 s when none is in force.
std::int32_t LookupThrottleSchedule(wxDateTime& time, const wxString& schedule,
                                    std::int32_t seconds);
// The days mask of the line in force on `weekDay` (0 Sunday) at `seconds` since midnight: the
// first line whose days and window hold the moment; where none does, that of the last line
// read; 2047 where that line has no mask or could not be read. The days the performance page
// shows for a schedule it cannot show whole.
std::int32_t ThrottleDaysAt(const wxString& schedule, int weekDay, std::int32_t seconds);
// Those of the stored schedule (options "throttle") now.
std::int32_t GetThrottleDays();
std::int32_t GetCurrentThrottleRate(bool userActive, const wxDateTime& now);
std::int32_t GetThrottleRateNow(bool userActive);

// Tests only: forgets the evaluation cache.
void ResetThrottleCacheForTesting();
