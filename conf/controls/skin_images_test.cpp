/*
 * Checks the three-slice stretching on small images whose red value names the source column, so
 * that a row of reds shows which column landed where. Brand files are not needed, since only
 * StretchImage is called.
 */
#include "conf/controls/skin_images.h"

#include <gtest/gtest.h>

namespace brelloc::conf {
namespace {

// Column x of a test image is coloured (x, 0, 0).
wxImage Columns(int width, int height) {
    wxImage image(width, height);
    for (int x = 0; x < width; ++x) {
        image.SetRGB(wxRect(x, 0, 1, height), static_cast<unsigned char>(x), 0, 0);
    }
    return image;
}

// Reads the bottom row, so a copy that stopped short of the full height would show up.
std::vector<int> Reds(const wxImage& image) {
    std::vector<int> reds;
    for (int x = 0; x < image.GetWidth(); ++x) {
        reds.push_back(image.GetRed(x, image.GetHeight() - 1));
    }
    return reds;
}

TEST(SkinImages, ThreeSlicesKeepTheHalvesAndRepeatTheMiddleColumn) {
    const wxImage five = Columns(5, 3);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), Reds(StretchImage(five, -1)));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), Reds(StretchImage(five, 5)));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 2, 3, 4}), Reds(StretchImage(five, 6)));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 2, 2, 2, 3, 4}), Reds(StretchImage(five, 8)));
    EXPECT_EQ(3, StretchImage(five, 8).GetHeight());
    // An even width: the right half starts where the left one ends.
    EXPECT_EQ((std::vector<int>{0, 1, 2, 2, 2, 3}), Reds(StretchImage(Columns(4, 1), 6)));
    wxImage translucent = Columns(3, 1);
    translucent.InitAlpha();
    translucent.SetAlpha(0, 0, 10);
    translucent.SetAlpha(1, 0, 20);
    // Widening 3 columns to 5 gives half = 1, so column 1 fills 1 to 3 and its alpha of 20 must
    // appear at x = 2.
    const wxImage wide = StretchImage(translucent, 5);
    ASSERT_TRUE(wide.HasAlpha());
    EXPECT_EQ(10, wide.GetAlpha(0, 0));
    EXPECT_EQ(20, wide.GetAlpha(2, 0));
    // An invalid image comes back as it is, before any width is computed.
    EXPECT_FALSE(StretchImage(wxImage(), 10).IsOk());
}

}  // namespace
}  // namespace brelloc::conf
