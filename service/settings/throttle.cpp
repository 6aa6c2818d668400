/*
 * Checks, repairs and evaluates bandwidth schedules, which are text lines of the form
 * start:end:rate:days. Times are seconds since midnight, days is a bit mask with Sunday as bit 0,
 * and a rate of -1 means no limit. Validation reduces a text to one window or to a morning, day
 * and evening triple, and lookup takes the first window that matches. GetCurrentThrottleRate
 * combines the stored schedule, the automatic one and the speed cap, and keeps the result behind a
 * mutex until the next change.
 */
#include "service/settings/throttle.h"

#include <wx/log.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "service/settings/cachesettings.h"
#include "service/settings/localcalendar.h"
#include "service/settings/optionssettings.h"

namespace {

constexpr std::int32_t kAllDays = 2047;
constexpr std::int32_t kDay = 86400;

struct Window {
    std::int32_t start = 0;
    std::int32_t end = 0;
    std::int32_t rate = 0;
    std::int32_t days = kAllDays;
};

// Split at "\n" with no limit: "" is one empty line, a final "\n" adds an empty line.
std::vector<std::string> lines(const wxString& text) {
    std::vector<std::string> out;
    std::string all = text.utf8_string();
    size_t start = 0;
    while (true) {
        size_t end = all.find('\n', start);
        // For the last line `end` is npos, and substr cuts the oversized count down to what is
        // left.
        out.push_back(all.substr(start, end - start));
        if (end == std::string::npos)
            return out;
        start = end + 1;
    }
}

// Writes `window` only on success. The day mask is optional: "0:3600:64000" is taken as valid on
// all days.
bool parse(const std::string& line, Window& window) {
    Window w;
    if (std::sscanf(line.c_str(), "%d:%d:%d:%d", &w.start, &w.end, &w.rate, &w.days) == 4) {
        window = w;
        return true;
    }
    w.days = kAllDays;
    if (std::sscanf(line.c_str(), "%d:%d:%d", &w.start, &w.end, &w.rate) == 3) {
        window = w;
        return true;
    }
    return false;
}

// The week days of a window's morning part: each evening's next day (Saturday -> Sunday).
std::int32_t nextDays(std::int32_t days) {
    std::int32_t week = days & 0x7F;
    // Rotates the seven day bits by one and leaves the higher bits alone: Saturday only (64)
    // becomes Sunday only (1), and 2047 stays 2047.
    return (days & ~0x7F) | (((week << 1) | (week >> 6)) & 0x7F);
}

bool clamp(std::int32_t& value) {
    std::int32_t clamped = std::clamp(value, 0, kDay);
    bool changed = clamped != value;
    value = clamped;
    return changed;
}

// Inverts the result so that, as with clamp, true means the value was changed.
bool snap(std::int32_t& rate) {
    return !SnapThrottleRate(rate);
}

wxString format(const Window& w) {
    return wxString::Format("%d:%d:%d:%d", w.start, w.end, w.rate, w.days);
}

// Returns false so that validators can replace the text and report it in one statement.
bool replaceWithDefault(wxString& text) {
    text = DefaultThrottleSchedule();
    return false;
}

bool validateOne(wxString& text, const std::string& line) {
    Window w;
    if (!parse(line, w))
        return replaceWithDefault(text);
    bool changed = clamp(w.start);
    // The call stands before `|| changed` so that it runs even after an earlier correction; the
    // other way round, short-circuiting would skip it.
    changed = clamp(w.end) || changed;
    changed = snap(w.rate) || changed;
    if (!changed && w.end >= w.start)
        return true;
    // An end before the start means the window crosses midnight. "79200:21600:64000:64" becomes
    // "0:21600:64000:1", "21600:79200:-1:64" and "79200:86400:64000:64": the limited night in two
    // parts, with the morning moved to Sunday.
    if (w.end < w.start) {
        Window morning{0, w.end, w.rate, nextDays(w.days)};
        Window day{w.end, w.start, -1, w.days};
        Window evening{w.start, kDay, w.rate, w.days};
        text = format(morning) + "\n" + format(day) + "\n" + format(evening);
    } else {
        text = format(w);
    }
    return false;
}

bool validateThree(wxString& text, const std::vector<std::string>& parts) {
    std::vector<Window> w(3);
    for (int i = 0; i < 3; ++i) {
        if (!parse(parts[i], w[i]))
            return replaceWithDefault(text);
    }
    // Lines may come in any order. Sorting serves the shape test, and if nothing needs correcting
    // the text keeps its original order.
    std::stable_sort(w.begin(), w.end(),
                     [](const Window& a, const Window& b) { return a.start < b.start; });
    bool daysMatch =
        w[1].days == w[2].days && (w[0].days == w[1].days || w[0].days == nextDays(w[1].days));
    // The three windows must cover the day without gaps, with the same limit at both ends and none
    // in the middle. The outer bounds are thereby fixed at 0 and 86400, so only the inner ones are
    // clamped below, and equal neighbours stay equal.
    bool shaped = w[0].start == 0 && w[2].end == kDay && w[0].end == w[1].start &&
                  w[1].end == w[2].start && w[1].rate == -1 && w[0].rate != -1 &&
                  w[0].rate == w[2].rate && daysMatch;
    if (!shaped)
        return replaceWithDefault(text);
    bool changed = clamp(w[0].end);
    changed = clamp(w[1].start) || changed;
    changed = clamp(w[1].end) || changed;
    changed = clamp(w[2].start) || changed;
    changed = snap(w[0].rate) || changed;
    changed = snap(w[2].rate) || changed;
    if (!changed)
        return true;
    text = format(w[0]) + "\n" + format(w[1]) + "\n" + format(w[2]);
    return false;
}

// Holds the last result with the inputs it was computed from; access goes through `mutex`.
struct EvaluationCache {
    std::mutex mutex;
    bool filled = false;
    wxString schedule;
    wxString automatic;
    bool userActive = false;
    wxDateTime nextChange;
    std::int32_t rate = -1;
};

EvaluationCache& cache() {
    static EvaluationCache instance;
    return instance;
}

}  // namespace

