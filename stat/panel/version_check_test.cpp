/*
 * Checks the version parser with its error texts, the decision taken after a change of version,
 * and both ends of the renewal window. Each test walks a table of inputs and expected results and
 * prints the input of a row that fails; two of them end with single checks that do not fit the
 * table.
 */
#include "stat/panel/version_check.h"

#include <gtest/gtest.h>

namespace {

using namespace brelloc::stat;

TEST(VersionCheck, VersionsParseStrictlyWithAReason) {
    const struct {
        const char* text;
        bool ok;
        // Only a fragment of the message, so the rest of its wording can change without breaking
        // the test.
        const char* reason;
    } cases[] = {
        {"2.14.1.193", true, ""},
        {"0.0.0.0", true, ""},
        {"65535.65535.65535.65535", true, ""},
        {"", false, "empty"},
        {"2.14.1", false, "not four"},
        {"2.14.1.193.5", false, "more than four"},
        {"2.14..193", false, "empty"},
        {"2.14.1.x", false, "not a number"},
        {"2.14.1.-1", false, "not a number"},
        {" 2.14.1.193", false, "not a number"},
        {"2.65536.1.1", false, "above 65535"},
        {"2.000001.1.1", false, "above 65535"},
    };
    for (const auto& c : cases) {
        wxString error;
        EXPECT_EQ(ParseVersion(c.text, &error).has_value(), c.ok) << c.text;
        EXPECT_NE(wxNOT_FOUND, error.Find(c.reason)) << c.text << ": " << error;
    }
    EXPECT_EQ(ParseVersion("2.14.1.193"), (VersionParts{2, 14, 1, 193}));
    // The groups 0x0002, 0x000E, 0x0001 and 0x00C1 are 2, 14, 1 and 193.
    EXPECT_EQ(FormatVersion(0x0002000E000100C1ULL), "2.14.1.193");
}

TEST(VersionCheck, AnUpdateFromAnOldVersionRecoversTheFileStates) {
    const struct {
        const char* own;
        const char* stored;
        bool backedUp;
        bool unchanged, recover, notice;
    } cases[] = {
        {"2.14.1.193", "2.14.1.193", true, true, false, false},
        {"2.14.1.193", "2.14.1.192", true, false, true, true},
        {"2.14.1.200", "2.14.1.193", true, false, false, true},
        {"2.14.1.200", "2.14.1.194", false, false, false, false},
        {"2.14.1.200", "", false, false, true, false},
        {"2.14.1.200", "garbage", true, false, true, true},
        {"3.0.0.0", "2.9.9.9", true, false, true, true},
    };
    for (const auto& c : cases) {
        const VersionCheck check = CheckClientVersion(c.own, c.stored, c.backedUp);
        EXPECT_EQ(check.unchanged, c.unchanged) << c.stored;
        EXPECT_EQ(check.recoverFileStates, c.recover) << c.stored;
        EXPECT_EQ(check.notice, c.notice) << c.stored;
    }
}

TEST(VersionCheck, TheRenewalWindowHoldsBothItsEnds) {
    const wxDateTime changeAfter(1, wxDateTime::Jan, 2027);
    // The 15:30 must have no effect: 23:59 on the same day is later and still expected inside.
    const wxDateTime expiration(31, wxDateTime::Jan, 2027, 15, 30);
    const struct {
        wxDateTime today;
        bool within;
    } cases[] = {
        {wxDateTime(20, wxDateTime::Jan, 2027, 23, 0), false},
        {wxDateTime(21, wxDateTime::Jan, 2027, 0, 1), true},    // 10 days before: the first day
        {wxDateTime(31, wxDateTime::Jan, 2027, 23, 59), true},  // the expiration day
        {wxDateTime(1, wxDateTime::Feb, 2027), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsWithinRenewalWindow(changeAfter, expiration, 10, c.today), c.within)
            << c.today.FormatISOCombined();
    }
    // With the dates swapped, the expiration comes before changeAfter.
    EXPECT_FALSE(IsWithinRenewalWindow(expiration, changeAfter, 10, expiration));
    // A default wxDateTime is invalid, so the answer is no even though today is the expiration
    // day.
    EXPECT_FALSE(IsWithinRenewalWindow(wxDateTime(), expiration, 10, expiration));
}

}  // namespace
