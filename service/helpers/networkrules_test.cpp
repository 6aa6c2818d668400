/*
 * Checks the flag texts, the merging of rules, the defaults of a new rule and the mobile state
 * read back from the settings. The first three tests use plain values. The last one works on the
 * settings root its fixture provides and expects no mobile link to be up.
 */
#include "service/helpers/networkrules.h"

#include <gtest/gtest.h>

#include "service/settings/settings_testing.h"
#include "service/settings/wxregkey.h"

namespace {

// Both parsers get every text, so a word of the other kind counts as unknown: "Home;ROAMING" gives
// carrier 1 + 2 = 3 and bearer 0. "slow;HSDPA" gives 1 + 2 + 8 = 11.
TEST(NetworkRules, FlagTextsReadAndWrite) {
    struct Case {
        const char* text;
        std::uint32_t carrier, bearer;
    } cases[] = {
        {"Home;ROAMING", 3, 0},
        {"home;roaming;satellite", 3, 0},
        {"", 0, 0},
        {";;home;", 1, 0},
        {"slow;HSDPA", 0, 11},
        {"fast", 0, 12},
        {"gprs;3g", 0, 5},
        {"home roaming", 0, 0},  // one unknown word
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.carrier, ParseCarrierFlags(c.text)) << c.text;
        EXPECT_EQ(c.bearer, ParseBearerFlags(c.text)) << c.text;
    }
    EXPECT_EQ("home;roaming", FormatCarrierFlags(3));
    // Bit 0x100 belongs to no carrier and must leave no trace in the text.
    EXPECT_EQ("roaming", FormatCarrierFlags(2 | 0x100));
    EXPECT_EQ("GPRS;EDGE;3G;HSDPA", FormatBearerFlags(15));
    EXPECT_EQ("GPRS;EDGE;HSDPA", FormatBearerFlags(11));
    EXPECT_EQ("", FormatBearerFlags(0));
    // Four bearer bits make 16 masks, and each must survive being written and read again.
    for (std::uint32_t bearer = 0; bearer < 16; ++bearer)
        EXPECT_EQ(bearer, ParseBearerFlags(FormatBearerFlags(bearer)));
}

// The link is home (1) and 3G (4). In the last case the third rule has carrier 2, and 2 & 1 is 0,
// so its limit of 1 MB must not count. The first two apply: the limit is the smaller of 100 and 20
// MB, restores are refused because one rule refuses them, and the warning stays because one rule
// warns.
TEST(NetworkRules, RuleInForceMergesTheApplyingRules) {
    const auto rule = [](std::uint32_t carrier, std::uint32_t bearer, bool allowRestores,
                         bool warnRestores, std::int64_t restoreLimit) {
        NetworkRule r;
        r.carrier = carrier;
        r.bearer = bearer;
        r.allowRestores = allowRestores;
        r.warnRestores = warnRestores;
        r.disallowRestoresLargerThan = restoreLimit;
        return r;
    };
    constexpr std::int64_t MB = 1000 * 1000;
    struct Case {
        const char* name;
        std::vector<NetworkRule> rules;
        // When false, the expected values after it are not compared.
        bool applies;
        bool allowRestores, warnRestores;
        std::int64_t limit;
    } cases[] = {
        {"none", {}, false, true, false, -1},
        {"other bearer only", {rule(3, 8, false, true, MB)}, false, true, false, -1},
        {"one", {rule(1, 4, true, true, 5 * MB)}, true, true, true, 5 * MB},
        {"a limit and none",
         {rule(3, 15, true, false, 100 * MB), rule(1, 4, true, false, -1)},
         true,
         true,
         false,
         100 * MB},
        {"none and a limit",
         {rule(1, 4, true, false, -1), rule(3, 15, true, false, 100 * MB)},
         true,
         true,
         false,
         100 * MB},
        {"the smaller limit, AND and OR",
         {rule(1, 15, true, false, 100 * MB), rule(3, 4, false, true, 20 * MB),
          rule(2, 4, false, false, MB)},
         true,
         false,
         true,
         20 * MB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<NetworkRule> merged = RuleInForce(c.rules, 1, 4);  // home, 3G
        ASSERT_EQ(c.applies, merged.has_value());
        if (merged) {
            EXPECT_EQ(c.allowRestores, merged->allowRestores);
            EXPECT_EQ(c.warnRestores, merged->warnRestores);
            EXPECT_EQ(c.limit, merged->disallowRestoresLargerThan);
        }
    }
}

TEST(NetworkRules, NewRuleAllowsEverything) {
    NetworkRule rule;
    EXPECT_TRUE(rule.names.empty());
    EXPECT_EQ("", rule.guid);
    EXPECT_EQ(0, rule.lockedPriority);
    EXPECT_EQ(3u, rule.carrier);
    EXPECT_EQ(15u, rule.bearer);
    EXPECT_TRUE(rule.allowAutoBackups && rule.allowManualBackups && rule.allowRestores);
    EXPECT_FALSE(rule.warnManualBackups || rule.warnRestores);
    EXPECT_EQ(-1, rule.disallowBackupsLargerThan);
    EXPECT_EQ(-1, rule.disallowRestoresLargerThan);
}

// TEST_F takes the suite's name from a fixture class, so the settings root gets a name of its own
// here.
class MobileState : public SettingsTestRoot {};

TEST_F(MobileState, WithoutAConnectionManagerTheSettingsAreKeptAndNotLive) {
    // Read before anything is stored, so both masks must come out as 0.
    MobileBroadbandState none;
    EXPECT_EQ(0u, none.carrier);
    EXPECT_EQ(0u, none.bearer);
    EXPECT_FALSE(none.live);
    wxRegKey state(GetMachineRootKeyPath() + "\\state");
    ASSERT_TRUE(state.Create());
    ASSERT_TRUE(state.SetValue("carrier", wxString("roaming")));
    ASSERT_TRUE(state.SetValue("bearer", wxString("slow;HSDPA")));
    // A new object is needed because the values are read on construction.
    MobileBroadbandState stored;
    EXPECT_EQ(2u, stored.carrier);
    EXPECT_EQ(11u, stored.bearer);
    EXPECT_FALSE(stored.live);
}

}  // namespace