wxString DefaultThrottleSchedule() {
    // Made once: every read of the throttle setting passes it, and the toolkit's formatting
    // takes kilobytes of stack on each upload fiber that reads it.
    static const wxString text = wxString::FromUTF8("0:86400:-1:" + std::to_string(kAllDays));
    return text;
}

bool SnapThrottleRate(std::int32_t& rate) {
    static const std::int32_t kept[] = {0,      64000,   128000,  256000,  512000,
                                        768000, 1000000, 2000000, 3000000, -1};
    if (std::find(std::begin(kept), std::end(kept), rate) != std::end(kept))
        return true;
    // Each threshold is the midpoint between two kept rates, and an exact midpoint goes down:
    // 96000 becomes 64000 and 96001 becomes 128000. Negative rates other than -1 become -1.
    if (rate > 2500000)
        rate = 3000000;
    else if (rate > 1500000)
        rate = 2000000;
    else if (rate >= 884001)
        rate = 1000000;
    else if (rate >= 640001)
        rate = 768000;
    else if (rate >= 384001)
        rate = 512000;
    else if (rate >= 192001)
        rate = 256000;
    else if (rate >= 96001)
        rate = 128000;
    else if (rate >= 1)
        rate = 64000;
    else
        rate = -1;
    return false;
}

// Returns true only when the text was left as it was. A trailing newline counts as another line,
// so a single window followed by one has two lines and is replaced by the default.
bool ValidateThrottleSchedule(wxString& text) {
    std::vector<std::string> parts = lines(text);
    if (parts.size() == 1)
        return validateOne(text, parts[0]);
    if (parts.size() == 3)
        return validateThree(text, parts);
    return replaceWithDefault(text);
}

// Empty text means no automatic limit. Otherwise the factor is a percentage: 50 with a bandwidth
// of 2000000 gives an all-day rate of 1000000.
wxString GetAutoThrottleSchedule() {
    std::int32_t factor = OptionsSettings::GetPelkFactor();
    if (factor == 100)
        return wxString();
    std::int64_t bandwidth = CacheSettings::GetBandwidth();
    if (bandwidth == 0)
        bandwidth = OptionsSettings::GetSpeedCap();
    auto rate = static_cast<std::int32_t>(static_cast<std::uint32_t>(
        static_cast<std::uint64_t>(static_cast<std::int64_t>(factor) * bandwidth / 100)));
    return wxString::FromUTF8("0:86400:" + std::to_string(rate) + ":" + std::to_string(kAllDays));
}

