/*
 * Converts option values between their stored form and what controls can show.
 * ParseThrottleSchedule and BuildThrottleSchedule are opposite directions of one text format, and
 * ThrottleScheduleShownWhole runs a text through both to find out whether anything is lost. The
 * interval, duration and size pairs clamp or round on the way, so an odd stored value can come
 * back changed. No function keeps state between calls, and unusable input gives a fallback such as
 * -1, a default or an empty list.
 */
#include "conf/options/option_conversions.h"

#include <wx/arrstr.h>
#include <wx/tokenzr.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

namespace brelloc::conf {

namespace {

// The index is the slider position, and a rate must equal a step exactly to be found. Pause (0) is
// a step; no limit (-1) is not.
constexpr std::array<std::int32_t, kRateSteps> kRates = {0,      64000,   128000,  256000, 512000,
                                                         768000, 1000000, 2000000, 3000000};
constexpr std::int32_t kDay = 86400;
constexpr int kAllDays = 127;

// The whole line as `count` colon-separated decimal numbers.
bool ReadNumbers(const wxString& line, std::size_t count, std::vector<long>& numbers) {
    // The '\0' turns off wxSplit's escaping, so a backslash is an ordinary character. Empty fields
    // are kept and then fail in ToLong.
    const wxArrayString fields = wxSplit(line, ':', '\0');
    if (fields.size() != count) {
        return false;
    }
    numbers.clear();
    // The field is copied because Trim changes it. After a failure `numbers` may hold only the
    // leading fields, so callers read it only on true.
    for (wxString field : fields) {
        long value = 0;
        if (!field.Trim(true).Trim(false).ToLong(&value)) {
            return false;
        }
        numbers.push_back(value);
    }
    return true;
}

// Clamps before narrowing, so a stored 5000000000 becomes the upper bound instead of wrapping
// round.
std::int32_t Clamped(long value, long low, long high) {
    return static_cast<std::int32_t>(std::clamp(value, low, high));
}

}  // namespace

std::int32_t ThrottleRateForPosition(int position) {
    return kRates[static_cast<std::size_t>(std::clamp(position, 0, kRateSteps - 1))];
}

int ThrottlePositionForRate(std::int32_t rate) {
    const auto found = std::find(kRates.begin(), kRates.end(), rate);
    return found == kRates.end() ? kRateSteps : static_cast<int>(found - kRates.begin());
}

ThrottleControls ParseThrottleSchedule(const wxString& text) {
    const wxArrayString lines = wxSplit(text, '\n', '\0');
    // These defaults mean no limit on any day, so an empty or unreadable first line leaves the
    // switch off. 2047 & 127 gives 127.
    long start = 0;
    long end = kDay;
    long rate = -1;
    long days = 2047;
    std::vector<long> numbers;
    if (!lines.empty()) {
        if (ReadNumbers(lines[0], 4, numbers)) {
            start = numbers[0];
            end = numbers[1];
            rate = numbers[2];
            days = numbers[3];
        } else if (ReadNumbers(lines[0], 3, numbers)) {
            start = numbers[0];
            end = numbers[1];
            rate = numbers[2];
        }
    }
    // A window past midnight: morning line, open middle line, evening line. The window runs
    // from the middle line's end to its start.
    if (lines.size() == 3 && start == 0 &&
        (ReadNumbers(lines[1], 4, numbers) || ReadNumbers(lines[1], 3, numbers))) {
        // With 21600:79200 in the middle the window starts at 79200 (22:00) and ends at 21600
        // (6:00).
        end = numbers[0];
        start = numbers[1];
    }
    ThrottleControls controls;
    controls.days = static_cast<int>(days) & kAllDays;
    const int position = ThrottlePositionForRate(Clamped(rate, -1, 0x7fffffff));
    // A rate of no step is shown at position 8, so building the text again would write 3000000 for
    // it.
    controls.position = position >= kRateSteps ? kRateSteps - 1 : position;
    if (start == 0 && end == kDay) {
        controls.on = rate != -1;
        controls.allDay = true;
        if (!controls.on) {
            // What ticking the switch offers: a working day at a middling rate.
            controls.allDay = false;
            controls.position = 4;
        }
        return controls;
    }
    controls.on = true;
    controls.allDay = false;
    controls.start = Clamped(start, 0, kDay);
    controls.end = Clamped(end, 0, kDay);
    return controls;
}

namespace {

// A schedule's rules as start, end, rate and days (seven bits); empty when no rule limits
// anything, or when a line cannot be read (the service then limits nothing either).
std::vector<std::array<long, 4>> ThrottleRules(const wxString& text) {
    std::vector<std::array<long, 4>> rules;
    bool limits = false;
    std::vector<long> numbers;
    for (const wxString& line : wxSplit(text, '\n', '\0')) {
        if (ReadNumbers(line, 4, numbers)) {
            // Both branches bring a rule to the same four numbers, so masks 2047 and 127, or a
            // line without a mask, compare equal.
            numbers[3] &= kAllDays;
        } else if (ReadNumbers(line, 3, numbers)) {
            numbers.push_back(kAllDays);
        } else {
            return {};
        }
        limits = limits || numbers[2] != -1;
        rules.push_back({numbers[0], numbers[1], numbers[2], numbers[3]});
    }
    if (!limits) {
        rules.clear();
    }
    return rules;
}

}  // namespace

// For "0:100:64000:127" followed by "100:86400:-1:127" the controls rebuild the first line only:
// one rule against two, so false.
bool ThrottleScheduleShownWhole(const wxString& text) {
    return ThrottleRules(text) == ThrottleRules(BuildThrottleSchedule(ParseThrottleSchedule(text)));
}

wxString BuildThrottleSchedule(const ThrottleControls& controls) {
    const int d = controls.days & kAllDays;
    if (!controls.on) {
        return wxString::Format("0:86400:-1:%d", d);
    }
    const std::int32_t r = ThrottleRateForPosition(controls.position);
    // 86400 wraps to 0 here, so 0 to 86400 has equal ends and is written as all day.
    const std::int32_t s = controls.start % kDay;
    std::int32_t e = controls.end % kDay;
    if (controls.allDay || s == e) {
        return wxString::Format("0:86400:%d:%d", r, d);
    }
    // An end at midnight goes back to 86400; otherwise 79200 to 0 would count as passing midnight
    // and be split into three lines.
    if (e == 0) {
        e = kDay;
    }
    if (s < e) {
        return wxString::Format("%d:%d:%d:%d", s, e, r, d);
    }
    // 79200 to 21600 becomes 0:21600 limited, 21600:79200 with -1 and 79200:86400 limited, the
    // form ParseThrottleSchedule recognises.
    return wxString::Format("0:%d:%d:%d\n%d:%d:-1:%d\n%d:86400:%d:%d", e, r, d, e, s, d, s, r, d);
}

int BackupsPerDay(std::int32_t intervalMinutes) {
    return 1440 / std::clamp<std::int32_t>(intervalMinutes, 120, 1440);
}

// The division cuts, yet the count survives: 7 a day gives 205 minutes, and 1440 / 205 is 7 again.
std::int32_t IntervalForBackupsPerDay(int perDay) {
    return 1440 / std::clamp(perDay, 1, 12);
}

ScheduledInterval SplitScheduledInterval(std::int64_t days) {
    days = std::max<std::int64_t>(days, 1);
    if (days % 7 == 0) {
        return {true, days / 7};
    }
    return {false, days};
}

std::int64_t JoinScheduledInterval(const ScheduledInterval& interval) {
    const std::int64_t count = std::max<std::int64_t>(interval.count, 1);
    return interval.weekly ? count * 7 : count;
}

// Amounts are cut to whole units: 30 hours show as 1 day. From 145 to 167 hours the division gives
// 0 weeks, which is raised to 1.
SuspendDuration SplitSuspendHours(std::int32_t hours) {
    if (hours <= 23) {
        return {0, std::max(hours, 1)};
    }
    if (hours <= 144) {
        return {1, hours / 24};
    }
    return {2, std::max(std::min(hours, 1008) / 168, 1)};
}

std::int32_t JoinSuspendHours(const SuspendDuration& duration) {
    static constexpr std::int32_t kHours[] = {1, 24, 168};
    return std::max(duration.amount, 1) * kHours[std::clamp(duration.unit, 0, 2)];
}

std::int32_t ParseTimeOfDay(const wxString& text) {
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    char extra = 0;
    const std::string utf8 = text.utf8_string();
    // The last %c matches only when something follows the seconds, so "7:30:15x" reads 4 items and
    // is refused; "7:30" reads 2 and gives 27000.
    const int read = std::sscanf(utf8.c_str(), "%d:%d:%d%c", &hours, &minutes, &seconds, &extra);
    if (read < 2 || read > 3 || hours < 0 || hours > 23 || minutes < 0 || minutes > 59 ||
        seconds < 0 || seconds > 59) {
        return -1;
    }
    return hours * 3600 + minutes * 60 + (read == 3 ? seconds : 0);
}

wxString FormatTimeOfDay(std::int32_t seconds) {
    // Adding kDay between the two remainders brings negative values into the day: -60 becomes
    // 86340, shown as 23:59.
    seconds = ((seconds % kDay) + kDay) % kDay;
    return wxString::Format("%02d:%02d", seconds / 3600, seconds / 60 % 60);
}

std::int64_t LimitToMegabytes(std::int64_t bytes) {
    if (bytes < 0) {
        return -1;
    }
    return (bytes + kMegabyte - 1) / kMegabyte;
}

std::int64_t MegabytesToLimit(std::int64_t megabytes) {
    return megabytes < 0 ? -1 : megabytes * kMegabyte;
}

SplitSize SplitByteSize(std::int64_t bytes) {
    constexpr std::int64_t kGigabyte = 1024 * kMegabyte;
    if (bytes >= kGigabyte && bytes <= (std::int64_t{1} << 60)) {
        return {true, bytes / kGigabyte, kUnitGB};
    }
    if (bytes >= kMegabyte) {
        return {true, bytes / kMegabyte, kUnitMB};
    }
    return {};
}

std::int64_t JoinByteSize(std::int64_t value, int unit) {
    switch (unit) {
        case kUnitMB:
            return value * kMegabyte;
        case kUnitGB:
            return value * 1024 * kMegabyte;
        default:
            return -1;
    }
}

bool IsNetConnFiltered(const wxString& filter, const wxString& name) {
    const wxArrayString entries = wxSplit(filter, ' ', '\0');
    return !name.empty() && entries.Index(name, true) != wxNOT_FOUND;
}

wxString WithNetConnFilterEntry(const wxString& filter, const wxString& name, bool filtered) {
    wxArrayString kept;
    for (const wxString& entry : wxSplit(filter, ' ', '\0')) {
        // The name is dropped in either case and appended again when filtered, so it cannot occur
        // twice.
        if (!entry.empty() && entry != name) {
            kept.push_back(entry);
        }
    }
    if (filtered && !name.empty()) {
        kept.push_back(name);
    }
    return wxJoin(kept, ' ', '\0');
}

wxString SharePathProblem(const wxString& share) {
    wxString path = share;
    path.Replace("\\", "/");
    if (!path.StartsWith("//")) {
        return "A share's path begins with // and the server's name.";
    }
    const wxArrayString parts = wxSplit(path.Mid(2), '/', '\0');
    if (parts.size() < 2) {
        return "Name the server and the share: //server/share.";
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        // One slash may end the path after the share: "//server/share/" passes, while "//server/"
        // fails because the empty part is the share itself.
        if ((parts[i].empty() && !(last && i >= 2)) || parts[i] == "." || parts[i] == "..") {
            return "The path has an empty, \".\" or \"..\" part.";
        }
    }
    return wxString();
}

wxString ShareWithBackslashes(const wxString& share) {
    wxString path = share;
    path.Replace("/", "\\");
    return path;
}

}  // namespace brelloc::conf
