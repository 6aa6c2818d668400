/*
 * Checks the display texts for sizes, counts, time spans, locale patterns and the gauge scale
 * against tables of inputs and expected results. The fixture's tests write a small branding bundle
 * to a temporary directory and load it before the test body; the formatters then read their unit
 * words from that shared Branding state, which is unloaded afterwards. The pattern and scale tests
 * use plain functions and need no bundle.
 */
#include "gui/format/display_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "service/branding/branding.h"
#include "testing/support/testing.h"

namespace brelloc::gui {
namespace {

// A bundle whose unit words name their ids, so that each row shows which text was chosen.
class DisplayFormat : public ::testing::Test {
protected:
    // The bundle holds lines such as "string - 1152 u1152", so a result of "1023 u1152" shows both
    // the number and the id that was looked up. A failed load ends the test here, before its body
    // runs.
    void SetUp() override {
        std::string bundle;
        for (int id :
             {1152, 1153, 1154, 1155, 1156, 1157, 1158, 20249, 20250, 20251, 20252, 20253}) {
            bundle += "string - " + std::to_string(id) + " u" + std::to_string(id) + "\n";
        }
        for (int id = 1166; id <= 1177; ++id) {
            bundle += "string - " + std::to_string(id) + " u" + std::to_string(id) + "\n";
        }
        testing_support::writeWhole(m_dir / "oem.dat", bundle);
        ASSERT_TRUE(Branding::LoadFrom(m_dir / "oem.dat"));
    }
    void TearDown() override { Branding::Unload(); }

