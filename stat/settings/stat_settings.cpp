/*
 * Reads and writes settings of the status program and derives from them what it shows or does
 * next: texts, window sizes, the delay before another activation attempt, where a restore link
 * leads and when the next backup is due. The accessors go through the options, state and cache
 * sections, and many read with kUserFirst and write under the user's key. The larger decisions
 * have two halves, one that gathers settings in a struct and one that decides from it:
 * RestoreLinkSettings::Read serves DecideRestoreLink, and ReadFixedSchedule serves
 * ComputeNextScheduledBackup.
 */
#include "stat/settings/stat_settings.h"

#include <algorithm>

#include "service/branding/branding.h"
#include "service/helpers/sublogo.h"
#include "service/settings/cachesettings.h"
#include "service/settings/localcalendar.h"
#include "service/settings/optionssettings.h"
#include "service/settings/schedulingsettings.h"
#include "service/settings/settingsaccess.h"
#include "service/settings/statesettings.h"

namespace brelloc::stat {

namespace {

constexpr bool kUserFirst = true;

// Needs the options section to exist. SubLogoInUse, which accepts a missing one, takes the pointer
// itself.
SettingsSection& Options() {
    return *OptionsSettings::Section();
}

bool WriteUser(SettingsSection& section, const wxString& name, const wxString& value) {
    return section.WriteString(section.UserKey(), name, value);
}

// The whole text must be a decimal number: "600" passes, "600px" does not.
bool ParseNumber(const wxString& text, long long* value) {
    return !text.empty() && text.ToLongLong(value, 10);
}

}  // namespace

// Empty when there is no options section, reseller branding is off or no modification time is
// stored; otherwise the path is built from that time.
wxString SubLogoInUse() {
    SettingsSection* options = OptionsSettings::Section();
    if (options == nullptr || !options->GetBool("reseller_branding", false)) {
        return wxString();
    }
    const auto time =
        static_cast<std::uint64_t>(options->GetInt64("reseller_branding_modified_time", 0));
    return time != 0 ? SubLogoPath(time) : wxString();
}

// An empty branding text counts as none, and the fallback, which must be UTF-8, takes its place.
wxString BrandText(std::uint32_t id, const char* fallback) {
    const wxString text = Branding::GetText(id);
    return text.empty() ? wxString::FromUTF8(fallback) : text;
}

// Replaces "%1", "%2" and so on by the arguments, counted from 1. It goes from the highest number
// down, because replacing "%1" first would also hit the start of "%10" and leave a stray 0.
wxString FillText(wxString pattern, const std::vector<wxString>& arguments) {
    for (std::size_t i = arguments.size(); i > 0; --i) {
        pattern.Replace(wxString::Format("%%%zu", i), arguments[i - 1]);
    }
    return pattern;
}

// "800,600" gives {800, 600}. If either side is not a number, as in "800,x", both come back as -1,
// so a caller never gets half a size.
WindowSize ParseWindowSize(const wxString& text) {
    long long width = 0;
    long long height = 0;
    if (!ParseNumber(text.BeforeFirst(','), &width) || !ParseNumber(text.AfterLast(','), &height)) {
        return {-1, -1};
    }
    return {static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
}

wxString FormatWindowSize(WindowSize size) {
    return wxString::Format("%d,%d", size.first, size.second);
}

namespace StatSettings {

bool GetProgress() {
    return Options().GetBool("progress", true, kUserFirst);
}

bool GetNotify() {
    return Options().GetBool("notify", false, kUserFirst);
}

bool GetDisplayUser() {
    return Options().GetBool("displayuser", false, kUserFirst);
}

bool GetAdvancedView() {
    return Options().GetBool("advancedview", false, kUserFirst);
}

// Read without kUserFirst, unlike the getters above; the branding supplies the default.
bool GetTrayIcon() {
    return Options().GetBool("trayicon", Branding::GetFlag(5113));
}

bool GetWarnExternalDriveUnavailable() {
    return Options().GetBool("warn_external_drive_unavailable", true, kUserFirst);
}

bool GetAutoUpdate() {
    return Options().GetBool("autoupdate", true, kUserFirst);
}

std::int64_t GetLastIgnoreVersion() {
    return Options().GetInt64("lastignoreversion", 0, kUserFirst);
}

bool SetLastIgnoreVersion(std::int64_t version) {
    return WriteUser(Options(), "lastignoreversion",
                     wxString::Format("%lld", static_cast<long long>(version)));
}

WindowSize GetHistoryWindowSize() {
    return ParseWindowSize(Options().GetString("historywindowsize", "", kUserFirst));
}

bool SetHistoryWindowSize(WindowSize size) {
    return WriteUser(Options(), "historywindowsize", FormatWindowSize(size));
}

WindowSize GetBackedFilesWindowSize() {
    return ParseWindowSize(Options().GetString("backedfileswindowsize", "", kUserFirst));
}

bool SetAdvancedView(bool on) {
    SettingsSection& options = Options();
    return options.WriteInt(options.UserKey(), "advancedview", on ? 1 : 0);
}

bool SetBackedFilesWindowSize(WindowSize size) {
    return WriteUser(Options(), "backedfileswindowsize", FormatWindowSize(size));
}

// True until ClearStatusAppFirstRun stores 0 under the user's key, so the first run is tracked for
// each user.
bool GetStatusAppFirstRun() {
    return StateSettings::Section()->GetBool("status_app_first_run", true, kUserFirst);
}

bool ClearStatusAppFirstRun() {
    SettingsSection& state = *StateSettings::Section();
    return state.WriteInt(state.UserKey(), "status_app_first_run", 0);
}

std::int32_t GetNotConfiguredReminderCount() {
    return StateSettings::Section()->GetInt("not_configured_reminder_count",
                                            Branding::GetDword(6011), kUserFirst);
}

bool SetNotConfiguredReminderCount(std::int32_t count) {
    SettingsSection& state = *StateSettings::Section();
    return state.WriteInt(state.UserKey(), "not_configured_reminder_count", count);
}

bool SetCfgRunForAuto() {
    return SettingsAccess::SetInt(StateSettings::Section(), "cfg_run_for_auto", 1);
}

// Both this and the setter below leave the user's key aside: the count is read without kUserFirst
// and written through SettingsAccess.
std::int32_t GetActivationRetryCount() {
    return StateSettings::Section()->GetInt("activation_retry_count", 0);
}

bool SetActivationRetryCount(std::int32_t count) {
    return SettingsAccess::SetInt(StateSettings::Section(), "activation_retry_count", count);
}

bool GetCredExpiredShow() {
    return StateSettings::Section()->GetBool("cred_expired_show", true, kUserFirst);
}

bool ClearCredExpiredShow() {
    SettingsSection& state = *StateSettings::Section();
    return state.WriteInt(state.UserKey(), "cred_expired_show", 0);
}

bool ClearDataSeedTarget() {
    // An empty list is a deleted value, and a deletion answers yes whatever became of it: the
    // right to write is asked first.
    SettingsSection* state = StateSettings::Section();
    return state != nullptr && !state->IsReadOnly() &&
           StateSettings::SetDataSeedTarget(wxArrayString());
}

bool GetMigrationNotificationSeen() {
    return StateSettings::Section()->GetBool("migrationnotificationseen", false, kUserFirst);
}

// For an administrator the value is written twice, through SetBool and under the user's key. The
// result tells only of the write under the user's key.
bool SetAutoLogin(bool on, bool administrator) {
    SettingsSection& options = Options();
    if (administrator) {
        options.SetBool("autologin", on);
    }
    return options.WriteInt(options.UserKey(), "autologin", on ? 1 : 0);
}

bool AutoLoginForced() {
    return SettingsAccess::IsForced(&Options(), "autologin");
}

// Unlike SetAutoLogin, this makes a single write, through SetBool for an administrator and under
// the user's key for others, and returns its result.
bool SetMigrationNotificationSeen(bool administrator) {
    SettingsSection& state = *StateSettings::Section();
    return administrator ? state.SetBool("migrationnotificationseen", true)
                         : state.WriteInt(state.UserKey(), "migrationnotificationseen", 1);
}

// -1 means that no estimate is stored, which keeps it apart from an estimate of 0.
std::int64_t GetInitialBackupEstimate() {
    return CacheSettings::Section()->GetInt64("initialbackupestimate", -1);
}

}  // namespace StatSettings

// The delay grows with the attempt, from 300000 over 900000 and 1800000 to 86400000 for attempts 4
// to 6; a number outside 1 to 6 gives 0. An empty subdomain overrides the first three steps, so
// attempt 2 then gives {86400000, 3} instead of 900000 without a second value. From attempt 4 on
// it makes no difference.
ActivationRetry ActivationRetryDelay(int attempt, bool subdomainEmpty) {
    if (attempt <= 3 && subdomainEmpty) {
        return {86400000, 3};
    }
    switch (attempt) {
        case 1:
            return {300000, std::nullopt};
        case 2:
            return {900000, std::nullopt};
        case 3:
            return {1800000, std::nullopt};
        case 4:
        case 5:
        case 6:
            return {86400000, std::nullopt};
        default:
            return {0, std::nullopt};
    }
}

RestoreLinkSettings RestoreLinkSettings::Read() {
    RestoreLinkSettings settings;
    // The stored values themselves: the accessor of "confrestores" reads the other way round.
    settings.confRestores = Options().GetBool("confrestores", true);
    settings.webRestores = Options().GetBool("webrestores", true);
    settings.versionsView =
        !OptionsSettings::GetDisableShellNse() && !Branding::GetNamespaceClsidText().empty();
    settings.signInAddresses = OptionsSettings::GetAutoLogin() && Branding::GetFlag(5112);
    return settings;
}

// The order sets the priority: the configuration program wins over the versions view, and
// webRestores matters only when neither applies. The signed-in page needs both the setting and a
// connection; without either one the link falls back to the plain web address.
RestoreRoute DecideRestoreLink(const RestoreLinkSettings& settings, bool connected) {
    if (settings.confRestores) {
        return RestoreRoute::ConfigurationProgram;
    }
    if (settings.versionsView) {
        return RestoreRoute::VersionsView;
    }
    if (!settings.webRestores) {
        return RestoreRoute::None;
    }
    return settings.signInAddresses && connected ? RestoreRoute::SignedInMachinePage
                                                 : RestoreRoute::WebRestoreAddress;
}

NextBackup ComputeNextScheduledBackup(const FixedSchedule& schedule, std::time_t now) {
    using namespace LocalCalendar;
    std::int64_t days = schedule.intervalDays;
    // An interval of 0 counts as weekly too, since 0 % 7 is 0. Only the other branch divides by
    // days, and there the value is at least 1.
    const bool weekly = days % 7 == 0;
    if (!weekly && days < 1) {
        days = 1;
    }
    days = std::min<std::int64_t>(days, 36500);  // a century: calendar days stay in an int
    // Shifts the set time by the random offset less the range: an offset of 20 with a range of 30
    // gives -600 seconds, ten minutes early.
    const std::int64_t offsetSeconds =
        (static_cast<std::int64_t>(schedule.randomOffsetMinutes) - schedule.rangeMinutes) * 60;
    NextBackup next;
    std::time_t candidate = 0;
    // A time outside these limits, such as the 0 ReadFixedSchedule gives when none is stored,
    // counts as no earlier backup.
    if (schedule.lastScheduledBackup >= 86400 && schedule.lastScheduledBackup < 2147483647) {
        // Only the date of the last backup counts. The configured time of day replaces its own, so
        // a backup that was scheduled late does not push the later ones back.
        const std::time_t midnight = AtTimeOfDay(schedule.lastScheduledBackup, 0, 0, 0);
        candidate = AddDays(AtTimeOfDay(midnight, schedule.hour, schedule.minute, schedule.second),
                            static_cast<int>(days)) +
                    offsetSeconds;
    } else {
        // Without an earlier backup the first one falls on today's set time, or the next day if
        // that has passed: at 10:00, a schedule for 02:00 gives tomorrow.
        candidate =
            AtTimeOfDay(now, schedule.hour, schedule.minute, schedule.second) + offsetSeconds;
        while (candidate < now) {
            candidate = AddDays(candidate, 1);
        }
    }
    if (weekly) {
        // Moves the candidate to the set weekday within its own week, Monday to Sunday, so it can
        // go back as well as forward: from a Thursday (3) to weekDay 1, a Monday (0), is three
        // days back. For the target, 0 and 7 both mean Sunday, and adding 7 keeps a negative
        // weekDay in range.
        const int from = (WeekDay(candidate) + 6) % 7;  // Monday 0 .. Sunday 6
        const int to = (schedule.weekDay % 7 + 7 + 6) % 7;
        candidate = AddDays(candidate, to - from);
        if (candidate < now) {
            next.skipped = true;
            // Steps of seven days keep the weekday just set.
            while (candidate < now) {
                candidate = AddDays(candidate, 7);
            }
        }
    } else if (candidate < now) {
        next.skipped = true;
        // Whole steps of the interval: a candidate far in the past is brought near first.
        const std::int64_t behind = (now - candidate) / 86400 / days;
        // One step is held back, because days of 23 or 25 hours make the count in seconds inexact;
        // the loop below does the rest. With an interval of 3 and a candidate 100 days behind,
        // behind is 33, so 96 days are added at once and two more steps pass now.
        if (behind > 1) {
            candidate = AddDays(candidate, static_cast<int>((behind - 1) * days));
        }
        while (candidate < now) {
            candidate = AddDays(candidate, static_cast<int>(days));
        }
    }
    next.time = candidate;
    return next;
}

FixedSchedule ReadFixedSchedule() {
    FixedSchedule schedule;
    const wxDateTime last = SchedulingSettings::GetLastScheduledBackup();
    schedule.lastScheduledBackup = last.IsValid() ? last.GetTicks() : 0;
    const wxDateTime time = SchedulingSettings::GetScheduledTime();
    // Without a valid time the schedule keeps the default hour, minute and second of its struct.
    if (time.IsValid()) {
        schedule.hour = time.GetHour();
        schedule.minute = time.GetMinute();
        schedule.second = time.GetSecond();
    }
    schedule.intervalDays = SchedulingSettings::GetScheduledInterval();
    schedule.weekDay = SchedulingSettings::GetScheduledDay();
    schedule.rangeMinutes = SchedulingSettings::GetScheduledRange();
    schedule.randomOffsetMinutes = SchedulingSettings::GetScheduledRandomOffset();
    return schedule;
}

// Applies the calculation above to the stored schedule. It is not a pure query: if a planned time
// has passed, it also records the skipped schedule in the settings, and it never clears that mark.
wxDateTime ComputeNextScheduledBackup(const wxDateTime& now) {
    const NextBackup next = ComputeNextScheduledBackup(ReadFixedSchedule(), now.GetTicks());
    if (next.skipped) {
        SchedulingSettings::SetSkippedSchedule(true);
    }
    return wxDateTime(static_cast<time_t>(next.time));
}

}  // namespace brelloc::stat
