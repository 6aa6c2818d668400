/*
 * Handles the command-line verbs that set the schedule, throttle, performance value and suspension
 * by writing the settings stores. Schedule, throttle and performance follow one path: check the
 * argument count, range-check the text, ask Refused about forced or read-only settings, then
 * write, so a bad argument or a locked setting changes nothing. The suspend command goes straight
 * from parsing to writing. The schedule and suspend handlers write several related settings, so
 * they read the old values first and put them back if a later write fails.
 */
#include "service/cli/settings_commands.h"

#include <wx/datetime.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "service/settings/optionssettings.h"
#include "service/settings/schedulingsettings.h"
#include "service/settings/statesettings.h"

namespace brelloc::cli {

namespace {

// Keeps empty parts, which lets callers detect stray separators: "a," gives "a" and "", and an
// empty text gives one empty part. On the last round `at` is npos, and substr cuts the oversized
// count down to the end of the text.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) {
            return parts;
        }
        start = at + 1;
    }
}

// Digits only (a leading "-" when `allowMinus`), within [low, high].
bool StrictNumber(const std::string& text, long long low, long long high, bool allowMinus,
                  long long& value) {
    // Starts after the minus sign, so a lone "-" has no digits left and fails just as an empty
    // text does. The limit of 12 digits keeps std::stoll below from overflowing and throwing.
    std::size_t i = allowMinus && !text.empty() && text[0] == '-' ? 1 : 0;
    if (i == text.size() || text.size() - i > 12) {
        return false;
    }
    for (std::size_t j = i; j < text.size(); ++j) {
        if (text[j] < '0' || text[j] > '9') {
            return false;
        }
    }
    value = std::stoll(text);
    return value >= low && value <= high;
}

// "%H:%M:%S" at the start of the text; what follows a valid time is ignored.
std::optional<wxDateTime> ParseTime(const std::string& text) {
    // Each part takes one or two digits, so "8:5:0" is a valid time, while in "123:00:00" the
    // third digit stands where a colon must be and the text is refused.
    int parts[3];
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != ':') {
                return std::nullopt;
            }
            ++at;
        }
        std::size_t digits = 0;
        int value = 0;
        while (at < text.size() && digits < 2 && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + (text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0) {
            return std::nullopt;
        }
        parts[i] = value;
    }
    if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) {
        return std::nullopt;
    }
    wxDateTime time = wxDateTime::Today();
    time.SetHour(static_cast<wxDateTime::wxDateTime_t>(parts[0]));
    time.SetMinute(static_cast<wxDateTime::wxDateTime_t>(parts[1]));
    time.SetSecond(static_cast<wxDateTime::wxDateTime_t>(parts[2]));
    return time;
}

// Returns 0 when the setting may be changed, so callers can test and return the result in one if
// statement. Forced is looked at first: a setting that is both forced and read-only gets the admin
// message.
int Refused(CliIo& io, bool forced, bool readOnly, const char* what) {
    if (forced) {
        io.err << "Cannot " << what << " because it is forced by your admin\n";
        return 1;
    }
    if (readOnly) {
        io.err << "Cannot " << what
               << " because you have insufficient permissions to modify the registry key\n";
        return 1;
    }
    return 0;
}

}  // namespace

bool ParseWholeNumber(const std::string& text, long long& value) {
    if (text.empty()) {
        return false;
    }
    // strtoll reports overflow through errno and does not clear it on success, so an older error
    // would otherwise make a good number fail.
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end != text.c_str() && *end == '\0';
}

