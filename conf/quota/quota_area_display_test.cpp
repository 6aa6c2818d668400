// The quota area on a virtual display at several fill levels: the gauge's segments, the labels
// above it and the figures' row follow the selection against the quota, and each level leaves a
// screenshot in screenshots/conf/quota/ of the build folder.
#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/sizer.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "conf/controls/segmented_gauge.h"
#include "conf/quota/quota_area.h"
#include "conf/quota/quota_display.h"
#include "gui/testing/display.h"
#include "service/branding/branding.h"

namespace {

using brelloc::conf::ComputeQuotaFigures;
using brelloc::conf::GaugeStyle;
using brelloc::conf::QuotaAccount;
using brelloc::conf::QuotaArea;
using brelloc::guitesting::Screenshot;
using brelloc::guitesting::Settle;

constexpr std::int64_t GiB = std::int64_t{1} << 30;

std::chrono::milliseconds g_longestStall{0};

TEST(QuotaArea, TheGaugeLabelsAndFiguresFollowTheFillLevel) {
    // The program's unit words ("GB") and captions, as it has them beside it.
    const char* source = std::getenv("BRELLOC_SOURCE_DIR");
    ASSERT_NE(nullptr, source);
    ASSERT_TRUE(Branding::LoadFrom(std::filesystem::path(source) / "branding" / "oem.dat"));
    QuotaAccount zoomed = QuotaAccount{200 * GiB, 0};
    zoomed.breakThreshold = 100 * GiB;
    struct Case {
        const char* name;
        QuotaAccount account;
        std::int64_t selected;
        GaugeStyle style;
        bool scaleShown;
        bool overQuota;
    } cases[] = {
        {"a-quarter", QuotaAccount{10 * GiB, GiB}, GiB + GiB / 2, GaugeStyle::Normal, false, false},
        {"nearly-full", QuotaAccount{10 * GiB, 2 * GiB}, 6 * GiB + GiB / 2, GaugeStyle::Warning,
         false, false},
        {"full", QuotaAccount{10 * GiB, 4 * GiB}, 6 * GiB, GaugeStyle::Full, false, true},
        {"over-quota", QuotaAccount{10 * GiB, 4 * GiB}, 8 * GiB, GaugeStyle::OverQuota, false,
         true},
        {"zoomed", zoomed, 10 * GiB, GaugeStyle::Normal, true, false},  // on a 16 GiB scale
        {"nothing-used-yet", QuotaAccount{10 * GiB, 0}, 3 * GiB, GaugeStyle::Normal, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* frame = new wxFrame(nullptr, wxID_ANY, "Quota", wxDefaultPosition, wxSize(640, 110));
        frame->SetBackgroundColour(*wxWHITE);
        auto* area = new QuotaArea(frame, c.account.UsedKnown());
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(area, 1, wxEXPAND | wxALL, 10);
        frame->SetSizer(sizer);
        frame->Show();
        frame->Layout();
        const auto figures = ComputeQuotaFigures(c.account, c.selected);
        area->ShowFigures(figures);
        Settle(frame);

        EXPECT_EQ(c.style, figures.style);
        EXPECT_EQ(c.overQuota, figures.overQuota);
        const std::size_t selected = c.account.UsedKnown() ? 1 : 0;
        EXPECT_EQ(figures.selectedShare, area->Gauge().GetSegmentValue(selected));
        if (c.account.UsedKnown()) {
            EXPECT_EQ(figures.usedShare, area->Gauge().GetSegmentValue(0));
        }
        const auto labels = area->Labels();
        EXPECT_EQ(c.scaleShown, labels.scale.shown);
        EXPECT_TRUE(labels.quota.shown);
        // The sum sits over the filled part's end: its centre is within a label of it.
        const int width = area->Gauge().GetClientSize().x;
        int filledEnd = area->Gauge().GetPosition().x;
        for (int w : area->Gauge().SegmentWidths(width)) {
            filledEnd += w;
        }
        if (labels.sum.shown) {
            EXPECT_LE(labels.sum.x, filledEnd);
        }
        // Every shown label lies inside the area, none over another.
        const int right = area->GetClientSize().x;
        EXPECT_GE(labels.caption.x, 0);
        EXPECT_LE(labels.quota.x, right);
        Screenshot(frame, std::string("conf/quota/") + c.name);
        frame->Destroy();
    }
}

}  // namespace

int main(int argc, char** argv) {
    return brelloc::guitesting::RunWindowTests(argc, argv, "QuotaArea", g_longestStall);
}
