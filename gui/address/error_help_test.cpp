#include "gui/address/error_help.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "service/branding/branding.h"

namespace brelloc::gui {
namespace {

TEST(ErrorHelp, TheBrandsAddressWithTheCodesTextsEncoded) {
    Branding::Unload();
    EXPECT_EQ("", GetErrorHelpText(4)) << "no brand, no address";
    const char* source = std::getenv("BRELLOC_SOURCE_DIR");
    ASSERT_NE(nullptr, source);
    ASSERT_TRUE(Branding::LoadFrom(std::filesystem::path(source) / "branding" / "oem.dat"));
    const wxString address = GetErrorHelpText(4);
    EXPECT_TRUE(address.StartsWith(Branding::GetText(1372) + "?code=")) << address;
    // Whatever the detail says, it stays one value of the query.
    const wxString query = address.AfterFirst('?');
    EXPECT_FALSE(query.Contains(" ")) << address;
    EXPECT_FALSE(query.Contains("/")) << address;
    EXPECT_EQ(3u, query.Freq('&')) << address;  // code, text, language, version
    Branding::Unload();
}

}  // namespace
}  // namespace brelloc::gui
