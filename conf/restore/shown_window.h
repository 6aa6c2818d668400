// Window tests of the restore tab and its dialogs: the dialog of a kind that is on screen.
//
// GUI thread only.
#pragma once

#include <wx/toplevel.h>

namespace brelloc::conf {

// The shown top-level window of type `Window`, if any.
template <class Window>
Window* ShownWindow() {
    for (wxWindow* window : wxTopLevelWindows) {
        auto* shown = dynamic_cast<Window*>(window);
        if (shown != nullptr && shown->IsShown()) {
            return shown;
        }
    }
    return nullptr;
}

}  // namespace brelloc::conf
