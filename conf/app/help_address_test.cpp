/*
 * Checks the help addresses against a small brand file, then against no brand at all. The fixture
 * writes the file to a temporary folder and loads it before its test; the brand is shared by the
 * whole process, so it is unloaded again afterwards.
 */
#include "conf/app/help_address.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "service/branding/branding.h"
#include "testing/support/testing.h"

namespace brelloc::conf {
namespace {

// A brand with a help site and a few of its pages.
class HelpBrand : public ::testing::Test {
protected:
    void SetUp() override {
        const std::filesystem::path file = m_folder.path() / "oem.dat";
        testing_support::writeWhole(file,
                                    "string - 21140 https://help.example/\n"
                                    "string - 21145 sets\n"
                                    "string - 21147 options\n"
                                    "string - 21148 options/schedule\n"
                                    "string - 21153 options/proxy\n"
                                    "string - 21155 history\n");
        ASSERT_TRUE(Branding::LoadFrom(file));
    }
    void TearDown() override { Branding::Unload(); }

private:
    testing_support::TempDir m_folder;
};

// 105 and -1 match no case of the Options switch and fall back to text 21147, "options". History
// ignores its 100. Files (21146) and Welcome (21144) have no text in this brand, which leaves the
// bare site.
TEST_F(HelpBrand, EachTabOpensItsOwnPage) {
    struct Case {
        TabId tab;
        int optionsPage;
        const char* address;
    } cases[] = {
        {TabId::Sets, 0, "https://help.example/sets"},
        {TabId::Files, 0, "https://help.example/"},  // the brand has no page for it
        {TabId::Options, 100, "https://help.example/options/schedule"},
        {TabId::Options, 106, "https://help.example/options/proxy"},
        {TabId::Options, 105, "https://help.example/options"},
        {TabId::Options, -1, "https://help.example/options"},
        {TabId::History, 100, "https://help.example/history"},
        {TabId::Welcome, 0, "https://help.example/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.address, HelpAddress(c.tab, c.optionsPage))
            << static_cast<int>(c.tab) << " " << c.optionsPage;
    }
    // The site's text alone makes help available: this brand has no 21144.
    EXPECT_TRUE(HelpAvailable());
}

TEST(HelpWithoutABrand, NoHelpAndNoAddress) {
    // Starts from no brand, whatever ran before in this process.
    Branding::Unload();
    EXPECT_FALSE(HelpAvailable());
    EXPECT_TRUE(HelpAddress(TabId::Sets, 0).empty());
}

}  // namespace
}  // namespace brelloc::conf
