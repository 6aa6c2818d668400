#include "conf/files/folder_looks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "service/branding/branding.h"
#include "testing/support/testing.h"

namespace {

using namespace brelloc::conf;

// The tooltips of the folder tree by the brand's ids: each state of a box takes its own word
// (the product's bundle holds them in that meaning), and so do the drives' nodes.
TEST(FolderTooltips, EachStateTakesItsOwnWord) {
    // The tooltips of the nodes below, as a bundle gives them.
    const auto tips = [] {
        return std::vector<wxString>{FolderTooltip("docs", BoxState::Checked, true),
                                     FolderTooltip("docs", BoxState::Checked, false),
                                     FolderTooltip("docs", BoxState::Partly, false),
                                     FolderTooltip("docs", BoxState::Unchecked, false),
                                     AbsentDriveTooltip("GONE", true),
                                     AbsentDriveTooltip("GONE", false),
                                     TakenDriveTooltip("usb")};
    };
    // Without a bundle, and with the product's.
    const std::vector<wxString> plain = {"docs is selected with its subfolders",
                                         "docs is selected",
                                         "docs is partly selected",
                                         "docs is not selected",
                                         "GONE - external drive (backed up)",
                                         "GONE - external drive (not backed up)",
                                         "usb - Drive not available (not available)"};
    // With a bundle that names its ids.
    const std::vector<wxString> named = {
        "[docs|ON|BELOW]",   "[docs|ON|HERE]",       "[docs|SOME|HERE]", "[docs|OFF|HERE]",
        "<GONE - USB/KEPT>", "<GONE - USB/DROPPED>", "<usb - AWAY/NONE>"};

    Branding::Unload();
    EXPECT_EQ(plain, tips()) << "no bundle";
    const char* source = std::getenv("BRELLOC_SOURCE_DIR");
    ASSERT_NE(nullptr, source);
    ASSERT_TRUE(Branding::LoadFrom(std::filesystem::path(source) / "branding" / "oem.dat"));
    EXPECT_EQ(plain, tips()) << "the product's bundle";
    const testing_support::TempDir brand;
    testing_support::writeWhole(brand.path() / "oem.dat",
                                "string - 1313 [%1|%2|%3]\n"
                                "string - 1314 ON\nstring - 1315 SOME\nstring - 1316 OFF\n"
                                "string - 1317 BELOW\nstring - 1318 HERE\n"
                                "string - 20595 <%1/%2>\nstring - 20594 USB\n"
                                "string - 20589 KEPT\nstring - 20590 DROPPED\n"
                                "string - 20596 AWAY\nstring - 20597 NONE\n");
    ASSERT_TRUE(Branding::LoadFrom(brand.path() / "oem.dat"));
    EXPECT_EQ(named, tips());
    Branding::Unload();
}

}  // namespace