int ScheduleCommand(const Args& args, CliIo& io) {
    constexpr const char* kForm =
        "auto or \"daily|day|interval|HH:MM:SS\" or \"weekly|day|interval|HH:MM:SS\"";
    if (args.size() != 3) {
        io.err << "Usage: /schedule " << kForm << " (one argument)\n";
        return 1;
    }
    const bool automatic = AsciiLower(args[2]) == "auto";
    bool weekly = false;
    long long day = 0;
    long long interval = 0;
    wxDateTime time;
    if (!automatic) {
        const std::vector<std::string> fields = Split(args[2], '|');
        const auto bad = [&](const std::string& what) {
            io.err << "Invalid schedule " << args[2] << ": " << what << "\n";
            return kBadArguments;
        };
        if (fields.size() != 4) {
            return bad(std::string("expected ") + kForm);
        }
        const std::string kind = AsciiLower(fields[0]);
        weekly = kind == "weekly";
        if (!weekly && kind != "daily") {
            return bad("the kind " + fields[0] + " is neither daily nor weekly");
        }
        // The day is checked for a daily schedule too, although it is stored just for a weekly
        // one.
        if (!ParseWholeNumber(fields[1], day) || day < 0 || day > 6) {
            return bad("the day " + fields[1] + " is not 0 to 6");
        }
        if (!ParseWholeNumber(fields[2], interval) || interval < 1 || interval > 49) {
            return bad("the interval " + fields[2] + " is not 1 to 49");
        }
        std::optional<wxDateTime> parsed = ParseTime(fields[3]);
        if (!parsed) {
            return bad("the time " + fields[3] + " is not HH:MM:SS");
        }
        time = *parsed;
    }
    // All four settings are checked before the first write, even for "auto", which writes one of
    // them.
    if (int refused = Refused(io,
                              SchedulingSettings::IsAutomaticForced() ||
                                  SchedulingSettings::IsScheduledTimeForced() ||
                                  SchedulingSettings::IsScheduledIntervalForced() ||
                                  SchedulingSettings::IsScheduledDayForced(),
                              SchedulingSettings::IsAutomaticReadOnly() ||
                                  SchedulingSettings::IsScheduledTimeReadOnly() ||
                                  SchedulingSettings::IsScheduledIntervalReadOnly() ||
                                  SchedulingSettings::IsScheduledDayReadOnly(),
                              "set schedule")) {
        return refused;
    }
    const bool oldAutomatic = SchedulingSettings::GetAutomatic();
    const wxDateTime oldTime = SchedulingSettings::GetScheduledTime();
    const std::int64_t oldInterval = SchedulingSettings::GetScheduledInterval();
    // Each step that succeeded is undone when a later one fails; the day, written last, never
    // needs undoing.
    int written = 0;
    // `written` counts the writes that went through before the failing one. If the interval write
    // fails, it is 2, so the time and the automatic flag are restored and the interval is left
    // alone; if the day write fails, it is 3 and all three are restored.
    bool ok = SchedulingSettings::SetAutomatic(automatic);
    // "Auto" keeps the time and interval of the schedule it replaces.
    if (ok && !automatic) {
        ++written;
        ok = SchedulingSettings::SetScheduledTime(time);
        if (ok) {
            ++written;
            // A weekly interval is stored as days: "weekly|3|2|21:30:05" stores 14, and the
            // largest, 49 weeks, stores 343.
            ok = SchedulingSettings::SetScheduledInterval(weekly ? interval * 7 : interval);
        }
        if (ok && weekly) {
            ++written;
            ok = SchedulingSettings::SetScheduledDay(static_cast<std::int32_t>(day));
        }
    }
    if (ok) {
        return 0;
    }
    if (written >= 3) {
        SchedulingSettings::SetScheduledInterval(oldInterval);
    }
    if (written >= 2) {
        SchedulingSettings::SetScheduledTime(oldTime);
    }
    if (written >= 1) {
        SchedulingSettings::SetAutomatic(oldAutomatic);
    }
    return 1;
}

int ThrottleCommand(const Args& args, CliIo& io) {
    if (args.size() != 3) {
        return 1;
    }
    const std::string& text = args[2];
    // The parsed numbers are dropped; they serve just as range checks, and the text itself is what
    // gets stored. A trailing comma makes Split return an empty entry, which lacks the four fields
    // and so refuses the whole text.
    bool valid = !text.empty();
    for (const std::string& entry : Split(text, ',')) {
        const std::vector<std::string> fields = Split(entry, ':');
        long long value;
        valid = valid && fields.size() == 4 && StrictNumber(fields[0], 0, 86400, false, value) &&
                StrictNumber(fields[1], 0, 86400, false, value) &&
                StrictNumber(fields[2], -1, 2147483647, true, value) &&
                StrictNumber(fields[3], 0, 127, false, value);
    }
    if (!valid) {
        io.err << "Invalid throttle schedule: " << text << "\n";
        return 1;
    }
    if (int refused = Refused(io, OptionsSettings::IsThrottleForced(),
                              OptionsSettings::IsThrottleReadOnly(), "set throttle schedule")) {
        return refused;
    }
    // Entries are stored one to a line. The checks above let commas through nowhere but between
    // entries, so each comma can become a line break.
    std::string lines = text;
    for (char& c : lines) {
        if (c == ',') {
            c = '\n';
        }
    }
    return OptionsSettings::SetThrottle(wxString::FromUTF8(lines.c_str())) ? 0 : 1;
}

