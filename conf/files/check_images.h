// The check boxes the tree and the lists draw beside their items (unchecked, checked, partly
// checked, then the same three greyed for a view that cannot be changed), from the theme's
// renderer: the generic lists have no state images of their own.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

class wxImageList;
class wxTreeCtrl;
class wxTreeItemId;
class wxWindow;

namespace brelloc::conf {

enum CheckImage { kUnchecked = 0, kChecked = 1, kPartlyChecked = 2, kDisabledCheck = 3 };

// A new list of the six images at the theme's check-box size, for `window`: the greyed one of
// image i is i + kDisabledCheck.
wxImageList* MakeCheckImages(wxWindow* window);

// Whether the key `code` (a toolkit key code) types nothing: the navigation, editing, function
// and keypad keys that are not digits or operators. Letters, digits, punctuation, Backspace,
// Space, Shift, Alt, Control and the like count as typing.
bool IsNonCharacterKey(int code);

// Return toggles the box of the item chosen, and so does Space, except while the user types
// into the view's search-as-you-type: a space within 5 seconds of a typing key goes on to the
// search. Each space moves that time on by another 5 seconds, so a run of spaces typed into a
// name stays with the search. The times are kept per kind of view for the whole program run.
class ToggleKeys {
public:
    using Clock = std::chrono::steady_clock;
    enum class Action { Toggle, PassOn };

    // What the key `code` pressed at `now` does; a key other than Space and Return is
    // remembered and goes on.
    Action Press(int code, Clock::time_point now = Clock::now());
    // Remembers `code` pressed at `now` (a key the view handles itself).
    void Remember(int code, Clock::time_point now = Clock::now());

private:
    int m_lastKey = -1;
    std::optional<Clock::time_point> m_lastTime;  // an hour before the first key
};

// The rules of the folder trees, of the file lists and of the set lists.
ToggleKeys& TreeToggleKeys();
ToggleKeys& FileListToggleKeys();
ToggleKeys& SetListToggleKeys();

// `toggle` gets the item whose box was clicked in `tree`, or the chosen item on a toggle key
// (TreeToggleKeys); other clicks and keys go on as usual.
void BindBoxToggles(wxTreeCtrl* tree, std::function<void(const wxTreeItemId&)> toggle);

}  // namespace brelloc::conf
