#include "conf/files/check_images.h"

#include <wx/dcmemory.h>
#include <wx/imaglist.h>
#include <wx/renderer.h>
#include <wx/treectrl.h>

#include <utility>

namespace brelloc::conf {

wxImageList* MakeCheckImages(wxWindow* window) {
    const wxSize size = wxRendererNative::Get().GetCheckBoxSize(window);
    auto* images = new wxImageList(size.x, size.y, true, 6);
    for (int look : {0, int(wxCONTROL_DISABLED)}) {
        for (int state : {0, int(wxCONTROL_CHECKED), int(wxCONTROL_UNDETERMINED)}) {
            wxBitmap bitmap(size);
            {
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

bool IsToggleKey(int code) {
    return code == WXK_SPACE || code == WXK_RETURN || code == WXK_NUMPAD_ENTER;
}

void BindBoxToggles(wxTreeCtrl* tree, std::function<void(const wxTreeItemId&)> toggle) {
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
        if (IsToggleKey(event.GetKeyCode()) && tree->GetSelection().IsOk()) {
            toggle(tree->GetSelection());
            return;
        }
        event.Skip();
    });
}

}  // namespace brelloc::conf
