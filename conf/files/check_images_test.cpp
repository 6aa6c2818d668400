/*
 * Feeds key codes with made-up times to the toggle-key rule, then single codes to the check of
 * which keys type, so it needs neither a window nor real waiting. The first test plays whole
 * sequences from a table, as the answer to a Space depends on the keys before it; the second takes
 * codes from both groups one by one.
 */
#include "conf/files/check_images.h"

#include <gtest/gtest.h>
#include <wx/defs.h>

#include <chrono>
#include <vector>

namespace {

using brelloc::conf::IsNonCharacterKey;
using brelloc::conf::ToggleKeys;
using Action = ToggleKeys::Action;

// Space toggles unless it follows a typing key within 5 seconds, each such space moving that
// time on by 5 more; Return always toggles; every other key goes on and is remembered.
TEST(ToggleKeys, SpaceAfterTypingGoesToTheSearch) {
    // One press of a sequence; `at` counts from the start of the case, not from the press before.
    struct Press {
        int key;
        double at;  // seconds
        Action action;
    };
    // In the run of spaces, those at 4, 9 and 14 move the typing time from 0 to 5, 10 and 15; the
    // one at 21 is then 6 seconds past it and toggles.
    struct Case {
        const char* what;
        std::vector<Press> presses;
    } cases[] = {
        {"a first space toggles", {{WXK_SPACE, 0, Action::Toggle}}},
        {"a space just after a letter", {{'M', 0, Action::PassOn}, {WXK_SPACE, 1, Action::PassOn}}},
        {"a space 6 seconds after a letter",
         {{'M', 0, Action::PassOn}, {WXK_SPACE, 6, Action::Toggle}}},
        {"a run of spaces each within the moved time",
         {{'M', 0, Action::PassOn},
          {WXK_SPACE, 4, Action::PassOn},
          {WXK_SPACE, 9, Action::PassOn},
          {WXK_SPACE, 14, Action::PassOn},
          {WXK_SPACE, 21, Action::Toggle}}},
        {"a space after an arrow", {{WXK_DOWN, 0, Action::PassOn}, {WXK_SPACE, 1, Action::Toggle}}},
        {"a space after a keypad arrow",
         {{WXK_NUMPAD_UP, 0, Action::PassOn}, {WXK_SPACE, 1, Action::Toggle}}},
        {"a space after Shift, which types",
         {{WXK_SHIFT, 0, Action::PassOn}, {WXK_SPACE, 1, Action::PassOn}}},
        {"Return toggles just after a letter",
         {{'M', 0, Action::PassOn}, {WXK_RETURN, 1, Action::Toggle}}},
        {"the keypad's Enter too",
         {{'M', 0, Action::PassOn}, {WXK_NUMPAD_ENTER, 1, Action::Toggle}}},
        {"a letter after the arrow starts a search again",
         {{WXK_DOWN, 0, Action::PassOn}, {'x', 1, Action::PassOn}, {WXK_SPACE, 2, Action::PassOn}}},
    };
    const auto start = ToggleKeys::Clock::now();
    for (const Case& c : cases) {
        // A new object for each case, or a key remembered from the case before could change what
        // the first space does.
        ToggleKeys keys;
        for (std::size_t i = 0; i < c.presses.size(); ++i) {
            const Press& p = c.presses[i];
            // The cast is needed: floating-point seconds do not convert implicitly to the clock's
            // whole ticks.
            const auto at = start + std::chrono::duration_cast<ToggleKeys::Clock::duration>(
                                        std::chrono::duration<double>(p.at));
            EXPECT_EQ(p.action, keys.Press(p.key, at)) << c.what << ", key " << i;
        }
    }
}

TEST(ToggleKeys, KeysThatTypeNothing) {
    for (int key : {WXK_TAB, WXK_RETURN, WXK_ESCAPE, WXK_DELETE, WXK_PAGEUP, WXK_HOME, WXK_LEFT,
                    WXK_INSERT, WXK_F1, WXK_F24, WXK_NUMLOCK, WXK_NUMPAD_ENTER, WXK_NUMPAD_BEGIN,
                    WXK_NUMPAD_DELETE, WXK_WINDOWS_LEFT, WXK_WINDOWS_MENU}) {
        EXPECT_TRUE(IsNonCharacterKey(key)) << key;
    }
    // An int array because the values mix char, wxKeyCode and int, from which a braced list in the
    // loop could deduce no single type.
    const int typing[] = {'a',
                          '7',
                          '.',
                          WXK_BACK,
                          WXK_SPACE,
                          WXK_NUMPAD5,
                          WXK_NUMPAD_ADD,
                          WXK_NUMPAD_EQUAL,
                          WXK_NUMPAD_SPACE,
                          WXK_SHIFT,
                          WXK_ALT,
                          WXK_CONTROL,
                          WXK_PAUSE,
                          WXK_CAPITAL,
                          WXK_LBUTTON,
                          -1};
    for (int key : typing) {
        EXPECT_FALSE(IsNonCharacterKey(key)) << key;
    }
}

}  // namespace
