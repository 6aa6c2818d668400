// Conversions between what the options pages' controls show and what the settings store holds:
// the throttle schedule text and its rate steps, backups per day, schedule intervals, suspend
// durations and sizes in megabytes. Pure functions, any thread.
#pragma once

#include <wx/string.h>

#include <cstdint>

namespace brelloc::conf {

// ---- throttle schedule ("start:end:rate:days" lines, seconds since local midnight) ----

inline constexpr int kRateSteps = 9;  // slider positions 0..8
// The rate of a slider position (0 pause .. 3000000 bits per second); positions outside 0..8
// read as the last.
std::int32_t ThrottleRateForPosition(int position);
// The position of a rate; a rate of no step (no limit included) gives kRateSteps.
int ThrottlePositionForRate(std::int32_t rate);

// What the performance page's controls show of a schedule.
struct ThrottleControls {
    bool on = false;                // the throttle switch
    int position = 4;               // rate slider 0..8
    bool allDay = true;             // else the window start..end
    std::int32_t start = 9 * 3600;  // seconds since midnight
    std::int32_t end = 17 * 3600;
    int days = 127;  // bit 0 Sunday .. bit 6 Saturday
    bool operator==(const ThrottleControls&) const = default;
};

// The controls for a stored schedule: its first line (with the evening line of a window that
// passes midnight). A schedule the controls cannot show whole (two lines, four or more) is
// shown by its first line; the page keeps its text unless the user changes a control.
ThrottleControls ParseThrottleSchedule(const wxString& text);
// The one schedule text the controls stand for.
wxString BuildThrottleSchedule(const ThrottleControls& controls);
// Whether the controls show all of a stored schedule: what they build limits the same times
// to the same rates (masks read to their seven day bits, a schedule without any limit being
// one however written). False for two lines, four or more, a window without a limit, or a
// rate of no step; an unreadable or empty text, which limits nothing, is shown whole.
bool ThrottleScheduleShownWhole(const wxString& text);

// ---- schedule ----

// Automatic backups per day (1..12) for a stored interval in minutes, and back.
int BackupsPerDay(std::int32_t intervalMinutes);
std::int32_t IntervalForBackupsPerDay(int perDay);

// A scheduled interval in days as the page shows it: weekly when a whole number of weeks.
struct ScheduledInterval {
    bool weekly = false;
    std::int64_t count = 1;  // days, or weeks when weekly
};
ScheduledInterval SplitScheduledInterval(std::int64_t days);
std::int64_t JoinScheduledInterval(const ScheduledInterval& interval);

// A suspend duration as an amount of hours (0), days (1) or weeks (2).
struct SuspendDuration {
    int unit = 0;
    int amount = 6;
    bool operator==(const SuspendDuration&) const = default;
};
SuspendDuration SplitSuspendHours(std::int32_t hours);
std::int32_t JoinSuspendHours(const SuspendDuration& duration);

// Seconds since midnight of "HH:MM[:SS]" text; -1 when it is not such a time.
std::int32_t ParseTimeOfDay(const wxString& text);
wxString FormatTimeOfDay(std::int32_t seconds);  // "HH:MM"

// ---- sizes ----

inline constexpr std::int64_t kMegabyte = 1024 * 1024;
// A stored size limit in whole megabytes (rounded up; -1 no limit).
std::int64_t LimitToMegabytes(std::int64_t bytes);
std::int64_t MegabytesToLimit(std::int64_t megabytes);

// A size limit as the local backup page shows it: a whole number of a unit.
enum SizeUnit { kUnitMB = 0, kUnitGB = 1 };
struct SplitSize {
    bool limited = false;  // false: no limit (value 0, unit GB)
    std::int64_t value = 0;
    int unit = kUnitGB;
};
// From 1 GiB up to 2^60 bytes in whole GB (cut), else from 1 MiB in whole MB; anything smaller,
// negative sizes included, is no limit.
SplitSize SplitByteSize(std::int64_t bytes);
// `value` of `unit` in bytes; -1 for any other unit.
std::int64_t JoinByteSize(std::int64_t value, int unit);

// ---- the networks backups avoid ("net_connfilter": names separated by single spaces) ----

bool IsNetConnFiltered(const wxString& filter, const wxString& name);
// The filter with `name` in it (`filtered`) or out of it; other entries keep their order.
wxString WithNetConnFilterEntry(const wxString& filter, const wxString& name, bool filtered);

// ---- network shares ----

// Why `share` is not a share's path ("//server/share[/folder...]"; empty when it is one): a
// server and a share, and no empty, "." or ".." part.
wxString SharePathProblem(const wxString& share);
// The path as the service's share calls take it ("\\server\\share").
wxString ShareWithBackslashes(const wxString& share);

}  // namespace brelloc::conf
