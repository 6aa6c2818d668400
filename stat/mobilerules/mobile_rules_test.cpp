/*
 * Checks the verdict for hand-built rule lists against one carrier bit and one bearer bit at a
 * time. No configuration file, link or dialog is involved.
 */
#include "stat/mobilerules/mobile_rules.h"

#include <gtest/gtest.h>

namespace brelloc::stat {
namespace {

NetworkRule rule(std::uint32_t carrier, std::uint32_t bearer, bool allow, bool warn) {
    NetworkRule r;
    r.carrier = carrier;
    r.bearer = bearer;
    r.allowManualBackups = allow;
    r.warnManualBackups = warn;
    return r;
}

// The masks overlap on purpose. Carrier 1 with bearer 2 matches slowWarns (3, 3) but not
// roamingRefuses, whose carrier mask is 2, so the answer is Ask. With bearer 4, slowWarns drops
// out as 3 and 4 share no bit, and homeAllows lets the backup start.
TEST(ManualBackupRules, FirstRefusalThenFirstWarningOfTheMatchingRules) {
    const NetworkRule roamingRefuses = rule(2, 15, false, false);
    const NetworkRule slowWarns = rule(3, 3, true, true);
    const NetworkRule homeAllows = rule(1, 15, true, false);
    struct Case {
        const char* name;
        std::vector<NetworkRule> rules;
        std::uint32_t carrier, bearer;
        ManualBackupVerdict verdict;
    } cases[] = {
        {"no rules", {}, 1, 4, ManualBackupVerdict::Start},
        {"roaming", {slowWarns, roamingRefuses}, 2, 1, ManualBackupVerdict::Refuse},
        {"slow at home", {homeAllows, slowWarns, roamingRefuses}, 1, 2, ManualBackupVerdict::Ask},
        {"fast at home", {homeAllows, slowWarns, roamingRefuses}, 1, 4, ManualBackupVerdict::Start},
        {"no rule matches the bearer",
         {rule(3, 8, false, false)},
         1,
         4,
         ManualBackupVerdict::Start},
        {"a warning never outranks a later refusal",
         {rule(1, 15, true, true), rule(1, 15, false, false)},
         1,
         4,
         ManualBackupVerdict::Refuse},
    };
    // The case name is printed on failure, since the verdict values alone would not tell which row
    // broke.
    for (const Case& c : cases) {
        EXPECT_EQ(c.verdict, ManualBackupRuleVerdict(c.rules, c.carrier, c.bearer)) << c.name;
    }
}

}  // namespace
}  // namespace brelloc::stat
