/*
 * Checks the two conversions on their own with tables of cases, then both loaders against real
 * variables. The fixture registers two variables, puts them back to known values before each test
 * and points the registry at a temporary folder. Its key is created on first use, so the
 * environment test never opens one. Variables outlive a single test, which is why the constructor
 * has to set them again.
 */
#include "service/configload/configload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "platform/errors.h"
#include "platform/locations.h"
#include "testing/support/testing.h"
#include "veltan/config.h"

namespace brelloc::configload {
namespace {

using platform::DWORD;

// Variables of their own, so that no other test's values leak in; each test starts them over.
class ConfigLoadTest : public ::testing::Test {
protected:
    ConfigLoadTest() {
        ::setenv(platform::kLocationRootVariable, m_root.path().c_str(), 1);
        // A lookup of a variable that already exists does not bring back its default, so the
        // values left by an earlier test are overwritten here.
        timeout->fromString("30000");
        label->fromString("plain");
    }
    ~ConfigLoadTest() override {
        // The key is closed while the root variable is still set and the temporary folder still
        // exists; m_root is destroyed only after this body.
        if (m_key != nullptr) {
            platform::RegCloseKey(m_key);
        }
        ::unsetenv(platform::kLocationRootVariable);
    }
    platform::HKEY Key() {
        if (m_key == nullptr) {
            EXPECT_EQ(0, platform::RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\test\\options", 0,
                                                  0, platform::KEY_ALL_ACCESS, &m_key, nullptr));
        }
        return m_key;
    }
    void Set(const std::string& name, DWORD type, const std::string& data) {
        // A failed ASSERT leaves only this helper, not the test that called it; the test goes on
        // with the failure recorded.
        ASSERT_EQ(0, platform::RegSetValueEx(Key(), name, type, data));
    }

    testing_support::TempDir m_root;
    platform::HKEY m_key = nullptr;
    Veltan::ConfigVar<std::uint64_t>::ptr timeout =
        Veltan::Config::lookup<std::uint64_t>("loadtest.pipe.timeout", 30000);
    Veltan::ConfigVar<std::string>::ptr label =
        Veltan::Config::lookup<std::string>("loadtest.label", std::string("plain"));
};

TEST(ConfigLoadNames, EnvironmentNamesFoldToVariableNames) {
    // The cases cover folding, a name already in variable form, a digit, a hyphen and the empty
    // name. "PATH" shows that folding does not ask whether such a variable exists.
    struct Case {
        const char* entry;
        const char* variable;  // empty: names none
    } const cases[] = {
        {"BRELLOC_PIPE_CONNECTTIMEOUT", "brelloc.pipe.connecttimeout"},
        {"Loadtest_Label", "loadtest.label"},
        {"loadtest.label", "loadtest.label"},
        {"LOADTEST_LABEL2", ""},
        {"LOADTEST-LABEL", ""},
        {"PATH", "path"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.variable, VariableNameOfEnvironment(c.entry)) << c.entry;
    }
}

TEST(ConfigLoadNames, RegistryValuesByTypeAndSize) {
    // Data with NULs is built with an explicit length, since a plain literal would end at the
    // first one. The 8-byte case has its lowest and highest bytes set to 1, which in little-endian
    // order is 2^56 + 1 = 72057594037927937.
    struct Case {
        DWORD type;
        std::string data;
        bool taken;
        const char* text;
    } const cases[] = {
        {platform::REG_SZ, "10", true, "10"},
        {platform::REG_SZ, std::string("10\0", 3), true, "10"},
        {platform::REG_SZ, std::string("10\0\0", 4), true, "10"},
        {2, "%HOME%", true, "%HOME%"},  // expandable, not expanded
        {platform::REG_DWORD, std::string("\0\0\0\0", 4), true, "0"},
        {platform::REG_DWORD, std::string("\xff\xff\xff\xff", 4), true, "4294967295"},
        {platform::REG_DWORD, std::string("\0\0", 2), false, ""},
        {platform::REG_QWORD, std::string("\x01\0\0\0\0\0\0\x01", 8), true, "72057594037927937"},
        {platform::REG_QWORD, std::string("\0\0\0\0", 4), false, ""},
        {platform::REG_BINARY, std::string("\0\0\0\0", 4), false, ""},
    };
    for (const Case& c : cases) {
        std::string text;
        EXPECT_EQ(c.taken, RegistryValueText(c.type, c.data, &text)) << c.type << " " << c.data;
        // The text is compared only for values that are taken; for the others the result false is
        // all that is checked.
        if (c.taken) {
            EXPECT_EQ(c.text, text);
        }
    }
}

TEST_F(ConfigLoadTest, EnvironmentSetsKnownVariablesAndIgnoresTheRest) {
    LoadFromEnvironment({{"LOADTEST_PIPE_TIMEOUT", "10000"},
                         {"LOADTEST_LABEL", "not a number is fine here"},
                         {"LOADTEST_NOSUCH", "1"}});
    EXPECT_EQ(10000u, timeout->val());
    EXPECT_EQ("not a number is fine here", label->val());

    // The variable holds 10000 from the step above, not its default, so a reset to 30000 would
    // fail here too.
    LoadFromEnvironment({{"LOADTEST_PIPE_TIMEOUT", "soon"}});
    EXPECT_EQ(10000u, timeout->val()) << "a text that does not parse changes nothing";

    ::setenv("LOADTEST_PIPE_TIMEOUT", "2500", 1);
    // The variable is set only around this one call, so that it does not reach later tests.
    LoadFromEnvironment();
    ::unsetenv("LOADTEST_PIPE_TIMEOUT");
    EXPECT_EQ(2500u, timeout->val()) << "the process's own environment";
}

TEST_F(ConfigLoadTest, RegistryValuesWinOverTheEnvironmentAndKeepTheirCase) {
    LoadFromEnvironment({{"LOADTEST_PIPE_TIMEOUT", "10000"}, {"LOADTEST_LABEL", "environment"}});
    // Four zero bytes make the DWORD 0, which must replace the 10000 from the environment: zero is
    // a value, not an absence.
    Set("loadtest.pipe.timeout", platform::REG_DWORD, std::string("\0\0\0\0", 4));
    Set("LOADTEST.LABEL", platform::REG_SZ, "upper case names nothing");
    Set("loadtest.unknown", platform::REG_SZ, "ignored");
    LoadFromKey(Key());
    EXPECT_EQ(0u, timeout->val());
    // "LOADTEST.LABEL" would match if registry names were folded as environment names are, and the
    // label would then have changed.
    EXPECT_EQ("environment", label->val());

    // This overwrites the DWORD under the same name, so the 0 still seen below was kept from the
    // first load and not read again.
    Set("loadtest.pipe.timeout", platform::REG_BINARY, std::string("\x05\0", 2));
    LoadFromKey(Key());
    EXPECT_EQ(0u, timeout->val()) << "a binary value is skipped";
}

}  // namespace
}  // namespace brelloc::configload
