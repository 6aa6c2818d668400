/*
 * Gives lists and trees their check boxes: the pictures, the choice of which keys toggle a box,
 * and the binding of both mouse and keys to a tree. ToggleKeys remembers the last key other than
 * Space and Enter, because a space may belong to text being typed. BindBoxToggles passes each tree
 * key to it and calls the given function when the answer is to toggle.
 */
#include "conf/files/check_images.h"

#include <wx/dcmemory.h>
#include <wx/imaglist.h>
#include <wx/renderer.h>
#include <wx/treectrl.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace brelloc::conf {

// The index is 3 for disabled plus 0 for clear, 1 for checked or 2 for undetermined, so disabled
// and checked is 4. The caller receives a newly allocated list.
wxImageList* MakeCheckImages(wxWindow* window) {
    const wxSize size = wxRendererNative::Get().GetCheckBoxSize(window);
    auto* images = new wxImageList(size.x, size.y, true, 6);
    for (int look : {0, int(wxCONTROL_DISABLED)}) {
        for (int state : {0, int(wxCONTROL_CHECKED), int(wxCONTROL_UNDETERMINED)}) {
            wxBitmap bitmap(size);
            {
                // The inner block ends the drawing context, which releases the bitmap before it is
                // converted or added.
                wxMemoryDC dc(bitmap);
                dc.SetBackground(*wxWHITE_BRUSH);
                dc.Clear();
                wxRendererNative::Get().DrawCheckBox(window, dc, wxRect(size), look | state);
            }
            // Themes draw a disabled box much as an enabled one: greyed here so that a view
            // that cannot be changed looks so.
            images->Add(look == 0 ? bitmap : wxBitmap(bitmap.ConvertToImage().ConvertToDisabled()));
        }
    }
    return images;
}

bool IsNonCharacterKey(int code) {
    // WXK_COMMAND is Control here, which types.
    static const int kKeys[] = {
        WXK_TAB,
        WXK_RETURN,
        WXK_ESCAPE,
        WXK_DELETE,
        WXK_PAGEUP,
        WXK_PAGEDOWN,
        WXK_END,
        WXK_HOME,
        WXK_LEFT,
        WXK_UP,
        WXK_RIGHT,
        WXK_DOWN,
        WXK_SELECT,
        WXK_PRINT,
        WXK_EXECUTE,
        WXK_SNAPSHOT,
        WXK_INSERT,
        WXK_HELP,
        WXK_NUMLOCK,
        WXK_SCROLL,
        WXK_NUMPAD_TAB,
        WXK_NUMPAD_ENTER,
        WXK_NUMPAD_F1,
        WXK_NUMPAD_F2,
        WXK_NUMPAD_F3,
        WXK_NUMPAD_F4,
        WXK_NUMPAD_HOME,
        WXK_NUMPAD_LEFT,
        WXK_NUMPAD_UP,
        WXK_NUMPAD_RIGHT,
        WXK_NUMPAD_DOWN,
        WXK_NUMPAD_PAGEUP,
        WXK_NUMPAD_PAGEDOWN,
        WXK_NUMPAD_END,
        WXK_NUMPAD_BEGIN,
        WXK_NUMPAD_INSERT,
        WXK_NUMPAD_DELETE,
        WXK_WINDOWS_LEFT,
        WXK_WINDOWS_RIGHT,
        WXK_WINDOWS_MENU,
    };
    if (code >= WXK_F1 && code <= WXK_F24) {
        return true;
    }
    return std::find(std::begin(kKeys), std::end(kKeys), code) != std::end(kKeys);
}

// Each space moves the remembered time on by 5 seconds and is passed on while now is still before
// it. After a letter at 0 s, a space at 3 s is passed on (limit 5) and one at 8 s too (limit 10),
// but one at 16 s toggles (limit 15). After an arrow key a space toggles at once.
ToggleKeys::Action ToggleKeys::Press(int code, Clock::time_point now) {
    if (code == WXK_RETURN || code == WXK_NUMPAD_ENTER) {
        return Action::Toggle;
    }
    if (code != WXK_SPACE) {
        Remember(code, now);
        return Action::PassOn;
    }
    if (!m_lastTime) {
        // With no key before it, the hour keeps the limit well in the past, so the first space
        // toggles.
        m_lastTime = now - std::chrono::hours(1);
    }
    *m_lastTime += std::chrono::seconds(5);
    return now < *m_lastTime && !IsNonCharacterKey(m_lastKey) ? Action::PassOn : Action::Toggle;
}

void ToggleKeys::Remember(int code, Clock::time_point now) {
    m_lastKey = code;
    m_lastTime = now;
}

// One state for the program: the trees bound by BindBoxToggles share the memory of the last key.
ToggleKeys& TreeToggleKeys() {
    static ToggleKeys keys;
    return keys;
}

ToggleKeys& FileListToggleKeys() {
    static ToggleKeys keys;
    return keys;
}

ToggleKeys& SetListToggleKeys() {
    static ToggleKeys keys;
    return keys;
}

void BindBoxToggles(wxTreeCtrl* tree, std::function<void(const wxTreeItemId&)> toggle) {
    // The function is copied here and moved into the key handler below, so this binding must come
    // first.
    tree->Bind(wxEVT_LEFT_DOWN, [tree, toggle](wxMouseEvent& event) {
        int flags = 0;
        const wxTreeItemId item = tree->HitTest(event.GetPosition(), flags);
        if (item.IsOk() && (flags & wxTREE_HITTEST_ONITEMSTATEICON) != 0) {
            toggle(item);
            return;
        }
        event.Skip();
    });
    tree->Bind(wxEVT_TREE_KEY_DOWN, [tree, toggle = std::move(toggle)](wxTreeEvent& event) {
        // Press comes before the selection test so that each key is remembered, even with nothing
        // selected.
        if (TreeToggleKeys().Press(event.GetKeyCode()) == ToggleKeys::Action::Toggle &&
            tree->GetSelection().IsOk()) {
            toggle(tree->GetSelection());
            return;
        }
        event.Skip();
    });
}

}  // namespace brelloc::conf
