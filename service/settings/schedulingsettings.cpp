/*
 * Keeps the backup schedule options and the last backup times in two registry-backed sections, and
 * works out from them when the next scheduled backup is due. Getters limit odd stored numbers on
 * the way out, while setters store numbers as given, so a limit shows only at the next read.
 * Changing the interval, time or day also resets the last scheduled backup to the epoch, which the
 * next-time computation takes as no backup yet. Both sections exist only between Init and
 * Shutdown.
 */
#include "service/settings/schedulingsettings.h"

#include <wx/log.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "service/settings/localcalendar.h"
#include "service/settings/logsilence.h"
#include "service/settings/settingsaccess.h"

namespace {

SettingsAccess::SectionSlot schedulingSlot;
SettingsAccess::SectionSlot schedulingStateSlot;
SettingsSection* schedulingSection() {
    return schedulingSlot.Get();
}
SettingsSection* schedulingState() {
    return schedulingStateSlot.Get();
}

// Longer than any real schedule; keeps the day arithmetic far from overflow.
constexpr std::int64_t kMaxIntervalDays = 3650;

// The value kept within [low, high]; a value outside is logged, written back and returned
// clamped.
std::int64_t repaired(const char* name, std::int64_t value, std::int64_t low, std::int64_t high,
                      bool asText) {
    // With limits 120 to 1440, a stored 60 is logged, stored as 120 and returned as 120. The
    // result of the write is ignored, so the caller gets a value in range even when the key cannot
    // be written.
    if (value >= low && value <= high)
        return value;
    wxLogWarning("Scheduling option %s value %d was outside expected range.", name,
                 static_cast<int>(value));
    std::int64_t clamped = std::clamp(value, low, high);
    // The form must match the getter: GetInt64 reads only text values, so a number written as a
    // DWORD would count as missing and give the default.
    if (asText)
        SettingsAccess::SetInt64(schedulingSection(), name, clamped);
    else
        SettingsAccess::SetInt(schedulingSection(), name, static_cast<std::int32_t>(clamped));
    return clamped;
}

// The epoch lies below the one-day limit in GetNextScheduledBackupTime, so the next search starts
// from now instead of from the last backup.
bool restartSchedule() {
    return SchedulingSettings::SetLastScheduledBackup(wxDateTime(static_cast<time_t>(0)));
}

}  // namespace

void SchedulingSettings::Init() {
    schedulingSlot.Make("scheduling", true);
    schedulingStateSlot.Make("state", true);
}

void SchedulingSettings::Shutdown() {
    schedulingSlot.Reset();
    schedulingStateSlot.Reset();
}

SettingsSection* SchedulingSettings::Section() {
    return schedulingSection();
}

bool SchedulingSettings::GetAutomatic() {
    return SettingsAccess::GetBool(schedulingSection(), "automatic", true);
}
bool SchedulingSettings::SetAutomatic(bool value) {
    return SettingsAccess::SetBool(schedulingSection(), "automatic", value);
}
bool SchedulingSettings::IsAutomaticForced() {
    return SettingsAccess::IsForced(schedulingSection(), "automatic");
}
// Asks about the section's key as a whole, so the interval, time and day queries give the same
// answer.
bool SchedulingSettings::IsAutomaticReadOnly() {
    return SettingsAccess::IsReadOnly(schedulingSection());
}

std::int32_t SchedulingSettings::GetAutomaticInterval() {
    return static_cast<std::int32_t>(repaired(
        "automatic_interval",
        SettingsAccess::GetInt(schedulingSection(), "automatic_interval", 1440), 120, 1440, false));
}
// The range is not checked here: 2000 is stored as it is, and the next GetAutomaticInterval turns
// it into 1440.
bool SchedulingSettings::SetAutomaticInterval(std::int32_t value) {
    return SettingsAccess::SetInt(schedulingSection(), "automatic_interval", value);
}
std::int64_t SchedulingSettings::GetAutomaticMinIdle() {
    return repaired("automatic_min_idle",
                    SettingsAccess::GetInt64(schedulingSection(), "automatic_min_idle", 30), 1, 180,
                    true);
}
bool SchedulingSettings::SetAutomaticMinIdle(std::int64_t value) {
    return SettingsAccess::SetInt64(schedulingSection(), "automatic_min_idle", value);
}
std::int64_t SchedulingSettings::GetAutomaticMaxLoad() {
    return repaired("automatic_max_load",
                    SettingsAccess::GetInt64(schedulingSection(), "automatic_max_load", 60), 0, 100,
                    true);
}
bool SchedulingSettings::SetAutomaticMaxLoad(std::int64_t value) {
    return SettingsAccess::SetInt64(schedulingSection(), "automatic_max_load", value);
}

