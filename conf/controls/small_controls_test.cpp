/*
 * Tries the helpers of the small controls that need no window: the reading of a dotted version,
 * the greying of an image and the range check of a typed number. No control is created here.
 */
#include "conf/controls/small_controls.h"

#include <gtest/gtest.h>

namespace brelloc::conf {
namespace {

TEST(SmallControls, DottedVersionsOfFourNumbersOnly) {
    using Version = std::array<std::uint16_t, 4>;
    EXPECT_EQ((Version{10, 0, 2, 11}), ParseDottedVersion("10.0.2.11"));
    EXPECT_EQ((Version{65535, 0, 0, 1}), ParseDottedVersion("65535.0.0.1"));
    // 65536 is one past the largest 16-bit number; signs, spaces and a hex prefix are refused
    // although many number readers take them.
    for (const char* refused : {"1.2.3", "1.2.3.4.5", "", "1..2.3", "1.2.3.x", "1.2.3.65536",
                                "1.2.3.-4", "1.2.3.+4", " 1.2.3.4", "1.2.3.0x4"}) {
        EXPECT_FALSE(ParseDottedVersion(refused)) << refused;
    }
}

TEST(SmallControls, TheGreyedPictureWeighsTheColoursAndKeepsTransparency) {
    wxImage image(3, 1);
    image.SetRGB(0, 0, 255, 0, 0);
    image.SetRGB(1, 0, 0, 255, 0);
    image.SetRGB(2, 0, 255, 0, 255);  // the mask colour
    image.SetMaskColour(255, 0, 255);
    const wxImage greyed = GreyedImage(image);
    EXPECT_EQ(77, greyed.GetRed(0, 0)) << "0.3 of 255, rounded up from 76.5";
    EXPECT_EQ(77, greyed.GetBlue(0, 0));
    EXPECT_EQ(128, greyed.GetGreen(1, 0)) << "0.5 of 255, a half rounded up";
    EXPECT_EQ(255, greyed.GetRed(2, 0)) << "the mask colour is kept";
    EXPECT_EQ(0, greyed.GetGreen(2, 0));
    EXPECT_TRUE(greyed.HasMask());
    wxImage translucent(1, 1);
    translucent.InitAlpha();
    translucent.SetAlpha(0, 0, 40);
    EXPECT_EQ(40, GreyedImage(translucent).GetAlpha(0, 0));
    // Copies of a wxImage share their pixel data, so greying that wrote through GetData of a plain
    // copy would change this image too.
    EXPECT_EQ(255, image.GetRed(0, 0)) << "the original is untouched";
}

TEST(SmallControls, ATypedNumberIsKeptInRange) {
    struct Case {
        const char* text;
        std::optional<int> value;
    } cases[] = {{"99", 24},
                 {"0", 1},
                 {"-3", 1},
                 {"12", 12},
                 {" 7 ", 7},
                 {"", std::nullopt},
                 {"abc", std::nullopt},
                 {"12x", std::nullopt}};
    // In the range 1 to 24, 99 becomes 24 and both 0 and -3 become 1; blanks around a number are
    // accepted, letters after it are not.
    for (const Case& c : cases) {
        EXPECT_EQ(c.value, SpinValueInRange(c.text, 1, 24)) << c.text;
    }
}

}  // namespace
}  // namespace brelloc::conf
