#include "stat/tray/tray_icon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using brelloc::stat::CutForDesktop;
using brelloc::stat::DoubleClick;
using brelloc::stat::Notice;

// Activations at the given times (ms) against a 400 ms double-click time, and which of them
// complete a double click.
TEST(TrayDoubleClick, TwoActivationsWithinTheDesktopsTimeMakeOne) {
    const struct {
        const char* name;
        std::vector<std::int64_t> at;
        std::vector<bool> doubles;
    } cases[] = {
        {"one", {1000}, {false}},
        {"two quick", {1000, 1250}, {false, true}},
        {"just within", {1000, 1400}, {false, true}},
        {"too slow", {1000, 1401}, {false, false}},
        // The click after a double click starts anew, however soon it comes.
        {"three quick", {1000, 1100, 1200}, {false, true, false}},
        {"four quick", {1000, 1100, 1200, 1300}, {false, true, false, true}},
        // A slow one pairs with the next quick one.
        {"slow then quick", {1000, 2000, 2100}, {false, false, true}},
    };
    for (const auto& c : cases) {
        DoubleClick clicks(400);
        std::vector<bool> doubles;
        for (std::int64_t at : c.at) {
            doubles.push_back(clicks.Activated(at));
        }
        EXPECT_EQ(doubles, c.doubles) << c.name;
    }
}

// A notice's title and text are cut to what the desktop is given, not refused; the kind and
// the icon stay.
TEST(TrayNotices, LongTextsAreCut) {
    const struct {
        std::size_t title, message, shownTitle, shownMessage;
    } cases[] = {
        {0, 0, 0, 0},
        {63, 255, 63, 255},
        {64, 256, 63, 255},
        {200, 1000, 63, 255},
    };
    for (const auto& c : cases) {
        const Notice shown = CutForDesktop(
            {brelloc::stat::kNoticeUpdate, wxString('t', c.title), wxString('m', c.message), 1});
        EXPECT_EQ(shown.title, wxString('t', c.shownTitle)) << c.title;
        EXPECT_EQ(shown.message, wxString('m', c.shownMessage)) << c.message;
        EXPECT_EQ(shown.kind, brelloc::stat::kNoticeUpdate);
        EXPECT_EQ(shown.icon, 1);
    }
}

}  // namespace