std::int64_t SchedulingSettings::GetScheduledInterval() {
    // Zero passes through. As 0 % 7 is 0, the next-time search then takes its weekly branch, whose
    // step is a fixed 7 days, so the loop still ends.
    std::int64_t days = SettingsAccess::GetInt64(schedulingSection(), "scheduled_interval", 1);
    // A negative interval would make the next-time search step backwards for ever.
    if (days < 0)
        return 1;
    return std::min(days, kMaxIntervalDays);
}
bool SchedulingSettings::SetScheduledInterval(std::int64_t value) {
    // The schedule restarts only once the value is stored. False can also mean that the value was
    // stored but the restart was not.
    return SettingsAccess::SetInt64(schedulingSection(), "scheduled_interval", value) &&
           restartSchedule();
}
bool SchedulingSettings::IsScheduledIntervalForced() {
    return SettingsAccess::IsForced(schedulingSection(), "scheduled_interval");
}
bool SchedulingSettings::IsScheduledIntervalReadOnly() {
    return SettingsAccess::IsReadOnly(schedulingSection());
}

wxDateTime SchedulingSettings::GetScheduledTime() {
    wxString text;
    {
        ScopedLogSilence quiet;
        text = SettingsAccess::GetString(schedulingSection(), "scheduled_time", "00:00:00");
    }
    int hour = 0, minute = 0, second = 0;
    char rest = 0;
    // The extra %c catches trailing text: "12:30:00" converts 3 fields, "12:30:00x" converts 4 and
    // "12:30" only 2. One bad field resets all three, so "25:10:00" gives midnight and not 00:10.
    if (std::sscanf(text.utf8_string().c_str(), "%d:%d:%d%c", &hour, &minute, &second, &rest) !=
            3 ||
        hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        hour = minute = second = 0;
    return wxDateTime(LocalCalendar::AtTimeOfDay(std::time(nullptr), hour, minute, second));
}
bool SchedulingSettings::SetScheduledTime(const wxDateTime& value) {
    // An invalid time is refused before anything is written. Only the time of day is kept; the
    // date part is dropped.
    return value.IsValid() &&
           SettingsAccess::SetString(schedulingSection(), "scheduled_time",
                                     value.Format("%H:%M:%S")) &&
           restartSchedule();
}
bool SchedulingSettings::IsScheduledTimeForced() {
    return SettingsAccess::IsForced(schedulingSection(), "scheduled_time");
}
bool SchedulingSettings::IsScheduledTimeReadOnly() {
    return SettingsAccess::IsReadOnly(schedulingSection());
}

std::int32_t SchedulingSettings::GetScheduledDay() {
    std::int32_t day = SettingsAccess::GetInt(schedulingSection(), "scheduled_day", 0);
    return day >= 0 && day <= 6 ? day : 0;
}
bool SchedulingSettings::SetScheduledDay(std::int32_t value) {
    return SettingsAccess::SetInt(schedulingSection(), "scheduled_day", value) && restartSchedule();
}
bool SchedulingSettings::IsScheduledDayForced() {
    return SettingsAccess::IsForced(schedulingSection(), "scheduled_day");
}
bool SchedulingSettings::IsScheduledDayReadOnly() {
    return SettingsAccess::IsReadOnly(schedulingSection());
}

std::int32_t SchedulingSettings::GetScheduledRange() {
    std::int32_t range = SettingsAccess::GetInt(schedulingSection(), "scheduled_range", 15);
    return range <= 4 ? 5 : range;
}
std::int32_t SchedulingSettings::GetScheduledRandomOffset() {
    std::int32_t range = GetScheduledRange();
    // With the default range of 15 the default offset is 22. With a range of 5 it would be 12,
    // which the cap below lowers to 10.
    std::int32_t offset =
        SettingsAccess::GetInt(schedulingSection(), "scheduled_randomOffset", range + 7);
    return std::min(2 * range, offset);
}
bool SchedulingSettings::SetScheduledRandomOffset(std::int32_t value) {
    return SettingsAccess::SetInt(schedulingSection(), "scheduled_randomOffset", value);
}
bool SchedulingSettings::GetSkippedSchedule() {
    return SettingsAccess::GetBool(schedulingSection(), "skipped_schedule", false);
}
bool SchedulingSettings::SetSkippedSchedule(bool value) {
    return SettingsAccess::SetBool(schedulingSection(), "skipped_schedule", value);
}

wxDateTime SchedulingSettings::GetLastScheduledBackup() {
    return SettingsAccess::GetTime(schedulingState(), "last_scheduled_backup",
                                   SettingsAccess::TimeFallback::Epoch);
}
// An invalid time is refused and leaves the stored one in place.
bool SchedulingSettings::SetLastScheduledBackup(const wxDateTime& value) {
    return SettingsAccess::SetTime(schedulingState(), "last_scheduled_backup", value, false);
}
wxDateTime SchedulingSettings::GetLastUnscheduledBackup() {
    return SettingsAccess::GetTime(schedulingState(), "last_unscheduled_backup",
                                   SettingsAccess::TimeFallback::Epoch);
}
bool SchedulingSettings::SetLastUnscheduledBackup(const wxDateTime& value) {
    return SettingsAccess::SetTime(schedulingState(), "last_unscheduled_backup", value, false);
}

wxDateTime SchedulingSettings::GetNextScheduledBackupTime() {
    return GetNextScheduledBackupTime(wxDateTime::Now());
}

wxDateTime SchedulingSettings::GetNextScheduledBackupTime(const wxDateTime& nowWithSeconds) {
    std::time_t now = nowWithSeconds.GetTicks();
    // Drops the seconds, so at 14:30:45 a backup due at 14:30:00 does not yet count as missed.
    now -= LocalCalendar::SecondsSinceMidnight(now) % 60;
    std::time_t last = GetLastScheduledBackup().GetTicks();
    std::time_t timeOfDay = GetScheduledTime().GetTicks();
    int seconds = LocalCalendar::SecondsSinceMidnight(timeOfDay);
    // Only the time of day of the scheduled time matters: 52245 seconds split into 14:30:45.
    int hour = seconds / 3600, minute = seconds / 60 % 60, second = seconds % 60;
    int days = static_cast<int>(GetScheduledInterval());
    // Offsets from 0 to twice the range become a shift from minus to plus the range. The defaults
    // give 22 - 15 = 7 minutes, or 420 seconds.
    std::time_t shift =
        60 * static_cast<std::time_t>(GetScheduledRandomOffset() - GetScheduledRange());
    std::time_t next = 0;
    if (last < 86400) {
        // No scheduled backup yet: the first time of day from now on.
        next = LocalCalendar::AtTimeOfDay(now, hour, minute, second) + shift;
        // At 15:00, with a time of 14:00 and a shift of 7 minutes, today's 14:07 is past and the
        // result is 14:07 tomorrow.
        while (next < now)
            next = LocalCalendar::AddDays(next, 1);
    } else {
        // Counts from the day of the last backup at the configured time, not from the moment it
        // ran, so a late start does not move later ones.
        next =
            LocalCalendar::AddDays(LocalCalendar::AtTimeOfDay(last, hour, minute, second), days) +
            shift;
    }
    if (days % 7 != 0) {
        // This function only ever sets the flag; it does not clear it.
        if (next < now)
            SetSkippedSchedule(true);
        // Whole intervals keep the rhythm: due on the 1st with 3 days between, a search on the 5th
        // gives the 7th. The step is at least 1 here, because 0 went to the weekly branch.
        while (next < now)
            next = LocalCalendar::AddDays(next, days);
        return wxDateTime(next);
    }
    // Weekly: the chosen week day of the same Monday-based week.
    int from = LocalCalendar::WeekDay(next);
    int to = GetScheduledDay();
    // Sunday counts as 7, the end of the week. From a Wednesday (3), Sunday is 4 days ahead and
    // Monday 2 days back.
    next = LocalCalendar::AddDays(next, (to == 0 ? 7 : to) - (from == 0 ? 7 : from));
    if (next < now)
        SetSkippedSchedule(true);
    // The move to the chosen day can land before now. The step is one week even when the interval
    // is 14 days or more.
    while (next < now)
        next = LocalCalendar::AddDays(next, 7);
    return wxDateTime(next);
}
