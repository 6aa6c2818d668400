/*
 * Table-driven checks of the quota arithmetic and of the upgrade offer. Each row carries its
 * inputs and expected result, and one loop feeds the rows to the functions under test. For the
 * offer, the mode computed from a row is passed on to the address lookup, so the two are checked
 * as the chain that the wizard's sets page relies on.
 */
#include "conf/wizard/quota_offer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace brelloc::conf {
namespace {

constexpr std::int64_t GiB = std::int64_t{1} << 30;

// The level depends on two things: the share of the quota in use and the space left over. With
// thresholds 80/90/100, 8.5 of 10 GiB is 85 % and gives 2, 9 GiB gives 3, and 9 GiB plus 1 GiB
// added gives 4. At 75 % no threshold is reached, yet only 2.5 GiB remain, so the level is 1. The
// rows with thresholds 200/300/400 isolate that second rule, since even 125 % stays below them.
TEST(QuotaLevel, LevelsByUseAndWhatIsAdded) {
    const QuotaThresholds branded{80, 90, 100};
    const QuotaThresholds none{};
    struct Case {
        std::int64_t quota, used, extra;
        QuotaThresholds t;
        int level;
    } cases[] = {
        {kUnlimitedQuota, 500 * GiB, 500 * GiB, branded, 0},
        {kUnlimitedQuota, 0, 0, none, 0},
        {0, 0, 0, branded, 4},
        {10 * GiB, 7 * GiB + GiB / 2, 0, branded, 1},  // 75 %, 2.5 GiB left
        {10 * GiB, 8 * GiB + GiB / 2, 0, branded, 2},  // 85 %
        {10 * GiB, 9 * GiB, 0, branded, 3},
        {10 * GiB, 9 * GiB, GiB, branded, 4},
        {100 * GiB, 10 * GiB, 0, branded, 0},
        {100 * GiB, 10 * GiB, 88 * GiB, branded, 3},  // 98 %
        {100 * GiB, 0, 120 * GiB, branded, 4},
        {4 * GiB, 0, 0, QuotaThresholds{200, 300, 400}, 0},        // 4 GiB left
        {4 * GiB, 0, 2 * GiB, QuotaThresholds{200, 300, 400}, 1},  // 2 GiB left
        {4 * GiB, 0, 5 * GiB, QuotaThresholds{200, 300, 400}, 1},  // less than none
        {10 * GiB, 0, 0, none, 4},  // without a bundle every finite quota is full
        {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
         std::numeric_limits<std::int64_t>::max(), branded, 4},  // no overflow
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.level, QuotaLevel(c.quota, c.used, c.extra, c.t))
            << c.quota << " " << c.used << " " << c.extra;
    }
}

TEST(QuotaUpgrade, TheWebOfferWinsAndOnlySafeAddressesOpen) {
    struct Case {
        wxString buy;
        bool allow;
        wxString admin;
        QuotaUpgrade mode;
        wxString address;
    } cases[] = {
        {"https://example.com/buy", true, "admin@example.com", QuotaUpgrade::Buy,
         "https://example.com/buy"},
        {"", true, "admin@example.com", QuotaUpgrade::Request, "mailto:admin@example.com"},
        {"", false, "admin@example.com", QuotaUpgrade::None, ""},
        {"", true, "", QuotaUpgrade::None, ""},
        // The link is offered, but nothing but https:// opens.
        {"http://example.com/buy", false, "", QuotaUpgrade::Buy, ""},
        {"file:///etc/passwd", false, "", QuotaUpgrade::Buy, ""},
        {"", true, "admin@example.com?attach=/etc/passwd", QuotaUpgrade::Request, ""},
    };
    for (const Case& c : cases) {
        const QuotaUpgrade mode = QuotaUpgradeMode(c.buy, c.allow, c.admin);
        EXPECT_EQ(c.mode, mode) << c.buy << " " << c.admin;
        // Mode and address are separate results: a Buy or Request offer can come with an empty
        // address, which means there is nothing to open.
        EXPECT_EQ(c.address, QuotaUpgradeAddress(mode, c.buy, c.admin)) << c.buy << " " << c.admin;
    }
    EXPECT_TRUE(QuotaUpgradeLinkText(QuotaUpgrade::None, true).empty());
    EXPECT_TRUE(QuotaUpgradeLinkText(QuotaUpgrade::None, false).empty());
    for (auto mode : {QuotaUpgrade::Buy, QuotaUpgrade::Request}) {
        EXPECT_FALSE(QuotaUpgradeLinkText(mode, true).empty());
        // The flag must change the wording, so the two texts of a mode may not be equal.
        EXPECT_NE(QuotaUpgradeLinkText(mode, true), QuotaUpgradeLinkText(mode, false));
    }
}

}  // namespace
}  // namespace brelloc::conf
