/*
 * Turns sizes, durations and counts into short texts for display, rewrites locale date and time
 * patterns for strftime, and chooses a scale for a value measured against a quota. The size,
 * duration and count functions pick one unit and fetch its name through Text(), which prefers the
 * brand's wording. The pattern functions depend on the order of their replacement steps.
 */
#include "gui/format/display_format.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "service/branding/branding.h"

namespace brelloc::gui {

namespace {

wxString Text(std::uint32_t id) {
    const wxString text = Branding::GetText(id);
    if (!text.empty()) {
        return text;
    }
    // A brand without the units still shows sizes and durations with units.
    static const char* const kSizes[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
    // Singular and plural alternate from id 1166, which Unit() relies on: 1170 is "hour" and 1171
    // "hours". Ids outside both ranges stay empty when the brand has no text.
    static const char* const kTimes[] = {"second", "seconds", "minute", "minutes",
                                         "hour",   "hours",   "day",    "days",
                                         "week",   "weeks",   "month",  "months"};
    if (id >= 1152 && id <= 1158) {
        return kSizes[id - 1152];
    }
    return id >= 1166 && id <= 1177 ? wxString(kTimes[id - 1166]) : text;
}

// Singular (even id) for exactly 1, else the plural.
wxString Unit(std::uint32_t singular, std::int64_t count) {
    return Text(count == 1 ? singular : singular + 1);
}

wxString OneDecimal(float value, std::uint32_t unit) {
    return wxString::Format("%.1f %s", static_cast<double>(value), Text(unit));
}

}  // namespace

wxString FormatByteSize(std::int64_t bytes, bool coarse) {
    // A float keeps 24 significant bits, so a size just below a step can round up to it:
    // 1073741823 shows as "1.0 GB".
    const float value = static_cast<float>(bytes);
    struct Step {
        float size;
        std::uint32_t unit;
    };
    static const std::array<Step, 4> large = {{{1152921504606846976.0f, 1158},
                                               {1125899906842624.0f, 1157},
                                               {1099511627776.0f, 1156},
                                               {1073741824.0f, 1155}}};
    for (const Step& step : large) {
        if (value >= step.size) {
            return OneDecimal(value / step.size, step.unit);
        }
    }
    if (value >= 1048576.0f) {
        const float megabytes = value / 1048576.0f;
        if (!coarse) {
            return OneDecimal(megabytes, 1154);
        }
        // Rounds down to hundreds above 100 and to steps of 25 above 25: 260 MB gives 200, 99
        // gives 75, and 17.9 gives 17.
        int whole = static_cast<int>(megabytes);
        if (whole > 100) {
            whole = whole / 100 * 100;
        } else if (megabytes > 25.0f) {
            whole = whole / 25 * 25;
        }
        return wxString::Format("%d %s", whole, Text(1154));
    }
    // In coarse mode everything below one megabyte, zero included, reads as 1 MB.
    if (coarse) {
        return wxString::Format("%d %s", 1, Text(1154));
    }
    if (value >= 1024.0f) {
        return OneDecimal(value / 1024.0f, 1153);
    }
    return wxString::Format("%lld %s", static_cast<long long>(bytes), Text(1152));
}

wxString FormatKilobytes(std::int64_t bytes) {
    // Rounds a started kilobyte up, so 1025 bytes give 2. Testing the remainder avoids adding to
    // `bytes`, which could overflow.
    long long k = bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
    const wxString unit = " " + Text(1153);
    if (k < 0) {
        return unit;
    }
    if (k == 0) {
        return "0" + unit;
    }
    wxString digits;
    // Splits off three digits at a time from the right: 1234567 leaves ",567", then ",234,567",
    // with 1 in front. The zero padding keeps 1005 as "1,005".
    while (k >= 1000) {
        digits = wxString::Format(",%03lld", k % 1000) + digits;
        k /= 1000;
    }
    return wxString::Format("%lld", k) + digits + unit;
}

wxString FormatDuration(std::uint32_t total) {
    std::int64_t rest = total;
    std::int64_t months = rest / 2592000;
    rest %= 2592000;
    std::int64_t weeks = rest / 604800;
    rest %= 604800;
    std::int64_t days = rest / 86400;
    rest %= 86400;
    std::int64_t hours = rest / 3600;
    rest %= 3600;
    std::int64_t minutes = rest / 60;
    std::int64_t seconds = rest % 60;
    // Above an hour the seconds are rounded into the minutes, which may then be 60; the tests for
    // 30 below handle that as well.
    if (total > 3600) {
        if (seconds >= 30) {
            ++minutes;
        }
        seconds = 0;
    }
    auto show = [](std::int64_t count, std::uint32_t singular) {
        return wxString::Format("%d %s", static_cast<int>(count), Unit(singular, count));
    };
    // Each smaller unit rounds into the next, and a month counts as 30 days. 41 days are 1 month,
    // 1 week and 4 days: the 4 days make it 2 weeks, and these make it 2 months.
    if (months > 0) {
        hours += minutes >= 30;
        days += hours >= 12;
        weeks += days * 2 >= 7;
        months += weeks >= 2;
        return show(months, 1176);
    }
    // Less than 30 days remain here, at most 4 weeks and a day, so rounding cannot reach 5 weeks.
    if (weeks > 0) {
        hours += minutes >= 30;
        days += hours >= 12;
        weeks += days * 2 >= 7;
        return show(weeks, 1174);
    }
    if (days > 0) {
        hours += minutes >= 30;
        days += hours >= 12;
        // Rounding may fill the next unit: 6 days and 12 hours become 1 week, as 23 hours and 30
        // minutes become 1 day below.
        return days >= 7 ? show(1, 1174) : show(days, 1172);
    }
    if (hours > 0) {
        hours += minutes >= 30;
        return hours >= 24 ? show(1, 1172) : show(hours, 1170);
    }
    if (minutes > 0) {
        minutes += seconds >= 30;
        return show(minutes, 1168);
    }
    return show(seconds, 1166);
}

// Cuts off instead of rounding, unlike FormatDuration(): 119 minutes give 1 hour. Less than a
// minute still shows as 1 minute.
wxString FormatTimeSpanCoarse(std::int64_t minutes) {
    const std::int64_t hours = minutes / 60;
    const std::int64_t days = hours / 24;
    auto show = [](std::int64_t count, std::uint32_t singular) {
        return wxString::Format("%d %s", static_cast<int>(count), Unit(singular, count));
    };
    if (days >= 1) {
        return show(days, 1172);
    }
    if (hours >= 1) {
        return show(hours, 1170);
    }
    if (minutes >= 1) {
        return show(minutes, 1168);
    }
    return wxString::Format("1 %s", Text(1168));
}

wxString FormatCount(std::int64_t count) {
    const float value = static_cast<float>(count);
    struct Step {
        float size;
        std::uint32_t suffix;
    };
    // Steps of 1000, largest first, so 1500 gives 1.5 with text 20250. Text() has no built-in
    // names for these ids.
    static const std::array<Step, 4> steps = {
        {{1e12f, 20253}, {1e9f, 20252}, {1e6f, 20251}, {1e3f, 20250}}};
    for (const Step& step : steps) {
        if (value >= step.size) {
            return OneDecimal(value / step.size, step.suffix);
        }
    }
    return OneDecimal(value, 20249);
}

namespace {

wxString ReplaceInOrder(wxString text,
                        const std::vector<std::pair<const char*, const char*>>& steps) {
    // Each step works on the result of the one before, so longer runs of a letter must come before
    // shorter ones.
    for (const auto& [from, to] : steps) {
        text.Replace(from, to, true);
    }
    return text;
}

}  // namespace

wxString LocaleTimeFormatToStrftime(const wxString& pattern) {
    // The single "H" also matches inside the "%H" just made, and the third step repairs that:
    // "HH:mm" becomes "%H:mm", "%%H:mm", "%H:mm" and finally "%H:%M".
    return ReplaceInOrder(pattern, {{"HH", "%H"},
                                    {"H", "%H"},
                                    {"%%H", "%H"},
                                    {"hh", "%I"},
                                    {"h", "%I"},
                                    {"mm", "%M"},
                                    {"m", "%M"},
                                    {"ss", "%S"},
                                    {"s", "%S"},
                                    {"tt", "%p"},
                                    {"t", "%p"}});
}

wxString LocaleDateFormatToStrftime(const wxString& pattern) {
    // "dd" passes through "%d" and "%%d", which the last step turns back into "%d", so that step
    // must stay last.
    return ReplaceInOrder(pattern, {{"yyyy", "%Y"},
                                    {"yy", "%y"},
                                    {"MMMM", "%B"},
                                    {"MMM", "%b"},
                                    {"MM", "%m"},
                                    {"M", "%m"},
                                    {"dddd", "%A"},
                                    {"ddd", "%a"},
                                    {"dd", "%d"},
                                    {"d", "%d"},
                                    {"%%d", "%d"}});
}

// Doubles the scale until the value fits, but jumps to the quota once a doubled scale reaches a
// fifth of it. With no minimum and a quota of 100 MiB, 3 MiB gives 4 MiB, while 17 MiB would need
// 32 and gives the quota.
std::int64_t ZoomScale(std::int64_t value, std::int64_t minimumZoom, std::int64_t quota) {
    std::int64_t scale = minimumZoom > 0 ? minimumZoom : std::int64_t{1} << 20;
    const std::int64_t fifth = quota / 5;
    while (value > scale) {
        // Tested before doubling, because signed overflow is undefined.
        if (scale > INT64_MAX / 2) {
            return quota;
        }
        scale *= 2;
        if (scale >= fifth) {
            return quota;
        }
    }
    return scale;
}

}  // namespace brelloc::gui
