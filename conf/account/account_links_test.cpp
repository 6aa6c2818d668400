/*
 * Checks SupportAddress() against settings and a brand file kept under a temporary root: each test
 * writes brand texts, sets the state and option values, then compares the address returned.
 */
#include "conf/account/account_links.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/locations.h"
#include "service/branding/branding.h"
#include "service/settings/optionssettings.h"
#include "service/settings/settingssection.h"
#include "service/settings/statesettings.h"
#include "testing/support/testing.h"

namespace brelloc::conf {
namespace {

// A machine's settings of its own and a brand whose support address takes the user's id.
class SupportSite : public ::testing::Test {
protected:
    SupportSite() {
        ::setenv(platform::kLocationRootVariable, m_root.path().c_str(), 1);
        // The root variable is set before the stores open, so that they open under the temporary
        // root.
        OptionsSettings::Init();
        StateSettings::Init();
    }
    ~SupportSite() override {
        // Teardown runs in reverse order of set-up, with the root variable unset last.
        Branding::Unload();
        StateSettings::Shutdown();
        OptionsSettings::Shutdown();
        ::unsetenv(platform::kLocationRootVariable);
    }
    void Brand(const char* texts) {
        const std::filesystem::path file = m_root.path() / "oem.dat";
        testing_support::writeWhole(file, texts);
        ASSERT_TRUE(Branding::LoadFrom(file));
    }
    testing_support::TempDir m_root;
};

TEST_F(SupportSite, ShownOnlyWhenTheOptionIsOnAndTheBrandHasASite) {
    Brand("string - 1006 https://support.example/?u=$extuserid\n");
    ASSERT_TRUE(StateSettings::Section()->WriteString(StateSettings::Section()->MachineKey(),
                                                      "extid_user", "a b"));
    EXPECT_TRUE(SupportAddress().empty()) << "the option is off by default";
    ASSERT_TRUE(OptionsSettings::Section()->SetBool("showsupportlinks", true));
    // The stored id "a b" replaces $extuserid with its space escaped, giving "a%20b".
    EXPECT_EQ("https://support.example/?u=a%20b", SupportAddress());

    // The option is still on here, so only the missing text 1006 can empty the address.
    Brand("string - 1784 Support\n");
    EXPECT_TRUE(SupportAddress().empty()) << "no site in the brand";
}

}  // namespace
}  // namespace brelloc::conf
