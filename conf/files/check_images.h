// The check boxes the tree and the lists draw beside their items (unchecked, checked, partly
// checked, then the same three greyed for a view that cannot be changed), from the theme's
// renderer: the generic lists have no state images of their own.
#pragma once

#include <functional>

class wxImageList;
class wxTreeCtrl;
class wxTreeItemId;
class wxWindow;

namespace brelloc::conf {

enum CheckImage { kUnchecked = 0, kChecked = 1, kPartlyChecked = 2, kDisabledCheck = 3 };

// A new list of the six images at the theme's check-box size, for `window`: the greyed one of
// image i is i + kDisabledCheck.
wxImageList* MakeCheckImages(wxWindow* window);

// Space and Return toggle the box of the item chosen.
bool IsToggleKey(int code);

// `toggle` gets the item whose box was clicked in `tree`, or the chosen item on a toggle key;
// other clicks and keys go on as usual.
void BindBoxToggles(wxTreeCtrl* tree, std::function<void(const wxTreeItemId&)> toggle);

}  // namespace brelloc::conf
