// The figures of the selection against the account's storage quota, as the main window shows
// them: the quota level, the status bar's fields, the gauge's scale and shares, the texts of the
// quota row, where the labels above the gauge go, and the throttle that keeps redraws to a third
// of the time. Plain values in, plain values out: the window only draws them.
//
// Threads: any; nothing here is shared.
#pragma once

#include <cstdint>
#include <vector>

#include <wx/datetime.h>
#include <wx/string.h>

namespace brelloc::conf {

inline constexpr std::int64_t kUnlimitedQuota = -1;

struct QuotaAccount {
    std::int64_t quota = kUnlimitedQuota;  // bytes; -1 unlimited, 0 no space
    std::int64_t used = 0;                 // bytes; known when above 0
    std::int64_t minimumZoom = std::int64_t{1} << 30;
    std::int64_t breakThreshold = std::int64_t{100} << 30;
    // Percentages of the quota at which the level becomes 2, 3 and 4.
    std::int32_t levelPercent[3] = {80, 90, 100};

    bool Limited() const { return quota >= 0; }  // any negative quota reads as unlimited
    bool UsedKnown() const { return used > 0; }
};

// From the service's cache ("quota", "quotaused", "quotaminimumzoom",
// "quotabreakthreshold") and the brand's level percentages; defaults where they are missing.
QuotaAccount ReadQuotaAccount();

// 0 to 4: 4 over quota (or no space at all), 3 and 2 nearly full, 1 less than 3 GiB left.
int QuotaLevel(const QuotaAccount& account, std::int64_t selected);
// The space used and the selection together go past a limited quota (the Save warns first).
bool ExceedsQuota(const QuotaAccount& account, std::int64_t selected);

// The status bar's relative field widths: 3 fields when unlimited, else 5.
std::vector<int> StatusFieldWidths(const QuotaAccount& account);
// The status bar's fields from field 1 on (field 0 is the worker's): the quota, the selection's
// size (with used + selected when the used space is known), the space left, the file count. The
// size and space fields are empty while the quota row shows them.
std::vector<wxString> StatusFields(const QuotaAccount& account, std::int64_t files,
                                   std::int64_t bytes, bool quotaAreaShown);

enum class GaugeStyle { Normal = 0, Warning = 1, Full = 2, OverQuota = 3 };

struct QuotaFigures {
    int level = 0;
    bool overQuota = false;  // level 4: the quota row shows on every tab
    wxString selected, used, remaining;
    bool remainingIsText = false;  // over quota: the text in place of the size
    std::int64_t scale = 0;
    bool zoomed = false;
    wxString sumLabel, scaleLabel, quotaLabel;
    float selectedShare = 0;  // of 1000
    float usedShare = 0;
    GaugeStyle style = GaugeStyle::Normal;
    int stateImage = 3081;
    int remainingCaption = 22013;
};

// The quota row and the gauge for `bytes` selected (negative counts as 0).
QuotaFigures ComputeQuotaFigures(const QuotaAccount& account, std::int64_t bytes);

struct GaugeLabelPlace {
    int x = 0;
    bool shown = true;
};
struct GaugeLabels {
    GaugeLabelPlace caption, sum, scale, quota;
};
struct GaugeLabelWidths {
    int caption = 0, sum = 0, scale = 0, quota = 0;
};

// Where the labels above a gauge at `gaugeX`, `gaugeWidth` pixels wide, go: the caption at its
// left edge, the sum centred over the filled part's last pixel column (`filledEnd`), the scale
// (only while zoomed) at the golden section, the quota at its right end; a label that would run
// into its left neighbour is hidden (5 pixels kept on its left, 4 on the neighbour's right).
GaugeLabels PlaceGaugeLabels(int gaugeX, int gaugeWidth, int filledEnd, bool zoomed,
                             const GaugeLabelWidths& widths);

// At most one redraw per three drawing durations, and never more than 8 ticks skipped in a row.
class RedrawThrottle {
public:
    // Whether the run at `now` (milliseconds, wrapping) is skipped; counts the skip.
    bool Skip(std::uint32_t now);
    // The run that began at `began` ended at `ended`.
    void Ran(std::uint32_t began, std::uint32_t ended);

private:
    std::uint32_t m_lastDuration = 0;
    std::uint32_t m_lastEnd = 0;
    std::int32_t m_skips = 0;
};

// The notice below the tabs as the account's end nears: the days left (whole days from today's
// midnight), or that it ended. An ended account hides the quota area on every tab.
struct ExpiryNotice {
    bool shown = false;
    bool expired = false;
    wxString text;
};
// `warningDays`: how long before the end the notice shows (none at 0 or less); `renewalType` 1
// (the account renews by itself) leaves out the days-left notice, not the ended one.
ExpiryNotice AccountExpiryNotice(std::int32_t warningDays, const wxDateTime& expiration,
                                 const wxDateTime& now, std::int32_t renewalType);
// From the brand's warning days and the service's cache ("accountexpiration", "renewaltype").
ExpiryNotice CurrentExpiryNotice();

}  // namespace brelloc::conf
