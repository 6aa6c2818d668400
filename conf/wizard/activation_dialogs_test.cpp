#include "conf/wizard/activation_dialogs.h"

#include <gtest/gtest.h>

#include <optional>

namespace brelloc::conf {
namespace {

// Which activation a machine not set up runs: the switches before the installation's type, and
// through the organisation's sign-on whenever a sign-on name is stored.
TEST(Activation, TheSwitchesTypeAndSignOnNameChooseTheDialog) {
    using M = ActivationMode;
    struct Case {
        bool autoSwitch;
        bool assistedSwitch;
        int preferred;
        bool subdomain;
        std::optional<M> mode;  // none: the wizard runs
    } cases[] = {
        {false, false, 0, false, std::nullopt},
        {false, false, 1, true, std::nullopt},
        {false, false, 4, false, std::nullopt},
        {false, false, 2, false, M::Automatic},
        {false, false, 2, true, M::NetworkCred},
        {false, false, 3, false, M::Assisted},
        {false, false, 3, true, M::NetworkCredWithBrowser},
        {true, false, 0, false, M::Automatic},
        {true, true, 3, true, M::NetworkCred},
        {false, true, 2, false, M::Assisted},
        {false, true, 0, true, M::NetworkCredWithBrowser},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.autoSwitch << c.assistedSwitch << " type "
                                        << c.preferred << " subdomain " << c.subdomain);
        const int asked = ActivationAsked(c.autoSwitch, c.assistedSwitch, c.preferred);
        if (!c.mode) {
            EXPECT_EQ(0, asked);
            continue;
        }
        ASSERT_NE(0, asked);
        EXPECT_EQ(*c.mode, ActivationModeFor(asked, c.subdomain));
    }
}

}  // namespace
}  // namespace brelloc::conf
