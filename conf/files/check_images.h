// The check boxes the tree and the lists draw beside their items (unchecked, checked, partly
// checked, then the same three greyed for a view that cannot be changed), from the theme's
// renderer: the generic lists have no state images of their own.
#pragma once

class wxImageList;
class wxWindow;

namespace brelloc::conf {

enum CheckImage { kUnchecked = 0, kChecked = 1, kPartlyChecked = 2, kDisabledCheck = 3 };

// A new list of the six images at the theme's check-box size, for `window`: the greyed one of
// image i is i + kDisabledCheck.
wxImageList* MakeCheckImages(wxWindow* window);

}  // namespace brelloc::conf
