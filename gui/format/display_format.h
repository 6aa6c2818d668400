// Sizes, counts and durations as the desktop programs show them. Unit names and suffixes
// are texts of the branding bundle by id (a missing text counts as empty); the numbers follow
// fixed patterns. In every singular/plural pair the singular is used for exactly 1.
#pragma once

#include <cstdint>

#include <wx/string.h>

namespace brelloc::gui {

// Bytes with the largest unit that fits, one decimal. Coarse: below 1 GiB in whole MB,
// rounded down to hundreds above 100 and to quarters above 25; anything below 1 MiB reads
// as 1 MB.
wxString FormatByteSize(std::int64_t bytes, bool coarse = false);
// Whole kilobytes rounded up, with comma thousands groups ("1,000 KB").
wxString FormatKilobytes(std::int64_t bytes);
// The largest non-zero unit (month of 30 days down to second), smaller units carried by halves.
wxString FormatDuration(std::uint32_t seconds);
// Days, hours or minutes; below one minute reads as one minute.
wxString FormatTimeSpanCoarse(std::int64_t minutes);
// With a thousands, millions, billions or trillions suffix, one decimal.
wxString FormatCount(std::int64_t value);
// A locale time or date pattern ("h:mm tt", "M/d/yyyy") rewritten for strftime.
wxString LocaleTimeFormatToStrftime(const wxString& pattern);
wxString LocaleDateFormatToStrftime(const wxString& pattern);
// The quota gauge's scale for `value` bytes: the minimum zoom doubled until it holds the value,
// or the quota once that reaches a fifth of it. A minimum of 0 or less starts from 1 MiB, so
// the doubling always ends.
std::int64_t ZoomScale(std::int64_t value, std::int64_t minimumZoom, std::int64_t quota);

}  // namespace brelloc::gui
