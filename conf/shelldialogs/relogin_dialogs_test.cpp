/*
 * Pins down what one answer of the service does to a re-login dialog: the waiting flag, the code
 * and the kind of dialog go in, one step comes out, with no window and no peer involved.
 */
#include "conf/shelldialogs/relogin_dialogs.h"

#include <gtest/gtest.h>

namespace brelloc::conf {
namespace {

TEST(ReloginSteps, ByAnswerAndDialog) {
    struct Case {
        bool waiting;
        std::uint32_t code;
        bool directory;
        ReloginStep step;
    } cases[] = {
        {false, 0, false, ReloginStep::Ignore},  // after Cancel or a final answer
        {false, kReloginNeedsBrowser, true, ReloginStep::Ignore},
        {true, kReloginPending, false, ReloginStep::KeepWaiting},
        {true, kReloginPendingToo, true, ReloginStep::KeepWaiting},
        {true, 0, false, ReloginStep::Signed},
        {true, 0, true, ReloginStep::Signed},
        {true, kReloginNeedsBrowser, true, ReloginStep::OpenSignInPage},
        {true, kReloginNeedsBrowser, false, ReloginStep::ShowError},
        {true, static_cast<std::uint32_t>(-5), false, ReloginStep::ShowError},
        {true, 124, true, ReloginStep::ShowError},
    };
    // A failed row prints its code signed, so kReloginNeedsBrowser reads as -76 between the two
    // flags that tell its rows apart.
    for (const Case& c : cases) {
        EXPECT_EQ(c.step, ReloginResultStep(c.waiting, c.code, c.directory))
            << c.waiting << " " << static_cast<std::int32_t>(c.code) << " " << c.directory;
    }
}

}  // namespace
}  // namespace brelloc::conf
