// What the widgets decide without a display; drawing and events are tested on a virtual display
// (widgets_display_test.cpp).
#include <gtest/gtest.h>

#include "gui/widgets/hyperlink.h"
#include "gui/widgets/skinfonts.h"

// The last case mixes a border style with two other flags: the width must come from the border
// bits alone, 2 for a sunken one.
TEST(Widgets, BorderWidthsOfEachBorderStyle) {
    struct Case {
        long style;
        int width;
    } cases[] = {
        {wxBORDER_NONE, 0},   {wxBORDER_DEFAULT, 0},
        {wxBORDER_SIMPLE, 1}, {wxBORDER_STATIC, 1},
        {wxBORDER_SUNKEN, 2}, {wxBORDER_RAISED, 3},
        {wxBORDER_DOUBLE, 3}, {wxBORDER_SUNKEN | wxTRANSPARENT_WINDOW | 0x0001, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.width, wxHyperLink::BorderWidth(c.style)) << std::hex << c.style;
}

TEST(Widgets, SkinFontTable) {
    const int points[] = {10, 10, 9, 8, 8, 14, 11, 12};
    for (std::size_t i = 0; i < kSkinFontCount; ++i) {
        EXPECT_EQ(points[i], GetSkinFontSpec(i).points) << i;
        // The conditional binds more loosely than ||, so this reads as (i == 1 || i == 4) ? bold :
        // normal: the second 10 pt and the second 8 pt font.
        EXPECT_EQ(i == 1 || i == 4 ? wxFONTWEIGHT_BOLD : wxFONTWEIGHT_NORMAL,
                  GetSkinFontSpec(i).weight)
            << i;
    }
}
