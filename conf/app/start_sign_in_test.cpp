/*
 * Pins down the decisions made on the service's answer to the automatic sign-in, calling the
 * functions directly with plain numbers. Two tables run through ReactToSignIn, first with
 * `automatic` left at false, then with it true. The remaining tests cover the alert kinds and the
 * adjustment of a success by its encryption value; the codes 18 and -46 which that adjustment can
 * produce are also rows of the first table.
 */
#include "conf/app/start_sign_in.h"

#include <gtest/gtest.h>

namespace brelloc::conf {
namespace {

TEST(StartSignIn, TheServicesAnswerDecidesWhatFollows) {
    // Codes with the top bit set are written as unsigned hex, which a braced initialiser would
    // refuse to narrow to int32_t, hence the cast: 0xFF000002 becomes -16777214.
    constexpr auto code = [](std::uint32_t value) { return static_cast<std::int32_t>(value); };
    // Several codes come back with other flags, as the flags alone can change the step. Code 3
    // without a directory is an ordinary error; with one it first maps to SignInAgain, which then
    // turns into End because the code is not -76.
    struct Case {
        std::int32_t code;
        bool directory;
        bool kept;
        SignInStep step;
    } cases[] = {
        {0, false, true, SignInStep::SignedIn},
        {-47, false, true, SignInStep::Ignore},
        {code(0xFF000002), false, true, SignInStep::SignInAgain},
        {4, false, true, SignInStep::SignInAgain},  // refused credentials
        {-77, false, false, SignInStep::SignInAgain},
        {3, false, true, SignInStep::ErrorThenSignInAgain},
        // A directory account signs in again only on the web sign-in's code.
        {-76, true, true, SignInStep::SignInAgain},
        {3, true, true, SignInStep::End},
        {4, true, false, SignInStep::End},
        {code(0x80000005), true, true, SignInStep::ErrorThenEnd},
        {code(0xFF000003), true, false, SignInStep::ErrorThenEnd},
        // An unreachable service or network opens the program on a kept sign-in only.
        {code(0xFF000003), false, true, SignInStep::SignedIn},
        {code(0x8000000A), false, true, SignInStep::SignedIn},
        {-2, true, true, SignInStep::SignedIn},
        {code(0xFF000003), false, false, SignInStep::ErrorThenSignInAgain},
        {code(0x80000005), false, true, SignInStep::ErrorThenSignInAgain},
        {18, false, true, SignInStep::ErrorThenSignInAgain},
        {-46, false, true, SignInStep::ErrorThenSignInAgain},
        // Their own alert box in place of the error dialog.
        {-80, false, false, SignInStep::AlertThenSignInAgain},
        {-80, true, false, SignInStep::AlertThenEnd},
        {-78, true, false, SignInStep::AlertThenEnd},
        {-18, false, true, SignInStep::AlertThenSignInAgain},
    };
    for (const Case& c : cases) {
        // The code is printed in hex to match the table's large values; a small negative one
        // appears in two's complement, -76 as ffffffb4.
        EXPECT_EQ(c.step, ReactToSignIn(c.code, c.directory, c.kept))
            << std::hex << c.code << " directory " << c.directory << " kept " << c.kept;
    }
}

TEST(StartSignIn, AnAutomaticallyRegisteredMachineEndsWhereTheUserWouldBeAsked) {
    constexpr auto code = [](std::uint32_t value) { return static_cast<std::int32_t>(value); };
    // The flags are the same for each row: no directory, kept and automatic. Codes 4 and
    // 0xFF000002 both start as SignInAgain, yet only the second ends with an error shown. Steps
    // that ask for no sign-in, such as SignedIn and Ignore, pass unchanged.
    struct Case {
        std::int32_t code;
        SignInStep step;
    } cases[] = {
        {0, SignInStep::SignedIn},
        {-47, SignInStep::Ignore},
        {code(0xFF000002), SignInStep::ErrorThenEnd},  // "sign-in needed" says why
        {4, SignInStep::End},
        {-76, SignInStep::End},
        {code(0x80000005), SignInStep::ErrorThenEnd},
        {code(0xFF000003), SignInStep::SignedIn},  // kept: opens on the stored sign-in
        {-78, SignInStep::AlertThenEnd},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.step, ReactToSignIn(c.code, false, true, true)) << std::hex << c.code;
    }
}

TEST(StartSignIn, EachAlertCodeHasItsKind) {
    EXPECT_EQ(5, SignInAlertKind(-80));
    EXPECT_EQ(7, SignInAlertKind(-78));
    EXPECT_EQ(8, SignInAlertKind(-18));
    // -79 and -17 lie right beside alert codes, so matching by range instead of by exact value
    // would fail here. The others are answers that ReactToSignIn settles without an alert.
    for (std::int32_t other : {0, 3, 4, -76, -79, -17}) {
        EXPECT_EQ(0, SignInAlertKind(other)) << other;
    }
}

TEST(StartSignIn, ASuccessThatStillNeedsTheUserIsNoSuccess) {
    EXPECT_EQ(0, AdjustedSignInCode(0, 0));
    // 17 is 0x11, which is neither the missing-key value nor has the top bit, so the success
    // stands. The same low bits return in 0x80000011 below, where the top bit alone makes the
    // difference.
    EXPECT_EQ(0, AdjustedSignInCode(0, 17));
    EXPECT_EQ(18, AdjustedSignInCode(0, 0x40000000));
    EXPECT_EQ(-46, AdjustedSignInCode(0, 0x80000011));
    EXPECT_EQ(4, AdjustedSignInCode(4, 0x40000000)) << "a failure stays as it is";
}

}  // namespace
}  // namespace brelloc::conf
