/*
 * Checks that an answer counts only for the user who began the sign-in, with the newest state, and
 * once. Each table row runs the same steps on a fresh WebSignIns, so no row depends on another.
 */
#include "service/signon/web_sign_in.h"

#include <gtest/gtest.h>

namespace brelloc::app {
namespace {

// Derives the verifier from the state, so "verifier-S2" shows which of two sign-ins was kept.
NetworkCredHelper::WebAuthRequest request(const std::string& state) {
    return {"https://sign.in/acme/authorize?state=" + state, state, "verifier-" + state};
}

TEST(WebSignInsTest, ACodeCountsOnceWithTheStateOfItsUsersLatestSignIn) {
    struct Case {
        const char* name;
        uid_t uid;
        std::string answer;
        bool accepted;
        std::string code;
    };
    // S1 is replaced by S2 before each answer. "S22" begins with the right state, so it catches a
    // comparison of the prefix alone; user 1001 never began a sign-in.
    const Case cases[] = {
        {"the latest state", 1000, "C-1&state=S2", true, "C-1"},
        {"decoded code", 1000, "C%2B1&state=S2&session=z", true, "C+1"},
        {"two states", 1000, "C-1&state=S2&state=S2", false, ""},
        {"replaced state", 1000, "C-1&state=S1", false, ""},
        {"no state", 1000, "C-1", false, ""},
        {"empty code", 1000, "&state=S2", false, ""},
        {"state of a longer text", 1000, "C-1&state=S22", false, ""},
        {"another user", 1001, "C-1&state=S2", false, ""},
    };
    for (const Case& c : cases) {
        WebSignIns signIns;
        EXPECT_EQ(signIns.Begin(1000, request("S1")), "https://sign.in/acme/authorize?state=S1");
        signIns.Begin(1000, request("S2"));
        EXPECT_EQ(signIns.Verifier(1000), "") << "nothing answered yet";
        std::string code;
        EXPECT_EQ(signIns.Accept(c.uid, c.answer, code), c.accepted) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(signIns.Verifier(1000), c.accepted ? "verifier-S2" : "") << c.name;
        EXPECT_EQ(signIns.Verifier(1001), "") << c.name;
        // The same answer again must fail, even though its state still matches.
        if (c.accepted) {
            EXPECT_FALSE(signIns.Accept(c.uid, c.answer, code)) << c.name << ": taken twice";
        }
    }
}

TEST(WebSignInsTest, AnUnusableAddressEndsTheUsersSignIn) {
    WebSignIns signIns;
    signIns.Begin(7, request("S"));
    EXPECT_EQ(signIns.Begin(7, NetworkCredHelper::WebAuthRequest()), "");
    std::string code;
    EXPECT_FALSE(signIns.Accept(7, "C&state=S", code));
}

}  // namespace
}  // namespace brelloc::app
