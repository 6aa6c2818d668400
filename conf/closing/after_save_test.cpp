/*
 * Runs a table of upload sizes through SeedingSuggestionSeconds and compares the seconds returned,
 * or nullopt where no suggestion is due. Figures fills in the brand's limits and the machine's
 * state, so a row names only what it varies.
 */
#include "conf/closing/after_save.h"

#include <gtest/gtest.h>

namespace brelloc::conf {
namespace {

// 64 bits wide, as 600 * kGiB would overflow an int.
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// A brand that suggests seeding above 100 GiB and 30 days, and what the machine knows.
SeedingFigures Figures(std::int64_t bandwidth, std::int64_t speedCap = -1,
                       std::int64_t sentBytes = 0, std::int32_t seedMode = 0,
                       std::int32_t thresholdGiB = 100) {
    SeedingFigures figures;
    figures.thresholdGiB = thresholdGiB;
    figures.days = 30;
    figures.bandwidth = bandwidth;
    // The default of -1 leaves the bandwidth uncapped.
    figures.speedCap = speedCap;
    figures.sentBytes = sentBytes;
    figures.seedMode = seedMode;
    return figures;
}

TEST(AfterSaveTest, SeedingIsSuggestedOnlyForAnUploadLongerThanTheBrandAllows) {
    // Three quarters of a rate count as usable: 1 Mbit/s gives 750000 bit/s, so 600 GiB take
    // 6871947 s, over the 30 days. The 256 kbit/s fallback is used whole.
    constexpr std::int64_t kMbit = 1000000;
    struct Case {
        const char* what;
        std::int64_t bytes;
        SeedingFigures figures;
        // The exabyte row needs __int128 here: 2^62 bytes are 2^65 bits, though the quotient fits
        // 64 bits again.
        std::optional<std::int64_t> seconds;
    } cases[] = {
        // 7.5 Mbit/s usable: about 8 days.
        {"600 GiB at 10 Mbit/s", 600 * kGiB, Figures(10 * kMbit), std::nullopt},
        {"600 GiB at 1 Mbit/s: about 80 days", 600 * kGiB, Figures(kMbit), 600 * kGiB * 8 / 750000},
        {"a lower speed cap counts", 600 * kGiB, Figures(10 * kMbit, kMbit),
         600 * kGiB * 8 / 750000},
        {"no known rate: 256 kbit/s", 600 * kGiB, Figures(0), 600 * kGiB * 8 / 256000},
        {"below the threshold", 99 * kGiB, Figures(1000), std::nullopt},
        {"what was sent before leaves too little", 600 * kGiB, Figures(kMbit, -1, 550 * kGiB),
         std::nullopt},
        {"seeding already on", 600 * kGiB, Figures(kMbit, -1, 0, 1), std::nullopt},
        {"a brand threshold of 9 GiB or less turns it off", 600 * kGiB, Figures(kMbit, -1, 0, 0, 9),
         std::nullopt},
        {"exabytes do not wrap", std::int64_t{1} << 62, Figures(kMbit),
         static_cast<std::int64_t>((static_cast<__int128>(1) << 62) * 8 / 750000)},
    };
    for (const Case& c : cases) {
        // EXPECT lets the remaining rows run after a mismatch.
        EXPECT_EQ(c.seconds, SeedingSuggestionSeconds(c.bytes, c.figures)) << c.what;
    }
}

}  // namespace
}  // namespace brelloc::conf
