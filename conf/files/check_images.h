// The check boxes the tree and the lists draw beside their items (unchecked, checked, partly
// checked), from the theme's renderer: the generic lists have no state images of their own.
#pragma once

class wxImageList;
class wxWindow;

namespace brelloc::conf {

enum CheckImage { kUnchecked = 0, kChecked = 1, kPartlyChecked = 2 };

// A new list of the three images at the theme's check-box size, for `window`.
wxImageList* MakeCheckImages(wxWindow* window);

}  // namespace brelloc::conf