    testing_support::TempDir m_dir;
};

constexpr std::int64_t kMiB = 1 << 20;

// With the bundle unloaded the formatters fall back to built-in English words. TearDown unloads a
// second time, so Unload has to accept being called with nothing loaded.
TEST_F(DisplayFormat, SizesKeepTheirUnitsWithoutTheBrandsWords) {
    Branding::Unload();
    EXPECT_EQ("0 bytes", FormatByteSize(0));
    EXPECT_EQ("10.0 GB", FormatByteSize(std::int64_t{10} << 30));
    EXPECT_EQ("0 seconds", FormatDuration(0));
    EXPECT_EQ("2 days", FormatDuration(2 * 86400));
}

// Coarse sizes round down in steps: 150 MiB gives 100, 99.5 MiB gives 75, 25.5 MiB gives 25, and
// 20.7 MiB merely loses its fraction. From 1 GiB on, the coarse form has one decimal again.
TEST_F(DisplayFormat, ByteSizes) {
    struct Case {
        std::int64_t bytes;
        bool coarse;
        const char* shown;
    } cases[] = {
        {0, false, "0 u1152"},
        {1023, false, "1023 u1152"},
        {1024, false, "1.0 u1153"},
        {0, true, "1 u1154"},
        {1023, true, "1 u1154"},
        {1024, true, "1 u1154"},
        {kMiB + kMiB / 2, false, "1.5 u1154"},
        {150 * kMiB, true, "100 u1154"},
        {99 * kMiB + kMiB / 2, true, "75 u1154"},
        {25 * kMiB + kMiB / 2, true, "25 u1154"},
        {20 * kMiB + kMiB * 7 / 10, true, "20 u1154"},
        {std::int64_t{3} << 30, true, "3.0 u1155"},
        {std::int64_t{5} << 40, false, "5.0 u1156"},
        {std::int64_t{2} << 50, false, "2.0 u1157"},
        {std::int64_t{1} << 62, false, "4.0 u1158"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.shown, FormatByteSize(c.bytes, c.coarse)) << c.bytes << " " << c.coarse;
    }
}

TEST_F(DisplayFormat, KilobytesCountsAndSpans) {
    EXPECT_EQ("1 u1153", FormatKilobytes(1));
    // 1024000 bytes are exactly 1000 KB, the smallest number that needs a comma; the next row
    // checks a second group and the zeros inside it.
    EXPECT_EQ("1,000 u1153", FormatKilobytes(1024000));
    EXPECT_EQ("1,000,001 u1153", FormatKilobytes(std::int64_t{1024000000} + 1024));
    EXPECT_EQ("0 u1153", FormatKilobytes(0));
    EXPECT_EQ(" u1153", FormatKilobytes(-2048));

    EXPECT_EQ("7.0 u20249", FormatCount(7));
    EXPECT_EQ("999.0 u20249", FormatCount(999));
    EXPECT_EQ("1.5 u20250", FormatCount(1500));
    EXPECT_EQ("2.5 u20251", FormatCount(2500000));
    EXPECT_EQ("1.0 u20253", FormatCount(1000000000000));

    EXPECT_EQ("1 u1168", FormatTimeSpanCoarse(0));
    EXPECT_EQ("1 u1168", FormatTimeSpanCoarse(1));
    EXPECT_EQ("59 u1169", FormatTimeSpanCoarse(59));
    // 150 minutes are two and a half hours and read as 2: this format rounds down, unlike
    // FormatDuration, which turns 5400 seconds into 2 hours.
    EXPECT_EQ("2 u1171", FormatTimeSpanCoarse(150));
    EXPECT_EQ("3 u1173", FormatTimeSpanCoarse(3 * 1440 + 5));
}

// The rows sit on both sides of the halves: 89 seconds stay 1 minute, 90 become 2. In 10 days 13
// hours the hours raise 3 spare days to 4, and 4 of 7 days raise 1 week to 2.
TEST_F(DisplayFormat, DurationsCarryIntoTheLargestUnit) {
    struct Case {
        std::uint32_t seconds;
        const char* shown;
    } cases[] = {
        {0, "0 u1167"},
        {1, "1 u1166"},
        {59, "59 u1167"},
        {89, "1 u1168"},
        {90, "2 u1169"},
        {3599, "60 u1169"},  // the largest unit is minutes: nothing carries into hours
        {3601, "1 u1170"},
        {5400, "2 u1171"},
        {86400 - 1, "1 u1172"},
        {86400 * 6 + 3600 * 12, "1 u1174"},
        {86400 * 10 + 3600 * 13, "2 u1175"},
        {2592000 + 604800 * 2, "2 u1177"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.shown, FormatDuration(c.seconds)) << c.seconds;
    }
}

// A nullptr marks the function a row does not test. Case matters: "M" is the month in a date, "m"
// the minute in a time. One-letter fields also become padded ones, so "M/d/yyyy" shows 03/05 for
// the fifth of March.
TEST(LocalePatterns, RewrittenForStrftime) {
    struct Case {
        const char* pattern;
        const char* time;
        const char* date;
    } cases[] = {
        {"HH:mm", "%H:%M", nullptr},         {"h:mm tt", "%I:%M %p", nullptr},
        {"H:m:s t", "%H:%M:%S %p", nullptr}, {"M/d/yyyy", nullptr, "%m/%d/%Y"},
        {"dd.MM.yy", nullptr, "%d.%m.%y"},   {"dddd, MMMM d", nullptr, "%A, %B %d"},
        {"ddd MMM", nullptr, "%a %b"},
    };
    for (const Case& c : cases) {
        if (c.time) {
            EXPECT_EQ(c.time, LocaleTimeFormatToStrftime(c.pattern)) << c.pattern;
        }
        if (c.date) {
            EXPECT_EQ(c.date, LocaleDateFormatToStrftime(c.pattern)) << c.pattern;
        }
    }
}

// With a quota of 100 GiB the doubling stops at a fifth, 20 GiB. From 4 MiB it steps past 16 GiB
// to 32 GiB and the result is the quota itself, also for a value larger than the quota.
TEST(ZoomScale, DoublesTheMinimumUntilTheValueFitsAndAlwaysEnds) {
    constexpr std::int64_t quota = std::int64_t{100} << 30;
    struct Case {
        std::int64_t value;
        std::int64_t minimum;
        std::int64_t scale;
    } cases[] = {
        {kMiB, 4 * kMiB, 4 * kMiB},      // fits the minimum
        {5 * kMiB, 4 * kMiB, 8 * kMiB},  // one doubling
        {quota, 4 * kMiB, quota},        // a fifth of the quota reached
        {5 * kMiB, 0, 8 * kMiB},         // no minimum: from 1 MiB
        {5 * kMiB, -7, 8 * kMiB},        // a negative minimum too
        {INT64_MAX, 1, quota},           // never overflows
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.scale, ZoomScale(c.value, c.minimum, quota)) << c.value << " " << c.minimum;
    }
    EXPECT_EQ(INT64_MAX, ZoomScale(INT64_MAX, 1, INT64_MAX)) << "no quota to stop at";
}

}  // namespace
}  // namespace brelloc::gui
