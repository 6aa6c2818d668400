// The settings only the status program uses, read through the service's settings sections (which
// the program creates at start-up, before any of these is called), and the values it derives
// from settings.
//
// Reads never fail: a missing or malformed value gives the default. Writes go to the user layer
// (the machine layer only through the service), and answer whether the registry took them.
// Threads: any thread once the sections exist; the derivations are pure functions of their
// inputs, so that tests give their own. Nothing throws but bad_alloc.
#pragma once

#include <wx/datetime.h>
#include <wx/string.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

namespace brelloc::stat {

using WindowSize = std::pair<std::int32_t, std::int32_t>;  // width, height; (-1, -1) default

namespace StatSettings {

bool GetProgress();                      // options "progress", user first, default on
bool GetNotify();                        // options "notify", user first, default off
bool GetAdvancedView();                  // options "advancedview", user first, default off
bool SetAdvancedView(bool on);           // the user's own layer
// Options "autologin" (the sign-in kept between starts): the machine layer where an
// administrator writes it, the user's own in any case; false when the user's was not written.
bool SetAutoLogin(bool on, bool administrator);
bool AutoLoginForced();  // an administrator fixed "autologin"
bool GetDisplayUser();                   // options "displayuser", user first, default off
bool GetTrayIcon();                      // options "trayicon", machine only, branding 5113
bool GetWarnExternalDriveUnavailable();  // user first, default on
bool GetAutoUpdate();                    // options "autoupdate", user first, default on
std::int64_t GetLastIgnoreVersion();     // options "lastignoreversion", user first, 0
bool SetLastIgnoreVersion(std::int64_t version);
WindowSize GetHistoryWindowSize();
bool SetHistoryWindowSize(WindowSize size);
WindowSize GetBackedFilesWindowSize();
bool SetBackedFilesWindowSize(WindowSize size);
bool GetStatusAppFirstRun();  // state "status_app_first_run", user first, default on
bool ClearStatusAppFirstRun();
// State "migrationnotificationseen" (the renewal reminder was followed), user first, default
// off. Marked in the machine layer by an administrator, else in the user's own layer (a user
// may not write the machine's).
bool GetMigrationNotificationSeen();
bool SetMigrationNotificationSeen(bool administrator);
std::int64_t GetInitialBackupEstimate();  // cache "initialbackupestimate", machine, -1
// State "not_configured_reminder_count", user first, default the brand's number 6011 (-1 when
// it has none); written to the user's own layer.
std::int32_t GetNotConfiguredReminderCount();
bool SetNotConfiguredReminderCount(std::int32_t count);
// State "cfg_run_for_auto": 1 in the machine layer before the configuration program is started
// to register the machine by itself (it clears it).
bool SetCfgRunForAuto();
// State "activation_retry_count", machine layer.
std::int32_t GetActivationRetryCount();
bool SetActivationRetryCount(std::int32_t count);
// State "cred_expired_show", user first, default on; cleared in the user's own layer.
bool GetCredExpiredShow();
bool ClearCredExpiredShow();
// Seeding given up: the state list "dataseedtarget" emptied in the machine layer. False when
// this user may not write the machine's settings (the value then stays).
bool ClearDataSeedTarget();

}  // namespace StatSettings

// The delay before automatic registration is tried again for the `attempt`th time (1 to 6), in
// milliseconds, 0 past the last. Without a subdomain the first three wait a day as well; the
// stored count is then moved on to 3 (`countFrom`).
struct ActivationRetry {
    int delayMs = 0;
    std::optional<std::int32_t> countFrom;
};
ActivationRetry ActivationRetryDelay(int attempt, bool subdomainEmpty);

// Where the restore button and the tray's restore entry lead.
enum class RestoreRoute {
    ConfigurationProgram,  // its restore tab
    VersionsView,          // the configuration program's view of the backed-up versions
    SignedInMachinePage,   // the account's page of this machine, through a sign-in address
    WebRestoreAddress,     // the brand's plain web restore address
    None,
};

struct RestoreLinkSettings {
    bool confRestores = true;  // stored options "confrestores"; missing counts as on
    bool webRestores = true;   // stored options "webrestores"; missing counts as on
    // The brand has a namespace folder of versions (its class id) and "disableshellnse" is off.
    bool versionsView = false;
    bool signInAddresses = false;  // "autologin" and the brand's sign-in flag

    static RestoreLinkSettings Read();
};

// `connected`: the service can be asked for a sign-in address.
RestoreRoute DecideRestoreLink(const RestoreLinkSettings& settings, bool connected);

// The branding bundle's text `id`, or `fallback` when the bundle has none.
wxString BrandText(std::uint32_t id, const char* fallback);
// The reseller's logo file the options name for the windows' headers (options
// "reseller_branding" and "reseller_branding_modified_time"); empty when they name none.
wxString SubLogoInUse();
// "%1", "%2"... of `pattern` replaced by `arguments`.
wxString FillText(wxString pattern, const std::vector<wxString>& arguments);

// "width,height" as stored: the text before the first comma and after the last one, each a
// decimal number; one number without a comma is both. Anything else is (-1, -1).
WindowSize ParseWindowSize(const wxString& text);
wxString FormatWindowSize(WindowSize size);

// The schedule of backups at fixed times, as the scheduling settings hold it.
struct FixedSchedule {
    std::time_t lastScheduledBackup = 0;   // 0 when none
    int hour = 0, minute = 0, second = 0;  // local time of day
    std::int64_t intervalDays = 1;
    int weekDay = 0;  // 0 Sunday to 6 Saturday
    std::int32_t rangeMinutes = 0;
    std::int32_t randomOffsetMinutes = 0;
};

struct NextBackup {
    std::time_t time = 0;
    bool skipped = false;  // a scheduled time was passed without a backup
};

// The next scheduled backup after `now` (local calendar days, so that the time of day holds
// across daylight-saving changes). Intervals that are whole weeks (0 included) keep the
// weekday; any other interval below one day counts as one day: a stored negative one would
// otherwise step away from `now` for ever.
NextBackup ComputeNextScheduledBackup(const FixedSchedule& schedule, std::time_t now);
// The fixed schedule as the scheduling settings hold it.
FixedSchedule ReadFixedSchedule();
// The same from the scheduling settings; sets "skipped_schedule" when a time was passed.
wxDateTime ComputeNextScheduledBackup(const wxDateTime& now);

}  // namespace brelloc::stat
