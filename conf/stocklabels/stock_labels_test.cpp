/*
 * Checks the stock label fallback through `_()`, as the program's labels use it. Two tests load a
 * small brand file and read labels back while a StockLabelTranslation lives; the third loads no
 * brand and follows only which fallback is installed. Brand and fallback are shared by the whole
 * process, so a test must take out what it put in.
 */
#include "conf/stocklabels/stock_labels.h"

#include <gtest/gtest.h>

#include "service/branding/branding.h"
#include "testing/support/testing.h"

namespace brelloc::conf {
namespace {

class StockLabelsTest : public ::testing::Test {
protected:
    // Done here and not at a test's end, because a failed ASSERT leaves the test early and the
    // next one would find this brand.
    ~StockLabelsTest() override { Branding::Unload(); }
    testing_support::TempDir m_dir;
};

TEST_F(StockLabelsTest, StockLabelsTakeTheBrandsTextsAndOthersStay) {
    testing_support::writeWhole(m_dir / "oem.dat",
                                "string - 1325 Fine\nstring - 1326 Stop\nstring - 1123 Sure\n"
                                "string - 1124 Nope\nstring - 20098 Before\n"
                                "string - 20099 After\nstring - 20100 Done\n");
    ASSERT_TRUE(Branding::LoadFrom(m_dir / "oem.dat"));
    StockLabelTranslation labels;
    // The last two rows are controls: the brand has no text for "&Help", and "OK" lacks the
    // ampersand of the stock label.
    const struct {
        const char* label;
        const char* text;
    } cases[] = {{"&OK", "Fine"},     {"&Cancel", "Stop"},   {"&Yes", "Sure"},
                 {"&No", "Nope"},     {"< &Back", "Before"}, {"&Next >", "After"},
                 {"&Finish", "Done"}, {"&Help", "&Help"},    {"OK", "OK"}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, _(c.label)) << c.label;
    }
    EXPECT_EQ("Stop", labels.Translate("&OK", "&Cancel", 2)) << "the plural";
    EXPECT_EQ("Fine", labels.Translate("&OK", "&Cancel", 1));
}

TEST_F(StockLabelsTest, ALabelTheBrandHasNoTextForStays) {
    testing_support::writeWhole(m_dir / "oem.dat", "string - 1325 Fine\n");
    ASSERT_TRUE(Branding::LoadFrom(m_dir / "oem.dat"));
    StockLabelTranslation labels;
    EXPECT_EQ("Fine", _("&OK"));
    EXPECT_EQ("&Finish", _("&Finish"));
}

TEST_F(StockLabelsTest, TheFallbackBeforeComesBack) {
    class Earlier : public wxTranslationFallback {
        wxString Translate(const wxString&, const wxString&, int) override { return "earlier"; }
    } earlier;
    wxTranslationFallback* const before = wxSetTranslationFallback(&earlier);
    {
        StockLabelTranslation labels;
        EXPECT_EQ(&labels, wxGetTranslationFallback());
    }
    EXPECT_EQ(&earlier, wxGetTranslationFallback());
    EXPECT_EQ("earlier", _("&OK"));
    // `earlier` is a local, so it must not stay installed past this scope.
    wxSetTranslationFallback(before);
}

}  // namespace
}  // namespace brelloc::conf
