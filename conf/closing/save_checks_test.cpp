/*
 * Table tests for the two parts of the save checks that need no window: which questions are
 * raised, and which key a button label yields.
 */
#include "conf/closing/save_checks.h"

#include <gtest/gtest.h>

namespace brelloc::conf {
namespace {

constexpr std::int64_t GB = std::int64_t{1} << 30;

// "Within the quota" sits on the boundary: 40 GB selected and 60 GB used fill 100 GB exactly and
// raise nothing, while 50 GB makes 110 and does. A quota of -1 means no limit. The "still loading"
// row has figures that would raise both questions once loaded.
TEST(SaveChecks, TheQuestionsFollowTheSelectionAndTheQuota) {
    using Q = SaveQuestion;
    struct Case {
        const char* what;
        bool loaded;
        std::int64_t files, bytes, quota, used;
        std::vector<Q> asked;
    } cases[] = {
        {"still loading", false, 0, 900 * GB, 100 * GB, 0, {}},
        {"within the quota", true, 10, 40 * GB, 100 * GB, 60 * GB, {}},
        {"nothing selected", true, 0, 0, 100 * GB, 0, {Q::EmptySelection}},
        {"past the quota", true, 10, 50 * GB, 100 * GB, 60 * GB, {Q::OverQuota}},
        {"unlimited", true, 10, 900 * GB, -1, 0, {}},
        {"no space at all", true, 0, 0, 0, 1, {Q::EmptySelection, Q::OverQuota}},
    };
    for (const Case& c : cases) {
        QuotaAccount quota;
        quota.quota = c.quota;
        quota.used = c.used;
        EXPECT_EQ(c.asked, QuestionsBeforeSave(c.loaded, c.files, c.bytes, quota)) << c.what;
    }
}

// The rows with no key cover a label without "&", one that ends in "&", and one with just a
// doubled "&&".
TEST(SaveChecks, TheAcceleratorIsTheLetterAfterTheFirstSingleAmpersand) {
    struct Case {
        const char* label;
        std::optional<wxChar> key;
    } cases[] = {
        {"&Save", 'S'},
        {"Sa&ve", 'V'},
        {"Save && &now", 'N'},
        {"&&&n", 'N'},
        {"OK", std::nullopt},
        {"Trailing&", std::nullopt},
        {"Only && plain", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.key, SaveAcceleratorKey(c.label)) << c.label;
    }
}

}  // namespace
}  // namespace brelloc::conf
