/*
 * Checks the FILETIME conversions against fixed instants, from the 1970 epoch to one past 2038,
 * and then checks the two current-time functions against each other.
 */
#include "service/helpers/filetime.h"

#include <gtest/gtest.h>

namespace {

TEST(FileTime, ConvertsExactlyAtKnownInstants) {
    struct Case {
        std::uint64_t fileTime;
        std::uint64_t unixMs;
    };
    const Case cases[] = {
        {116444736000000000ULL, 0},
        {116444736000010000ULL, 1},
        {116444736000019999ULL, 1},  // truncates toward zero
        {116444736000000000ULL + 1767225600ULL * 10000000ULL, 1767225600000ULL},  // 2026-01-01
        {116444736000000000ULL + 4102444800ULL * 10000000ULL, 4102444800000ULL},  // past 2038
    };
    for (const Case& c : cases)
        EXPECT_EQ(FileTimeToUnixMs(c.fileTime), c.unixMs) << c.fileTime;
}

TEST(FileTime, DateTimeKeepsWholeSecondsAndInvalidSortsBefore1970) {
    // One second, or 10000000 ticks, below the 1970 value.
    EXPECT_EQ(DateTimeToFileTime(wxDateTime()), 116444735990000000LL);
    EXPECT_EQ(DateTimeToFileTime(wxDateTime(static_cast<time_t>(0))), 116444736000000000LL);

    wxDateTime withMillis(static_cast<time_t>(1767225600));
    // The 999 milliseconds must vanish: the conversion cuts to whole seconds and does not round
    // up.
    withMillis.SetMillisecond(999);
    EXPECT_EQ(DateTimeToFileTime(withMillis), 116444736000000000LL + 1767225600LL * 10000000LL);

    // Before 1970 stays exact too.
    EXPECT_EQ(DateTimeToFileTime(wxDateTime(static_cast<time_t>(-86400))),
              116444736000000000LL - 86400LL * 10000000LL);
}

TEST(FileTime, NowAgreesBetweenTheTwoClocks) {
    const std::int64_t before = GetUnixTimeMs();
    // Taken between two millisecond readings, so once converted it must lie between them. Both
    // sides cut off fractions of a millisecond, which keeps the comparison fair; it assumes the
    // clock is not set back meanwhile.
    const std::int64_t fileTime = GetSystemFileTime();
    const std::int64_t after = GetUnixTimeMs();
    const auto ms =
        static_cast<std::int64_t>(FileTimeToUnixMs(static_cast<std::uint64_t>(fileTime)));
    EXPECT_LE(before, ms);
    EXPECT_GE(after, ms);
}

}  // namespace
