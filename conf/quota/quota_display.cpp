/*
 * Turns an account's quota, its used space and the current selection into the texts, shares,
 * colours and label positions that the windows show. QuotaLevel grades the fill level from 0 to 4,
 * and ComputeQuotaFigures builds the gauge's figures on that grade, while StatusFields words the
 * same numbers for a status bar. The calculations take their input as arguments; ReadQuotaAccount
 * and CurrentExpiryNotice are the entry points that gather it from the cache settings and the
 * brand. RedrawThrottle is separate and keeps its own timing between calls.
 */
#include "conf/quota/quota_display.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "gui/format/display_format.h"
#include "service/branding/branding.h"
#include "service/settings/cachesettings.h"
#include "service/settings/settingsaccess.h"
#include "service/settings/settingssection.h"

namespace brelloc::conf {

namespace {

constexpr std::int64_t kNearlyFullBytes = std::int64_t{3} << 30;

// The brand's text `id` with its arguments; `fallback` (same "%1" places) without a brand.
wxString BrandFormat(std::uint32_t id, const wxString& fallback,
                     const std::vector<wxString>& arguments) {
    wxString text = Branding::FormatString(id, arguments);
    if (!text.empty()) {
        return text;
    }
    text = fallback;
    // Runs from the highest number down, so that replacing "%1" cannot eat the start of a "%10".
    for (std::size_t i = arguments.size(); i > 0; --i) {
        text.Replace(wxString::Format("%%%zu", i), arguments[i - 1]);
    }
    return text;
}

// Sums of stored figures never wrap.
std::int64_t SaturatingSum(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}

wxString Size(std::int64_t bytes) {
    return gui::FormatByteSize(bytes);
}

}  // namespace

QuotaAccount ReadQuotaAccount() {
    QuotaAccount account;
    account.quota = CacheSettings::GetQuota();
    account.used = CacheSettings::GetQuotaUsed();
    // Without a settings section, both zoom values keep the defaults of QuotaAccount.
    if (SettingsSection* cache = CacheSettings::Section()) {
        account.minimumZoom = cache->GetInt64("quotaminimumzoom", account.minimumZoom);
        account.breakThreshold = cache->GetInt64("quotabreakthreshold", account.breakThreshold);
    }
    // The brand may override the three thresholds, with entry 0 belonging to level 2 and entry 2
    // to level 4. Zero or negative values leave the default in place.
    for (int i = 0; i < 3; ++i) {
        const std::int32_t percent = Branding::GetDword(6020 + static_cast<std::uint32_t>(i));
        if (percent > 0) {
            account.levelPercent[i] = percent;
        }
    }
    return account;
}

// Level 4 is the fullest. Levels 2 to 4 come from percentage thresholds, while level 1 means that
// none was reached but less than 3 GiB is left. An empty account with a 2 GiB quota is thus at
// level 1. The zero quota must be answered first, as the percentage divides by it.
int QuotaLevel(const QuotaAccount& account, std::int64_t selected) {
    if (account.quota == 0) {
        return 4;
    }
    if (!account.Limited()) {
        return 0;
    }
    const std::int64_t total =
        SaturatingSum(std::max<std::int64_t>(selected, 0), std::max<std::int64_t>(account.used, 0));
    // In 128 bits: a selection of exabytes must not wrap into a small percentage.
    const __int128 percent = static_cast<__int128>(total) * 100 / account.quota;
    // Tested from the top, so the highest threshold reached wins. The percentage is cut to a whole
    // number: 99.9 percent counts as 99 and does not reach a threshold of 100.
    for (int level = 4; level >= 2; --level) {
        if (percent >= account.levelPercent[level - 2]) {
            return level;
        }
    }
    return account.quota - total < kNearlyFullBytes ? 1 : 0;
}

// Exactly full does not exceed: 4 GiB used and 6 GiB selected fit a 10 GiB quota, and one byte
// more does not.
bool ExceedsQuota(const QuotaAccount& account, std::int64_t selected) {
    return account.Limited() &&
           SaturatingSum(std::max<std::int64_t>(selected, 0),
                         std::max<std::int64_t>(account.used, 0)) > account.quota;
}

// Negative widths are proportions, as wxStatusBar takes them. There is one more width than
// StatusFields returns texts: five against four with a limit, three against two without.
std::vector<int> StatusFieldWidths(const QuotaAccount& account) {
    if (!account.Limited()) {
        return {-3, -3, -2};
    }
    return {-3, -2, -3, -3, -2};
}

std::vector<wxString> StatusFields(const QuotaAccount& account, std::int64_t files,
                                   std::int64_t bytes, bool quotaAreaShown) {
    std::vector<wxString> fields;
    if (account.Limited()) {
        fields.push_back(BrandFormat(1265, "Quota: %1", {Size(account.quota)}));
    }
    // While the quota area shows these figures, the field stays empty but is still added, so that
    // the later fields keep their positions.
    if (quotaAreaShown) {
        fields.emplace_back();
    } else if (!account.Limited()) {
        fields.push_back(BrandFormat(1266, "Selected: %1", {Size(bytes)}));
    } else if (account.UsedKnown()) {
        fields.push_back(BrandFormat(1268, "Selected: %1 (total %2)",
                                     {Size(bytes), Size(SaturatingSum(account.used, bytes))}));
    } else {
        fields.push_back(BrandFormat(1267, "Selected: %1", {Size(bytes)}));
    }
    if (account.Limited()) {
        fields.push_back(
            quotaAreaShown
                ? wxString()
                : BrandFormat(1269, "Free: %1",
                              {Size(std::max<std::int64_t>(
                                  account.quota - SaturatingSum(account.used, bytes), 0))}));
    }
    fields.push_back(
        BrandFormat(1270, "Files: %1", {wxString::Format("%lld", static_cast<long long>(files))}));
    return fields;
}

QuotaFigures ComputeQuotaFigures(const QuotaAccount& account, std::int64_t bytes) {
    QuotaFigures figures;
    bytes = std::max<std::int64_t>(bytes, 0);
    figures.level = QuotaLevel(account, bytes);
    // Follows the level 4 threshold and not the quota itself, so an account that is just full can
    // set it while the style below is Full. The OverQuota style needs a total above the quota.
    figures.overQuota = figures.level == 4;
    // An account without a limit returns with just the level and this flag set; the labels and
    // shares keep their defaults.
    if (!account.Limited()) {
        return figures;
    }
    const std::int64_t used = std::max<std::int64_t>(account.used, 0);
    figures.selected = Size(bytes);
    figures.used = Size(used);
    const std::int64_t total = SaturatingSum(used, bytes);
    // Negative once the total passes the quota; the last step below then replaces this text with
    // words.
    figures.remaining = Size(account.quota - total);
    if (account.quota != 0) {
        // Quotas up to the threshold are drawn on their full scale, larger ones on a smaller scale
        // that suits the total. With a threshold of 100 GiB and a quota of 200 GiB, 10 GiB
        // selected on a 16 GiB scale fills 625 of 1000.
        figures.scale = account.quota > account.breakThreshold
                            ? gui::ZoomScale(total, account.minimumZoom, account.quota)
                            : account.quota;
        figures.sumLabel = Size(total);
        figures.scaleLabel = Size(figures.scale);
        figures.quotaLabel = Size(account.quota);
        // The selection gets at most the room that the used space leaves on the scale. With 4 GiB
        // used and 8 GiB selected on a 10 GiB scale it is cut to 6 GiB, which gives shares of 400
        // and 600.
        const std::int64_t selectedPart =
            std::min(bytes, std::max<std::int64_t>(figures.scale - used, 0));
        figures.selectedShare =
            static_cast<float>(selectedPart) / static_cast<float>(figures.scale) * 1000.0f;
        figures.usedShare = static_cast<float>(used) / static_cast<float>(figures.scale) * 1000.0f;
        figures.zoomed = figures.scale < account.quota;
    } else {
        // A zero quota offers no scale to divide by, so one segment takes the whole gauge: the
        // used space if there is any, otherwise the selection.
        figures.selectedShare = used == 0 ? 1000.0f : 0.0f;
        figures.usedShare = used == 0 ? 0.0f : 1000.0f;
    }
    if (figures.level <= 1) {
        figures.stateImage = 3081;
        figures.style = GaugeStyle::Normal;
    } else if (figures.level <= 3) {
        figures.stateImage = 3082;
        figures.style = GaugeStyle::Warning;
    } else {
        figures.stateImage = 3083;
        figures.style = GaugeStyle::Full;
    }
    // Has to follow the choice by level, because it overrides that style and image.
    if (total > account.quota) {
        figures.style = GaugeStyle::OverQuota;
        figures.stateImage = 3078;
        figures.remainingCaption = 22015;
        figures.remainingIsText = true;
        const wxString over = Branding::GetText(22014);
        figures.remaining = over.empty() ? wxString("Exceeded") : over;
    }
    return figures;
}

// Centres the sum on the end of the filled part and the scale on its mark, then hides whichever of
// the two lacks room. Caption and quota are fixed to the gauge's ends and are not hidden here.
GaugeLabels PlaceGaugeLabels(int gaugeX, int gaugeWidth, int filledEnd, bool zoomed,
                             const GaugeLabelWidths& widths) {
    constexpr int kLeftMargin = 5;
    constexpr int kRightMargin = 4;
    // 1/phi + (1 - 1/phi)^2: the scale's mark on a zoomed gauge.
    const double inversePhi = 2.0 / (std::sqrt(5.0) + 1.0);
    const double section = inversePhi + (1.0 - inversePhi) * (1.0 - inversePhi);
    GaugeLabels labels;
    labels.caption.x = gaugeX;
    labels.sum.x = filledEnd - widths.sum / 2;
    // The section is about 0.764, so a zoomed gauge 400 pixels wide at x 0 has its mark at pixel
    // 304.
    const int scaleAnchor =
        zoomed ? gaugeX + static_cast<int>(gaugeWidth * section) - 1 : gaugeX + gaugeWidth - 1;
    labels.scale.x = scaleAnchor - widths.scale / 2;
    labels.scale.shown = zoomed;
    labels.quota.x = gaugeX + gaugeWidth - widths.quota;
    // Demands a gap of at least 9 pixels: after a label ending at 100, one starting at 108
    // collides and one starting at 109 does not.
    const auto collides = [&](const GaugeLabelPlace& label, const GaugeLabelPlace& left,
                              int leftWidth) {
        return label.x - kLeftMargin < left.x + leftWidth + kRightMargin;
    };
    if (collides(labels.sum, labels.caption, widths.caption) ||
        collides(labels.quota, labels.sum, widths.sum)) {
        labels.sum.shown = false;
    }
    if (collides(labels.scale, labels.sum, widths.sum)) {
        labels.scale.shown = false;
    }
    return labels;
}

// Skips a redraw that comes within three times the last one's duration after its end, but at most
// eight in a row, so a steady stream of requests still gets drawn. If the last took 40 and ended
// at 1000, calls up to 1120 are skipped.
bool RedrawThrottle::Skip(std::uint32_t now) {
    if (m_skips < 8 && now - m_lastEnd <= 3 * m_lastDuration) {
        ++m_skips;
        return true;
    }
    m_skips = 0;
    return false;
}

// Must be told of each redraw that Skip let through, as Skip measures against these two values.
void RedrawThrottle::Ran(std::uint32_t began, std::uint32_t ended) {
    m_lastDuration = ended - began;
    m_lastEnd = ended;
}

ExpiryNotice AccountExpiryNotice(std::int32_t warningDays, const wxDateTime& expiration,
                                 const wxDateTime& now, std::int32_t renewalType) {
    ExpiryNotice notice;
    // A warning period of zero or less turns off the expired notice as well as the countdown.
    if (warningDays <= 0 || !expiration.IsValid() || !now.IsValid()) {
        return notice;
    }
    // Counts whole days from today's midnight, so the hour of the call does not matter: on the
    // 1st, an expiry on the 3rd at 10:00 is 3480 minutes away, which gives 2 days. ResetTime
    // changes its object, hence the copy.
    const wxLongLong minutes = (expiration - wxDateTime(now).ResetTime()).GetMinutes();
    const std::int64_t days = minutes.GetValue() / 1440;
    if (days > warningDays) {
        return notice;
    }
    if (days > 0) {
        // Renewal type 1 silences just the countdown; an account that has expired is still
        // reported.
        if (renewalType == 1) {
            return notice;
        }
        const wxString unit =
            days == 1 ? BrandFormat(1172, "day", {}) : BrandFormat(1173, "days", {});
        notice.text = BrandFormat(20019, "Your account expires in %1 %2.",
                                  {wxString::Format("%lld", static_cast<long long>(days)), unit});
    } else {
        notice.expired = true;
        notice.text = BrandFormat(20022, "Your account has expired.", {});
    }
    notice.shown = true;
    return notice;
}

// The warning period comes from the brand, the date and renewal type from the cache settings. An
// invalid date ends in a notice that is not shown.
ExpiryNotice CurrentExpiryNotice() {
    SettingsSection* cache = CacheSettings::Section();
    const wxDateTime expiration = SettingsAccess::GetTime(
        cache, "accountexpiration", SettingsAccess::TimeFallback::Invalid, true);
    const std::int32_t renewal = SettingsAccess::GetInt(cache, "renewaltype", 0);
    return AccountExpiryNotice(Branding::GetDword(6003), expiration, wxDateTime::Now(), renewal);
}

}  // namespace brelloc::conf
