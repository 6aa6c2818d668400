#include "gui/columns/list_columns.h"

#include <gtest/gtest.h>

namespace {

using namespace brelloc::gui;

TEST(ListColumns, SavedWidthsAreUsedOnlyWhenTheyFitTheList) {
    struct Case {
        const char* text;
        std::size_t columns;
        std::vector<int> widths;
    } cases[] = {
        {"113,120,56", 3, {113, 120, 56}},
        {"0,7", 2, {0, 7}},
        {"113,120", 3, {}},           // too few
        {"1,2,3,4", 3, {}},           // too many
        {"", 1, {}},                  // nothing saved
        {"10,,30", 3, {}},            // a part missing
        {"10,x,30", 3, {}},           // not a number
        {"10,-5,30", 3, {}},          // negative
        {"10, 20,30", 3, {}},         // a blank
        {"10,99999999999,30", 3, {}}  // absurd
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseColumnWidths(c.text, c.columns), c.widths) << c.text;
    }
    EXPECT_EQ(FormatColumnWidths({113, 0, 56}), "113,0,56");
    EXPECT_EQ(ParseColumnWidths(FormatColumnWidths({1, 2, 3}), 3), (std::vector<int>{1, 2, 3}));
}

TEST(ListColumns, AHeaderClickPutsItsKeyFirstAndKeepsTheOthersAsTieBreakers) {
    using Order = std::vector<std::pair<wxString, bool>>;
    Order order{{"start", false}};
    // Newest first by default: the first click turns the start ascending, the second back.
    EXPECT_TRUE(SortByClick(order, wxString("start")));
    EXPECT_EQ(order, (Order{{"start", true}}));
    EXPECT_FALSE(SortByClick(order, wxString("start")));
    EXPECT_EQ(order, (Order{{"start", false}}));
    EXPECT_TRUE(SortByClick(order, wxString("type")));
    EXPECT_EQ(order, (Order{{"type", true}, {"start", false}}));
    // A key further back that was descending comes first ascending.
    EXPECT_TRUE(SortByClick(order, wxString("start")));
    EXPECT_EQ(order, (Order{{"start", true}, {"type", true}}));
    EXPECT_FALSE(SortByClick(order, wxString("type")));
    EXPECT_EQ(order, (Order{{"type", false}, {"start", true}}));
}

}  // namespace
