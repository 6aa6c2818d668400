// Accessors of the "scheduling" section (automatic and scheduled backups) and the times of the
// last scheduled and unscheduled backups (its own "state" section object), with the
// computation of the next scheduled backup. Named as the other families, with Is<Name>Forced
// and Is<Name>ReadOnly for the values an administrator may impose. Machine layer only.
// Init creates both section objects (machine protection scope) at start-up; Shutdown deletes
// them. Getters never fail; out-of-range automatic-backup values are repaired in place with a
// warning.
#pragma once

#include <wx/datetime.h>
#include <wx/string.h>

#include <cstdint>

#include "service/settings/settingssection.h"

class SchedulingSettings {
public:
    static void Init();
    static void Shutdown();
    static SettingsSection* Section();

    static bool GetAutomatic();
    static bool SetAutomatic(bool value);
    static bool IsAutomaticForced();
    static bool IsAutomaticReadOnly();
    static std::int32_t GetAutomaticInterval();  // minutes, 120..1440
    static bool SetAutomaticInterval(std::int32_t value);
    static std::int64_t GetAutomaticMinIdle();  // minutes, 1..180
    static bool SetAutomaticMinIdle(std::int64_t value);
    static std::int64_t GetAutomaticMaxLoad();  // percent, 0..100
    static bool SetAutomaticMaxLoad(std::int64_t value);

    // Days between scheduled backups; a negative stored value reads as 1. The setters of the
    // interval, time and day restart the schedule from now when they succeed.
    static std::int64_t GetScheduledInterval();
    static bool SetScheduledInterval(std::int64_t value);
    static bool IsScheduledIntervalForced();
    static bool IsScheduledIntervalReadOnly();
    // Today at the stored time of day ("%H:%M:%S"; 00:00:00 when it does not parse).
    static wxDateTime GetScheduledTime();
    static bool SetScheduledTime(const wxDateTime& value);
    static bool IsScheduledTimeForced();
    static bool IsScheduledTimeReadOnly();
    // 0 Sunday to 6 Saturday; a stored value outside that reads as 0.
    static std::int32_t GetScheduledDay();
    static bool SetScheduledDay(std::int32_t value);
    static bool IsScheduledDayForced();
    static bool IsScheduledDayReadOnly();
    static std::int32_t GetScheduledRange();         // minutes; 4 or less reads as 5
    static std::int32_t GetScheduledRandomOffset();  // minutes; at most twice the range
    static bool SetScheduledRandomOffset(std::int32_t value);
    static bool GetSkippedSchedule();
    static bool SetSkippedSchedule(bool value);

    static wxDateTime GetLastScheduledBackup();
    static bool SetLastScheduledBackup(const wxDateTime& value);
    static wxDateTime GetLastUnscheduledBackup();
    static bool SetLastUnscheduledBackup(const wxDateTime& value);

    // When the next scheduled backup is due (local time); may set "skipped_schedule".
    static wxDateTime GetNextScheduledBackupTime();
    static wxDateTime GetNextScheduledBackupTime(const wxDateTime& now);
};