// `time` is both input and output: it supplies the week day and returns when the answer should be
// looked up again.
std::int32_t LookupThrottleSchedule(wxDateTime& time, const wxString& schedule,
                                    std::int32_t seconds) {
    std::time_t t = time.GetTicks();
    int weekDay = LocalCalendar::WeekDay(t);
    for (const std::string& line : lines(schedule)) {
        Window w;
        if (!parse(line, w))
            break;
        // Both ends are inclusive, so at a shared boundary the earlier line wins.
        if (!(w.days & (1 << weekDay)) || seconds < w.start || seconds > w.end)
            continue;
        // An end of 5400 gives 1:30:00 today. A full-day end would be hour 24, so it is expressed
        // as midnight of the following day.
        if (w.end < kDay) {
            time = wxDateTime(
                LocalCalendar::AtTimeOfDay(t, w.end / 3600, (w.end / 60) % 60, w.end % 60));
        } else {
            time = wxDateTime(LocalCalendar::AddDays(LocalCalendar::AtTimeOfDay(t, 0, 0, 0), 1));
        }
        return w.rate;
    }
    // With no matching window, or after an unreadable line, there is no limit and the next look is
    // 15 seconds later.
    time = wxDateTime(static_cast<std::time_t>(t + 15));
    return -1;
}

std::int32_t ThrottleDaysAt(const wxString& schedule, int weekDay, std::int32_t seconds) {
    std::int32_t days = kAllDays;
    for (const std::string& line : lines(schedule)) {
        Window w;
        days = kAllDays;
        if (!parse(line, w))
            break;
        // If no window matches, the mask of the last line read is what gets returned.
        days = w.days;
        if ((w.days & (1 << weekDay)) && seconds >= w.start && seconds <= w.end)
            break;
    }
    return days;
}

std::int32_t GetThrottleDays() {
    // Week day and seconds come from the same instant, so they cannot fall on different sides of
    // midnight.
    const std::time_t now = std::time(nullptr);
    return ThrottleDaysAt(OptionsSettings::GetThrottle(), LocalCalendar::WeekDay(now),
                          LocalCalendar::SecondsSinceMidnight(now));
}

std::int32_t GetCurrentThrottleRate(bool userActive, const wxDateTime& now) {
    wxString schedule = OptionsSettings::GetThrottle();
    wxString automatic = GetAutoThrottleSchedule();
    bool automaticApplies = userActive && !automatic.empty();
    EvaluationCache& c = cache();
    std::lock_guard lock(c.mutex);
    if (c.filled && c.schedule == schedule && c.automatic == automatic &&
        c.userActive == userActive && now < c.nextChange)
        return c.rate;
    c.schedule = schedule;
    c.automatic = automatic;
    c.userActive = userActive;
    int seconds = LocalCalendar::SecondsSinceMidnight(now.GetTicks());
    wxDateTime scheduleTime = now;
    wxDateTime automaticTime = now;
    std::int32_t scheduleRate = LookupThrottleSchedule(scheduleTime, schedule, seconds);
    std::int32_t automaticRate = LookupThrottleSchedule(automaticTime, automatic, seconds);
    std::int32_t rate = scheduleRate;
    // The lower limit wins and -1 loses to a real one: 512000 against an automatic 256000 gives
    // 256000, and 128000 against 256000 stays 128000.
    if (automaticApplies && !(scheduleRate != -1 && scheduleRate < automaticRate) &&
        automaticRate != -1)
        rate = automaticRate;
    // The automatic limit's next change matters only while it applies.
    c.nextChange = automaticApplies && automaticTime < scheduleTime ? automaticTime : scheduleTime;
    std::int64_t cap = OptionsSettings::GetSpeedCap();
    // Applied last, so the cap also limits an otherwise unlimited rate.
    if (cap != -1 && (rate == -1 || rate > cap))
        rate = static_cast<std::int32_t>(std::min<std::int64_t>(cap, INT32_MAX));
    c.rate = rate;
    c.filled = true;
    return rate;
}

std::int32_t GetThrottleRateNow(bool userActive) {
    return GetCurrentThrottleRate(userActive, wxDateTime::Now());
}

void ResetThrottleCacheForTesting() {
    std::lock_guard lock(cache().mutex);
    // Clearing the flag is enough, as the next evaluation overwrites the other fields.
    cache().filled = false;
}
