#include "service/settings/refusallog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/wx_log_capture.h"

namespace {

using ::testing::MatchesRegex;

// A flood of refusals from one uid leaves one line a minute, the next one carrying the count;
// other kinds and other uids have minutes of their own.
TEST(RefusalLog, LogsEachKindAndUidOnceAMinuteWithACount) {
    testing_support::WxLogCapture log;
    RefusalLog refusals;
    const std::uint64_t start = 5'000'000;
    EXPECT_TRUE(refusals.Warn(1000, "seeding", "refused seeding", start));
    for (int i = 1; i <= 41; ++i)
        EXPECT_FALSE(refusals.Warn(1000, "seeding", "refused seeding", start + i * 1000));
    EXPECT_TRUE(refusals.Warn(1000, "backup", "refused backup", start + 2000));
    EXPECT_TRUE(refusals.Warn(1001, "seeding", "refused seeding", start + 3000));
    EXPECT_FALSE(
        refusals.Warn(1000, "seeding", "refused seeding", start + RefusalLog::kIntervalMs - 1));
    EXPECT_TRUE(refusals.Warn(1000, "seeding", "refused seeding", start + RefusalLog::kIntervalMs));
    // A quiet minute later the next refusal is logged alone again.
    EXPECT_TRUE(
        refusals.Warn(1000, "seeding", "refused seeding", start + 3 * RefusalLog::kIntervalMs));
    log.flush();
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 5u);
    for (const auto& [level, text] : lines)
        EXPECT_EQ(level, wxLOG_Warning) << text;
    EXPECT_EQ(lines[0].second, "refused seeding");
    EXPECT_EQ(lines[1].second, "refused backup");
    EXPECT_EQ(lines[2].second, "refused seeding");
    EXPECT_THAT(lines[3].second,
                MatchesRegex("refused seeding \\(and 42 more since [0-9]{2}:[0-9]{2}:[0-9]{2}\\)"));
    EXPECT_EQ(lines[4].second, "refused seeding");
}

// Many uids, each refused once: entries of quiet minutes are forgotten, so the table stays small
// and a uid seen again after its minute is logged.
TEST(RefusalLog, ForgetsQuietEntries) {
    testing_support::WxLogCapture log;
    RefusalLog refusals;
    for (uid_t uid = 0; uid < 2000; ++uid)
        EXPECT_TRUE(refusals.Warn(uid, "kind", "refused", 1000 + uid));
    const std::uint64_t later = 1000 + 2000 + RefusalLog::kIntervalMs;
    EXPECT_TRUE(refusals.Warn(0, "kind", "refused", later));
    EXPECT_FALSE(refusals.Warn(0, "kind", "refused", later + 1));
}

}  // namespace
