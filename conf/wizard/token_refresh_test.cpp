/*
 * Checks RefreshResultStep over a table of inputs and expected steps; the function is called
 * directly, so no dialog, window toolkit or service has to run.
 */
#include "conf/wizard/token_refresh.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "conf/wizard/wizard_flow.h"

namespace brelloc::conf {
namespace {

// Waiting outranks the code: 0 gives Refreshed during a wait but Ignore without one. The preset
// flag matters only for failures, where code 4 gives ShowError without a preset and Refused with
// one.
TEST(TokenRefresh, EachResultByWaitingAndPresetPassword) {
    // Rows fill these fields by position, so reordering the fields changes what each row means.
    struct Case {
        bool waiting;
        std::uint32_t code;
        bool preset;
        RefreshStep step;
    } cases[] = {
        {false, 0, false, RefreshStep::Ignore},  // after Cancel, or a second answer
        {false, 4, true, RefreshStep::Ignore},
        {true, kSignInPending, false, RefreshStep::KeepWaiting},
        {true, kSignInPendingToo, true, RefreshStep::KeepWaiting},
        {true, 0, false, RefreshStep::Refreshed},
        {true, 0, true, RefreshStep::Refreshed},
        {true, 4, false, RefreshStep::ShowError},  // wrong password: the form stays
        {true, 4, true, RefreshStep::Refused},     // refused preset: on to the form
        {true, kServiceUnreachable, false, RefreshStep::ShowError},
        {true, kServiceUnreachable, true, RefreshStep::Refused},
        {true, 0x8000000F, false, RefreshStep::ShowError},
    };
    for (const Case& c : cases) {
        // EXPECT lets the remaining rows run after a mismatch; the streamed inputs identify the
        // failing row, with the code in hex without a prefix, such as 8000000f.
        EXPECT_EQ(c.step, RefreshResultStep(c.waiting, c.code, c.preset))
            << c.waiting << " " << std::hex << c.code << " " << c.preset;
    }
}

}  // namespace
}  // namespace brelloc::conf
