/*
 * Checks the use levels, the percentage texts and the moments at which the strip's texts change.
 * The first two tests run tables through the free functions. The third takes one BannerStrip
 * through successive Update calls, so each result there depends on the percentage the earlier
 * calls left behind.
 */
#include "stat/banner/banner_strip.h"

#include <gtest/gtest.h>

namespace {

using namespace brelloc::stat;

constexpr std::int64_t kGiB = 1024LL * 1024 * 1024;

TEST(BannerStrip, UsageLevels) {
    const struct {
        std::int64_t quota, used, bytes;
        int level;
    } cases[] = {
        {0, 0, 0, 4},                   // no quota known: full
        {-1, 0, 500 * kGiB, 0},         // unlimited
        {100 * kGiB, 0, 10 * kGiB, 0},  // plenty left
        {100 * kGiB, 5 * kGiB, 75 * kGiB, 2},
        {100 * kGiB, 0, 90 * kGiB, 3},
        {100 * kGiB, 50 * kGiB, 50 * kGiB, 4},
        {100 * kGiB, 0, 120 * kGiB, 4},    // over
        {5 * kGiB, 0, 3 * kGiB, 1},        // under 3 GiB left, below level 2
        {INT64_MAX, 0, INT64_MAX / 2, 0},  // no overflow on a huge quota
    };
    for (const auto& c : cases) {
        // The thresholds keep their defaults of 80, 90 and 100, so 5 GiB used elsewhere and 75 GiB
        // here, of 100 GiB, just reach level 2.
        BannerQuota quota;
        quota.quota = c.quota;
        quota.used = c.used;
        EXPECT_EQ(BannerUsageLevel(c.bytes, quota), c.level) << c.quota << " " << c.bytes;
    }
}

TEST(BannerStrip, PercentTextsTakeOnlyTheirNumber) {
    const struct {
        const char* format;
        const char* text;
    } cases[] = {
        {"Only %d%% left", "Only 12% left"},
        {"%s and %n and %x", "%s and %n and %x"},  // nothing else is read
        {"100%", "100%"},
        {"%d%d", "1212"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatPercentText(c.format, 12), c.text) << c.format;
    }
}

TEST(BannerStrip, QuotaTextsChangeWithThePercentage) {
    BannerStrip strip(true);
    BannerEnvironment environment;
    BannerQuota quota;
    quota.quota = 100 * kGiB;
    const wxDateTime now = wxDateTime::UNow();
    // At level 0 and with no campaign loaded, neither reason to show the strip holds.
    EXPECT_FALSE(strip.Wanted(0, environment));
    EXPECT_TRUE(strip.Wanted(3, environment));
    const auto first = strip.Update(3, 92 * kGiB, quota, environment, now);
    ASSERT_TRUE(first.has_value());
    // The text gives what is left, not what is used: 92 of 100 GiB leaves 8%.
    EXPECT_NE(wxNOT_FOUND, first->firstLine.Find("8%")) << first->firstLine;
    // The address comes from a campaign's message, and none is loaded here.
    EXPECT_TRUE(first->url.empty());
    // The same percentage relabels nothing, even at another level.
    EXPECT_FALSE(strip.Update(4, 92 * kGiB, quota, environment, now).has_value());
    const auto full = strip.Update(4, 100 * kGiB, quota, environment, now);
    ASSERT_TRUE(full.has_value());
    // Percent() is the free share too, so a full account gives 0.
    EXPECT_EQ(0, strip.Percent());
    // Unknown or unlimited quota without a message: nothing to say.
    quota.quota = 0;
    EXPECT_FALSE(strip.Update(4, 0, quota, environment, now).has_value());
    quota.quota = -1;
    EXPECT_FALSE(strip.Update(0, 0, quota, environment, now).has_value());
    EXPECT_FALSE(BannerStrip(false).Wanted(4, environment)) << "the brand has no banner";
}

}  // namespace
