#include "conf/quota/quota_display.h"

#include <gtest/gtest.h>

#include <cmath>

#include "gui/format/display_format.h"

namespace brelloc::conf {
namespace {

constexpr std::int64_t GB = std::int64_t{1} << 30;

QuotaAccount Account(std::int64_t quota, std::int64_t used) {
    QuotaAccount account;
    account.quota = quota;
    account.used = used;
    return account;
}

TEST(QuotaFigures, LevelsFieldsAndTheGauge) {
    struct LevelCase {
        std::int64_t quota, used, selected;
        int level;
    } levels[] = {
        {-1, 0, 500 * GB, 0},             // unlimited
        {-7, 0, 500 * GB, 0},             // any negative quota too
        {0, 0, 0, 4},                     // no space at all
        {100 * GB, 0, 10 * GB, 0},        //
        {100 * GB, 40 * GB, 40 * GB, 2},  // 80 %
        {100 * GB, 40 * GB, 50 * GB, 3},  // 90 %
        {100 * GB, 60 * GB, 40 * GB, 4},  // 100 %
        {10 * GB, 0, 8 * GB - 1, 1},      // 79 %, under 3 GiB left
        {100 * GB, 0, INT64_MAX / 2, 4},  // no wrap into a small share
        {100 * GB, 10 * GB, -5 * GB, 0},  // a negative selection counts as none
    };
    for (const LevelCase& c : levels) {
        EXPECT_EQ(c.level, QuotaLevel(Account(c.quota, c.used), c.selected))
            << c.quota << " " << c.used << " " << c.selected;
    }

    // The status bar: 3 fields unlimited, 5 limited; the row's figures leave the bar while shown.
    EXPECT_EQ((std::vector<int>{-3, -3, -2}), StatusFieldWidths(Account(-1, 0)));
    EXPECT_EQ((std::vector<int>{-3, -2, -3, -3, -2}), StatusFieldWidths(Account(GB, 0)));
    const wxString two = gui::FormatByteSize(2 * GB);
    struct FieldCase {
        std::int64_t quota, used;
        bool shown;
        std::vector<wxString> fields;
    } fields[] = {
        {-1, 0, false, {"Selected: " + two, "Files: 12"}},
        {10 * GB,
         0,
         false,
         {"Quota: " + gui::FormatByteSize(10 * GB), "Selected: " + two,
          "Free: " + gui::FormatByteSize(8 * GB), "Files: 12"}},
        {10 * GB,
         3 * GB,
         false,
         {"Quota: " + gui::FormatByteSize(10 * GB),
          "Selected: " + two + " (total " + gui::FormatByteSize(5 * GB) + ")",
          "Free: " + gui::FormatByteSize(5 * GB), "Files: 12"}},
        {GB,
         GB,
         false,
         {"Quota: " + gui::FormatByteSize(GB),
          "Selected: " + two + " (total " + gui::FormatByteSize(3 * GB) + ")",
          "Free: " + gui::FormatByteSize(0), "Files: 12"}},  // never below 0
        {10 * GB, 0, true, {"Quota: " + gui::FormatByteSize(10 * GB), "", "", "Files: 12"}},
    };
    for (const FieldCase& c : fields) {
        EXPECT_EQ(c.fields, StatusFields(Account(c.quota, c.used), 12, 2 * GB, c.shown))
            << c.quota << " " << c.used;
    }
}

// The Save's warning: only past the quota (reaching it exactly is not over), never when
// unlimited, without wrapping for huge figures.
TEST(QuotaFigures, TheSaveWarnsOnlyPastALimitedQuota) {
    struct Case {
        std::int64_t quota, used, selected;
        bool exceeds;
    } cases[] = {
        {-1, 0, 500 * GB, false},
        {100 * GB, 60 * GB, 40 * GB, false},
        {100 * GB, 60 * GB, 40 * GB + 1, true},
        {100 * GB, 0, 100 * GB + 1, true},
        {0, 0, 0, false},
        {0, 0, 1, true},
        {100 * GB, INT64_MAX, INT64_MAX, true},
        {100 * GB, 10 * GB, -500 * GB, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.exceeds, ExceedsQuota(Account(c.quota, c.used), c.selected))
            << c.quota << " " << c.used << " " << c.selected;
    }
}

TEST(QuotaFigures, ScaleSharesAndOverQuota) {
    // 30 GB of 200 GB, zooming from 1 GB past a threshold below the quota: a 32 GB scale.
    QuotaAccount zoomed = Account(200 * GB, 0);
    zoomed.minimumZoom = GB;
    zoomed.breakThreshold = 100 * GB;
    QuotaFigures f = ComputeQuotaFigures(zoomed, 30 * GB);
    EXPECT_EQ(32 * GB, f.scale);
    EXPECT_TRUE(f.zoomed);
    EXPECT_NEAR(937.5f, f.selectedShare, 0.01f);
    EXPECT_EQ(0.0f, f.usedShare);
    EXPECT_EQ(GaugeStyle::Normal, f.style);
    EXPECT_EQ(22013, f.remainingCaption);
    zoomed.minimumZoom = 0;  // a broken setting never loops
    EXPECT_EQ(200 * GB, ComputeQuotaFigures(zoomed, 150 * GB).scale);

    // Below the threshold: the quota is the scale; used and selected share it.
    f = ComputeQuotaFigures(Account(100 * GB, 25 * GB), 60 * GB);
    EXPECT_EQ(100 * GB, f.scale);
    EXPECT_FALSE(f.zoomed);
    EXPECT_FLOAT_EQ(600.0f, f.selectedShare);
    EXPECT_FLOAT_EQ(250.0f, f.usedShare);
    EXPECT_EQ(2, f.level);
    EXPECT_EQ(GaugeStyle::Warning, f.style);
    EXPECT_EQ(3082, f.stateImage);
    EXPECT_EQ(gui::FormatByteSize(15 * GB), f.remaining);

    // Over the quota: the over-quota look, a text for the space left, the quota row on every tab.
    f = ComputeQuotaFigures(Account(100 * GB, 60 * GB), 50 * GB);
    EXPECT_TRUE(f.overQuota);
    EXPECT_EQ(GaugeStyle::OverQuota, f.style);
    EXPECT_EQ(3078, f.stateImage);
    EXPECT_EQ(22015, f.remainingCaption);
    EXPECT_TRUE(f.remainingIsText);
    EXPECT_FLOAT_EQ(400.0f, f.selectedShare) << "the selection's part that fits";

    // No space at all: level 4, the gauge fully "used" once anything is.
    f = ComputeQuotaFigures(Account(0, 0), 0);
    EXPECT_EQ(4, f.level);
    EXPECT_EQ(1000.0f, f.selectedShare);
    f = ComputeQuotaFigures(Account(0, 5), 0);
    EXPECT_EQ(0.0f, f.selectedShare);
    EXPECT_EQ(1000.0f, f.usedShare);

    // Unlimited: the level and nothing more.
    f = ComputeQuotaFigures(Account(-1, 0), 30 * GB);
    EXPECT_EQ(0, f.level);
    EXPECT_TRUE(f.selected.empty());
    EXPECT_EQ(0, f.scale);
}

TEST(QuotaFigures, GaugeLabelsGiveWayToTheirLeftNeighbour) {
    struct Case {
        int filledEnd;
        bool zoomed;
        bool sum, scale;
        int sumX, scaleX;
    } cases[] = {
        {200, false, true, false, 180, 409},   // a free sum label; no scale unless zoomed
        {200, true, true, true, 180, 0},       // zoomed: the scale label at the golden section
        {50, false, false, false, 30, 409},    // runs into the caption
        {370, false, false, false, 350, 409},  // runs into the quota label
        {290, true, true, false, 270, 0},      // the scale runs into the sum
    };
    const GaugeLabelWidths widths{40, 40, 30, 60};
    for (const Case& c : cases) {
        const GaugeLabels labels = PlaceGaugeLabels(10, 400, c.filledEnd, c.zoomed, widths);
        SCOPED_TRACE(c.filledEnd);
        EXPECT_EQ(10, labels.caption.x);
        EXPECT_EQ(350, labels.quota.x) << "right-aligned at the gauge's right end";
        EXPECT_EQ(c.sumX, labels.sum.x);
        EXPECT_EQ(c.sum, labels.sum.shown);
        EXPECT_EQ(c.scale, labels.scale.shown);
        if (c.zoomed) {
            EXPECT_EQ(10 + static_cast<int>(400 * 0.763932) - 1 - 15, labels.scale.x);
        } else {
            EXPECT_EQ(c.scaleX - 15, labels.scale.x);
        }
    }
}

TEST(QuotaFigures, TheThrottleKeepsRedrawsToAThirdOfTheTime) {
    RedrawThrottle throttle;
    EXPECT_FALSE(throttle.Skip(1000));
    throttle.Ran(1000, 1040);  // 40 ms to draw: at most every 120 ms
    EXPECT_TRUE(throttle.Skip(1100));
    EXPECT_TRUE(throttle.Skip(1160));
    EXPECT_FALSE(throttle.Skip(1161));
    throttle.Ran(1161, 1161 + 1000);  // a slow draw: never more than 8 skips in a row
    int skipped = 0;
    while (throttle.Skip(2200) && skipped < 100) {
        ++skipped;
    }
    EXPECT_EQ(8, skipped);
    throttle.Ran(0xFFFFFFF0u, 0xFFFFFFF8u);  // the tick count wraps
    EXPECT_TRUE(throttle.Skip(0x4u));
    EXPECT_FALSE(throttle.Skip(0x11u));
}

// Days count from today's midnight, so the hour of the day changes nothing; an ended account
// (today or before) is noticed even when the account renews by itself.
TEST(ExpiryNotice, DaysLeftFromTodaysMidnightAndTheEndedAccount) {
    const wxDateTime now(16, wxDateTime::Dec, 2026, 15, 40, 0);
    const wxDateTime invalid;
    struct Case {
        const char* what;
        std::int32_t warningDays;
        wxDateTime expiration;
        std::int32_t renewal;
        bool shown, expired;
        const char* text;
    } cases[] = {
        {"no warning days", 0, wxDateTime(20, wxDateTime::Dec, 2026), 0, false, false, ""},
        {"no expiry known", 30, invalid, 0, false, false, ""},
        {"further than the warning", 3, wxDateTime(20, wxDateTime::Dec, 2026), 0, false, false, ""},
        {"on the warning's edge", 4, wxDateTime(20, wxDateTime::Dec, 2026), 0, true, false,
         "Your account expires in 4 days."},
        {"one day", 30, wxDateTime(17, wxDateTime::Dec, 2026, 8, 0, 0), 0, true, false,
         "Your account expires in 1 day."},
        {"renews by itself", 30, wxDateTime(17, wxDateTime::Dec, 2026), 1, false, false, ""},
        {"ends later today", 30, wxDateTime(16, wxDateTime::Dec, 2026, 23, 0, 0), 0, true, true,
         "Your account has expired."},
        {"ended, renewing", 30, wxDateTime(1, wxDateTime::Dec, 2026), 1, true, true,
         "Your account has expired."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ExpiryNotice notice =
            AccountExpiryNotice(c.warningDays, c.expiration, now, c.renewal);
        EXPECT_EQ(c.shown, notice.shown);
        EXPECT_EQ(c.expired, notice.expired);
        EXPECT_EQ(wxString(c.text), notice.text);
    }
}

}  // namespace
}  // namespace brelloc::conf
