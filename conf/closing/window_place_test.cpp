/*
 * Checks the window placement code in three parts: strict parsing of integer pairs, fitting a
 * saved rectangle onto the monitors' areas, and a round trip through the options settings. The
 * first two are table-driven and need no settings; each prints the row's text or description to
 * tell which case failed. The last one runs on a fixture that sets the location root variable to a
 * temporary directory before it initialises the settings. Its steps build on each other: defaults
 * from an empty store, then a stored place, then raw strings that parse but are refused.
 */
#include "conf/closing/window_place.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/locations.h"
#include "service/settings/optionssettings.h"
#include "testing/support/testing.h"

namespace brelloc::conf {
namespace {

TEST(WindowPlaceTest, PairsParseOnlyAsWritten) {
    struct Case {
        const char* text;
        bool parsed;
        int first, second;
    } cases[] = {
        {"10,20", true, 10, 20},
        {"-5,10", true, -5, 10},
        {"0,0", true, 0, 0},
        {"10, 20", false, 0, 0},  // a space is not written
        {"10,20,30", false, 0, 0},
        {"10", false, 0, 0},
        {"", false, 0, 0},
        {"a,b", false, 0, 0},
        {"99999999999,1", false, 0, 0},  // past 32 bits
        {"+3,4", false, 0, 0},
    };
    for (const Case& c : cases) {
        const auto pair = ParseIntPair(c.text);
        // An assertion rather than an expectation: the lines below dereference the pair, which is
        // valid only when its presence matched the row.
        ASSERT_EQ(c.parsed, pair.has_value()) << c.text;
        if (c.parsed) {
            EXPECT_EQ(c.first, pair->first) << c.text;
            EXPECT_EQ(c.second, pair->second) << c.text;
        }
    }
}

// Two monitors side by side, the second smaller and lower; a panel of 30 pixels atop the first.
TEST(WindowPlaceTest, ASavedPlaceStaysOnSomeMonitor) {
    // The areas end at x 1920 and y 1080, and at x 3200 and y 1024. The expected places follow
    // from these edges: a window 800 wide saved at x 4000 moves to 3200 - 800 = 2400, and one 500
    // high saved at y 3000 moves to 1080 - 500 = 580.
    const std::vector<wxRect> areas = {wxRect(0, 30, 1920, 1050), wxRect(1920, 200, 1280, 824)};
    const wxSize fallback(960, 600);
    const wxSize minimum(550, 150);
    struct Case {
        const char* what;
        std::optional<wxPoint> position;
        std::optional<wxSize> size;
        wxRect expected;
    } cases[] = {
        {"kept where it was", wxPoint(100, 100), wxSize(800, 500), wxRect(100, 100, 800, 500)},
        {"on the second monitor", wxPoint(2000, 300), wxSize(800, 500),
         wxRect(2000, 300, 800, 500)},
        {"partly off the right edge, still grabbable", wxPoint(3100, 300), wxSize(800, 500),
         wxRect(3100, 300, 800, 500)},
        {"a monitor that is gone: onto the nearest", wxPoint(4000, 300), wxSize(800, 500),
         wxRect(2400, 300, 800, 500)},
        {"below every monitor", wxPoint(100, 3000), wxSize(800, 500), wxRect(100, 580, 800, 500)},
        {"the title strip under the panel only", wxPoint(100, 0), wxSize(800, 500),
         wxRect(100, 30, 800, 500)},
        {"larger than its monitor: cut to it", wxPoint(2000, 250), wxSize(3000, 2000),
         wxRect(2000, 250, 1280, 824)},
        {"smaller than allowed: the minimum", wxPoint(10, 40), wxSize(100, 50),
         wxRect(10, 40, 550, 150)},
        {"no saved size: the fallback", wxPoint(10, 40), std::nullopt, wxRect(10, 40, 960, 600)},
        {"no saved position: the desktop's choice", std::nullopt, wxSize(800, 500),
         wxRect(wxDefaultPosition, wxSize(800, 500))},
    };
    for (const Case& c : cases) {
        WindowPlace place;
        place.position = c.position;
        place.size = c.size;
        EXPECT_EQ(c.expected, PlaceOnScreen(place, fallback, minimum, areas)) << c.what;
    }
    // The size stays unset too, so this case joins the empty monitor list with the fallback size.
    WindowPlace nowhere;
    nowhere.position = wxPoint(5000, 5000);
    EXPECT_EQ(wxRect(5000, 5000, 960, 600), PlaceOnScreen(nowhere, fallback, minimum, {}))
        << "no monitor known: nothing to move it onto";
}

// The order matters at both ends: the variable is set before Init and removed after Shutdown. As a
// member, m_root exists before the constructor's body and is destroyed after the destructor's, so
// the directory object outlives the settings.
class StoredPlaceTest : public ::testing::Test {
protected:
    StoredPlaceTest() {
        ::setenv(platform::kLocationRootVariable, m_root.path().c_str(), 1);
        OptionsSettings::Init();
    }
    ~StoredPlaceTest() override {
        OptionsSettings::Shutdown();
        ::unsetenv(platform::kLocationRootVariable);
    }
    testing_support::TempDir m_root;
};

TEST_F(StoredPlaceTest, ThePlaceComesBackAndUnusableValuesAreNotTaken) {
    const WindowPlace fresh = ReadWindowPlace();
    EXPECT_FALSE(fresh.position);
    EXPECT_FALSE(fresh.size);
    EXPECT_EQ(-1, fresh.tab);

    WindowPlace place;
    place.position = wxPoint(120, 80);
    place.size = wxSize(900, 640);
    place.maximized = true;
    place.tab = 4;
    place.optionsPage = 2;
    ASSERT_TRUE(StoreWindowPlace(place));
    const WindowPlace back = ReadWindowPlace();
    EXPECT_EQ(place.position, back.position);
    EXPECT_EQ(place.size, back.size);
    EXPECT_TRUE(back.maximized);
    EXPECT_EQ(4, back.tab);
    EXPECT_EQ(2, back.optionsPage);

    SettingsSection* options = OptionsSettings::Section();
    // Writing raw strings goes round StoreWindowPlace, so the reader alone has to refuse them.
    // "-5,10" is a well-formed pair for ParseIntPair, which means that the refusal depends on the
    // value and not on the syntax.
    ASSERT_TRUE(options->WriteString(options->UserKey(), "configwindowlocation", "-5,10"));
    ASSERT_TRUE(options->WriteString(options->UserKey(), "configwindowsize", "0,400"));
    const WindowPlace unusable = ReadWindowPlace();
    EXPECT_FALSE(unusable.position) << "a negative coordinate keeps the desktop's position";
    EXPECT_FALSE(unusable.size);
}

}  // namespace
}  // namespace brelloc::conf
