/*
 * Runs the override loading twice against a temporary location root, first without an option key
 * and then with one that holds a single value. The fixture registers two variables with defaults,
 * and the test compares their values after each load to see which source won.
 */
#include "conf/startup/overrides.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "platform/locations.h"
#include "platform/registry.h"
#include "service/settings/rootsettings.h"
#include "testing/support/testing.h"
#include "veltan/config.h"

namespace brelloc::conf {
namespace {

class OverridesTest : public ::testing::Test {
protected:
    OverridesTest() { ::setenv(platform::kLocationRootVariable, m_root.path().c_str(), 1); }
    ~OverridesTest() override {
        ::unsetenv("OVERRIDETEST_TIMEOUT");
        ::unsetenv("OVERRIDETEST_LABEL");
        ::unsetenv(platform::kLocationRootVariable);
    }

    testing_support::TempDir m_root;
    // The variable overridetest.timeout is set by OVERRIDETEST_TIMEOUT in the environment; the
    // default differs from both test values, so a load that did nothing would show.
    Veltan::ConfigVar<std::uint64_t>::ptr timeout =
        Veltan::Config::lookup<std::uint64_t>("overridetest.timeout", 30000);
    Veltan::ConfigVar<std::string>::ptr label =
        Veltan::Config::lookup<std::string>("overridetest.label", std::string("plain"));
};

TEST_F(OverridesTest, TheMachineKeyWinsOverTheEnvironmentAndAMissingKeyChangesNothingElse) {
    ::setenv("OVERRIDETEST_TIMEOUT", "10000", 1);
    ::setenv("OVERRIDETEST_LABEL", "environment", 1);
    LoadConfigurationOverrides();
    EXPECT_EQ(10000u, timeout->val()) << "no option key: the environment alone";
    EXPECT_EQ("environment", label->val());

    std::string path = GetMachineRootKeyPath().utf8_string() + "\\options";
    // Cuts the hive name and its backslash, as the handle already stands for the hive.
    path.erase(0, path.find('\\') + 1);
    platform::HKEY key = nullptr;
    ASSERT_EQ(0, platform::RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, 0, platform::KEY_ALL_ACCESS,
                                          &key, nullptr));
    // The explicit length 4 keeps the zero bytes; read low byte first, they make 7.
    ASSERT_EQ(0, platform::RegSetValueEx(key, "overridetest.timeout", platform::REG_DWORD,
                                         std::string("\x07\0\0\0", 4)));
    platform::RegCloseKey(key);
    LoadConfigurationOverrides();
    EXPECT_EQ(7u, timeout->val());
    EXPECT_EQ("environment", label->val());
}

}  // namespace
}  // namespace brelloc::conf
