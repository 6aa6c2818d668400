#include "conf/closing/after_save.h"

#include <gtest/gtest.h>

namespace brelloc::conf {
namespace {

constexpr std::int64_t kGiB = std::int64_t{1} << 30;

TEST(AfterSaveTest, SeedingIsSuggestedOnlyForAnUploadLongerThanTheBrandAllows) {
    SeedingFigures base;
    base.thresholdGiB = 100;
    base.days = 30;
    base.bandwidth = 10000000;  // 10 Mbit/s: 7.5 usable
    base.speedCap = -1;
    struct Case {
        const char* what;
        std::int64_t bytes;
        SeedingFigures figures;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"600 GiB at 10 Mbit/s: about 8 days", 600 * kGiB, base, std::nullopt},
        {"600 GiB at 1 Mbit/s: about 80 days", 600 * kGiB,
         [&] {
             SeedingFigures f = base;
             f.bandwidth = 1000000;
             return f;
         }(),
         600 * kGiB * 8 / 750000},
        {"a lower speed cap counts", 600 * kGiB,
         [&] {
             SeedingFigures f = base;
             f.speedCap = 1000000;
             return f;
         }(),
         600 * kGiB * 8 / 750000},
        {"no known rate: 256 kbit/s", 600 * kGiB,
         [&] {
             SeedingFigures f = base;
             f.bandwidth = 0;
             return f;
         }(),
         600 * kGiB * 8 / 256000},
        {"below the threshold", 99 * kGiB,
         [&] {
             SeedingFigures f = base;
             f.bandwidth = 1000;
             return f;
         }(),
         std::nullopt},
        {"what was sent before leaves too little", 600 * kGiB,
         [&] {
             SeedingFigures f = base;
             f.bandwidth = 1000000;
             f.sentBytes = 550 * kGiB;
             return f;
         }(),
         std::nullopt},
        {"seeding already on", 600 * kGiB,
         [&] {
             SeedingFigures f = base;
             f.bandwidth = 1000000;
             f.seedMode = 1;
             return f;
         }(),
         std::nullopt},
        {"a brand threshold of 9 GiB or less turns it off", 600 * kGiB,
         [&] {
             SeedingFigures f = base;
             f.bandwidth = 1000000;
             f.thresholdGiB = 9;
             return f;
         }(),
         std::nullopt},
        {"exabytes do not wrap", std::int64_t{1} << 62,
         [&] {
             SeedingFigures f = base;
             f.bandwidth = 1000000;
             return f;
         }(),
         static_cast<std::int64_t>((static_cast<__int128>(1) << 62) * 8 / 750000)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.seconds, SeedingSuggestionSeconds(c.bytes, c.figures)) << c.what;
    }
}

}  // namespace
}  // namespace brelloc::conf
