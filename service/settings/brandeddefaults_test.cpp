/*
 * Feeds small text bundles through the branding loader and the initialiser, then checks what
 * reaches the settings accessors, the registry root and the version text. The loaded bundle, the
 * defaults and the product code name are all process-wide, so the fixture puts each back after a
 * test. Tests that initialise twice depend on the run-once flag and on its exception for version
 * 0.
 */
#include "service/settings/brandeddefaults.h"

#include <gtest/gtest.h>

#include "platform/locations.h"
#include "service/branding/branding.h"
#include "service/settings/settings_testing.h"

namespace {

class BrandedDefaultsTest : public SettingsTestRoot {
protected:
    // The code name is restored by hand because resetting the defaults does not touch it; without
    // that, "acme" would leak into later tests.
    void TearDown() override {
        Branding::Unload();
        ResetBrandedSettingsDefaultsForTesting();
        platform::setProductCodeName("brelloc");
        SettingsTestRoot::TearDown();
    }
    // A failed ASSERT here leaves only this helper, not the calling test, which would go on with
    // whatever bundle state is left.
    void brand(const std::string& text) {
        testing_support::writeWhole(m_root / "oem.dat", text);
        ASSERT_TRUE(Branding::LoadFrom(m_root / "oem.dat"));
    }
};

TEST_F(BrandedDefaultsTest, InitialiserHandsTheBundlesValuesToTheAccessorsOnce) {
    EXPECT_EQ("", OptionsSettings::GetOhost());
    EXPECT_FALSE(OptionsSettings::GetOAuth());  // no OAuth host, no OAuth
    EXPECT_EQ(-1, StateSettings::GetPartnerId());
    // Numbers are given as bytes, lowest first: fa000000 is 0xFA, or 250, and d2040000 is 0x04D2,
    // or 1234. String 21075 is left out on purpose of the check for an empty bodservice below.
    brand(
        "string - 1004 acme\nstring - 1017 oauth.example\nstring - 21305 auth.example\n"
        "string - 21304 acme-sub\nstring - 21074 bod.example\nstring - 20585 https://b/x\n"
        "flag 5114 0100\nflag 5115 0000\ndword 6012 fa000000\ndword 6000 d2040000\n");
    InitBrandedSettingsDefaults();
    EXPECT_EQ("acme", platform::productCodeName());
    // As at start-up, the sections are made after the initialiser: under the brand's root key.
    OptionsSettings::Shutdown();
    OptionsSettings::Init();
    StateSettings::Shutdown();
    StateSettings::Init();
    EXPECT_EQ("HKLM\\Software\\acme", GetMachineRootKeyPath());
    EXPECT_EQ("oauth.example", OptionsSettings::GetOhost());
    EXPECT_TRUE(OptionsSettings::GetOAuth());
    EXPECT_EQ("auth.example", OptionsSettings::GetAhost());
    EXPECT_EQ("acme-sub", StateSettings::GetSubdomain());
    EXPECT_EQ("bod.example", OptionsSettings::GetBodHost());
    EXPECT_EQ("", OptionsSettings::GetBodService());
    EXPECT_EQ("https://b/x", OptionsSettings::GetBannerUrl());
    EXPECT_TRUE(OptionsSettings::GetHalvexUseOauth1());
    EXPECT_FALSE(OptionsSettings::GetDrpEnabled());
    EXPECT_EQ(250, GetBrandedSettingsDefaults().drpThreshold);
    EXPECT_EQ(1234, StateSettings::GetPartnerId());
    // A stored value still wins over the brand's default.
    ASSERT_TRUE(OptionsSettings::Section()->SetString("ohost", "mine.example"));
    EXPECT_EQ("mine.example", OptionsSettings::GetOhost());

    // Once only: another bundle later changes nothing.
    brand("string - 1017 other.example\n");
    // The flag is already set and this test's first bundle had no version, so the stored one is
    // all ones rather than 0 and the call returns before reading.
    InitBrandedSettingsDefaults();
    EXPECT_EQ("oauth.example", GetBrandedSettingsDefaults().oauthHost);
}

TEST_F(BrandedDefaultsTest, VersionTextJoinsTheFourPartsOfTheBrandedVersion) {
    // Before the initialiser, and with a bundle that lacks the version: every part 65535.
    EXPECT_EQ("65535.65535.65535.65535", FormatVersionNumber());
    // The bytes run lowest first, so this is 0x0001000200030004, and the part printed first comes
    // from the last two bytes.
    brand("int64 7002 0400030002000100\n");
    InitBrandedSettingsDefaults();
    struct Case {
        const char* separator;
        bool dotIfEmpty;
        const char* text;
    } cases[] = {
        {".", true, "1.2.3.4"},
        {", ", false, "1, 2, 3, 4"},
        {"", true, "1.2.3.4"},
        {"", false, "1234"},
    };
    // The last two cases differ only in dotIfEmpty, which decides whether an empty separator turns
    // into a dot or runs the digits together.
    for (const Case& c : cases)
        EXPECT_EQ(c.text, FormatVersionNumber(c.separator, c.dotIfEmpty)) << c.separator;
    // Parts FFFF, 0000, 0001 and FFFF: a zero part is still printed, and full neighbours do not
    // spill into it.
    EXPECT_EQ("65535.0.1.65535", FormatVersionParts(0xFFFF00000001FFFFull, "."));
}

TEST_F(BrandedDefaultsTest, VersionOfTheWrongSizeOrZeroCounts) {
    brand("int64 7002 01000200\n");  // 4 bytes: missing
    InitBrandedSettingsDefaults();
    EXPECT_EQ("65535.65535.65535.65535", FormatVersionNumber());
    // A version of 0 lets the initialiser read again.
    ResetBrandedSettingsDefaultsForTesting();
    brand("int64 7002 0000000000000000\n");
    InitBrandedSettingsDefaults();
    EXPECT_EQ("0.0.0.0", FormatVersionNumber());
    brand("int64 7002 0000000000000100\n");
    // No reset is needed before this call: the stored version is 0, so the guard lets it through
    // although the flag is set. The 01 in the seventh byte lands in the top part, giving 1.0.0.0.
    InitBrandedSettingsDefaults();
    EXPECT_EQ("1.0.0.0", FormatVersionNumber());
}

TEST_F(BrandedDefaultsTest, CodeNameThatCannotNameFoldersIsRefused) {
    brand("string - 1004 ../evil\n");
    // The refusal is caught and logged inside the initialiser, so no exception reaches the test
    // and the earlier name stays.
    InitBrandedSettingsDefaults();
    EXPECT_EQ("brelloc", platform::productCodeName());
}

}  // namespace
