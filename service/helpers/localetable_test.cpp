/*
 * Tests the id and name conversions and the start and end of the lookup list, with the settings
 * and the locale variables under the tests' control. The system's locale still comes from the
 * machine, so the list's middle is left unchecked.
 */
#include "service/helpers/localetable.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "service/settings/settings_testing.h"

namespace {

using List = std::vector<std::string>;

class LocaleTableTest : public SettingsTestRoot {
protected:
    void SetUp() override {
        SettingsTestRoot::SetUp();
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
            unsetenv(name);
    }
};

TEST_F(LocaleTableTest, OverrideAndTheMuiSettingComeFirst) {
    setenv("LANG", "de_DE.UTF-8", 1);
    ASSERT_TRUE(OptionsSettings::Section()->SetString("mui", "fr-CA"));
    const List list = GetPreferredUILanguages("it-IT");
    // Stops the test before the iterator arithmetic below could run past a shorter list.
    ASSERT_GE(list.size(), 6u);
    EXPECT_EQ((List{"it-IT", "it", "fr-CA", "fr", "de-DE", "de"}),
              List(list.begin(), list.begin() + 6));
    EXPECT_EQ((List{"", "en", "en-US"}), List(list.end() - 3, list.end()));
}

TEST_F(LocaleTableTest, LocaleIdsAndNames) {
    // 0x10407 carries a sort bit that must be ignored; 0x0462 has an unknown language, 0x3409 an
    // unknown country.
    struct ToName {
        std::uint32_t lcid;
        const char* name;
    } toName[] = {
        {0x10407, "de-DE"},   {0x0409, "en-US"}, {0x0809, "en-GB"}, {1028, "zh-Hant-TW"},
        {2074, "sr-Latn-CS"}, {0x7F, ""},        {0x07, "de"},      {0x0462, ""},
        {0x7C09, "en"},       {0x3409, ""},      {31770, "sr"},
    };
    for (const ToName& c : toName)
        EXPECT_EQ(c.name, LocaleTable::LcidToName(c.lcid)) << std::hex << c.lcid;
    setenv("LANG", "pt_BR.UTF-8", 1);
    EXPECT_EQ("pt-BR", LocaleTable::LcidToName(0x400));

    // "zh-hans" fails on case alone, while "zh-Hans" and "zh-CN" lead to the same id.
    struct ToLcid {
        const char* name;
        std::uint32_t lcid;
    } toLcid[] = {
        {"zh-hans", 4096}, {"", 127},         {"sr", 31770},   {"de-DE", 0x0407},
        {"de", 0x07},      {"zh-Hans", 2052}, {"zh-CN", 2052}, {"bs-Cyrl-BA", 8218},
        {"xx-YY", 4096},   {"en-GB", 0x0809},
    };
    for (const ToLcid& c : toLcid)
        EXPECT_EQ(c.lcid, LocaleTable::NameToLcid(c.name)) << c.name;
}

}  // namespace
