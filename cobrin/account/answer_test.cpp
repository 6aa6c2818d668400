/*
 * Checks the text helpers that need no connection: hideSecrets against a table of inputs and
 * expected outputs, and startsWithError at its length and case limits.
 */
#include "cobrin/account/answer.h"

#include <gtest/gtest.h>

namespace {

TEST(HideSecrets, MasksSecretMembersAndPairs) {
    struct Case {
        const char* text;
        const char* shown;
    };
    // The rows cover an escaped quote, blanks around the colon, a value cut off by the end of the
    // text, a newline as separator, an empty value, and a name that merely ends in a secret one.
    const Case cases[] = {
        {R"({"access_token":"tok\"en","user_id":3})", R"({"access_token":"<hidden>","user_id":3})"},
        {R"({"token_secret" : "s", "type":"x"})", R"({"token_secret" : "<hidden>", "type":"x"})"},
        {R"({"access_token":"cut sho)", R"({"access_token":"<hidden>")"},
        {"code=abc&grant_type=authorization_code", "code=<hidden>&grant_type=authorization_code"},
        {"assertion=PHNhbWw%2B&x=1", "assertion=<hidden>&x=1"},
        {"status=seeding\nencryption_key=AAEC", "status=seeding\nencryption_key=<hidden>"},
        {"oauth_token=t&oauth_token_secret=s", "oauth_token=<hidden>&oauth_token_secret=<hidden>"},
        {"password=&username=ann", "password=<hidden>&username=ann"},
        {"zipcode=1", "zipcode=1"},
    };
    for (const Case& c : cases) {
        // The input is streamed so that a failure names its row.
        EXPECT_EQ(Cobrin::hideSecrets(c.text), c.shown) << c.text;
    }
}

TEST(StartsWithError, NeedsFiveLettersInAnyCase) {
    EXPECT_TRUE(Cobrin::startsWithError("eRrOr"));
    EXPECT_TRUE(Cobrin::startsWithError("ERROR: no"));
    EXPECT_FALSE(Cobrin::startsWithError("erro"));
    EXPECT_FALSE(Cobrin::startsWithError(" error"));
}

}  // namespace