int PerformanceCommand(const Args& args, CliIo& io) {
    long long value;
    if (args.size() != 3) {
        return 1;
    }
    // ParseWholeNumber allows leading blanks, so " 40" stores 40. The range check also makes the
    // cast to 32 bits below lossless.
    if (!ParseWholeNumber(args[2], value) || value < 0 || value > 100) {
        return kBadArguments;
    }
    if (int refused = Refused(io, OptionsSettings::IsPelkFactorForced(),
                              OptionsSettings::IsPelkFactorReadOnly(),
                              "set auto throttle performance value")) {
        return refused;
    }
    return OptionsSettings::SetPelkFactor(static_cast<std::int32_t>(value)) ? 0 : 1;
}

int SuspendCommand(const Args& args, CliIo& io) {
    long long hours;
    if (args.size() != 3) {
        return 1;
    }
    if (!ParseWholeNumber(args[2], hours)) {
        return kBadArguments;
    }
    // Out-of-range hours are replaced, not refused: 2000 and -2 both become 6, while -1 and 1008
    // are kept. This also bounds the value for the 32-bit cast below.
    if (hours > 1008 || hours < -1) {
        hours = 6;
    }
    if (hours == 0) {
        if (!OptionsSettings::SetSuspend(false)) {
            io.err << "Failed to turn off suspend\n";
            return 1;
        }
        return 0;
    }
    const bool oldSuspend = OptionsSettings::GetSuspend();
    const std::int32_t oldHours = OptionsSettings::GetSuspendHours();
    if (!OptionsSettings::SetSuspend(true)) {
        io.err << "Failed to set suspend\n";
        return 1;
    }
    if (!OptionsSettings::SetSuspendHours(static_cast<std::int32_t>(hours))) {
        io.err << "Failed to set suspend hours\n";
        OptionsSettings::SetSuspend(oldSuspend);
        return 1;
    }
    if (!StateSettings::SetSuspendedDate(wxDateTime::Now())) {
        io.err << "Failed to set suspend date\n";
        OptionsSettings::SetSuspendHours(oldHours);
        OptionsSettings::SetSuspend(oldSuspend);
        return 1;
    }
    return 0;
}

int SwitchSuspendedModeCommand(const Args&, CliIo& io) {
    if (int refused = Refused(io, OptionsSettings::IsSuspendForced(),
                              OptionsSettings::IsSuspendReadOnly(), "switch suspended mode")) {
        return refused;
    }
    const bool suspend = !OptionsSettings::GetSuspend();
    if (!OptionsSettings::SetSuspend(suspend)) {
        io.err << "Failed to switch suspended mode\n";
        return 1;
    }
    if (suspend) {
        StateSettings::SetSuspendedDate(wxDateTime::Now());
    }
    // This runs for both directions of the switch. A stored count of 0 or -1 becomes 6.
    if (OptionsSettings::GetSuspendHours() <= 0) {
        OptionsSettings::SetSuspendHours(6);
    }
    return 0;
}

int NextBackupCommand(const Args&, CliIo& io) {
    if (SchedulingSettings::GetAutomatic()) {
        io.out << "auto\n";
        return 0;
    }
    // GetTicks gives seconds since the Unix epoch, so the time is printed as one plain number, not
    // as a formatted date.
    io.out << static_cast<long long>(SchedulingSettings::GetNextScheduledBackupTime().GetTicks())
           << "\n";
    return 0;
}

}  // namespace brelloc::cli
