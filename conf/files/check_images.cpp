#include "conf/files/check_images.h"

#include <wx/dcmemory.h>
#include <wx/imaglist.h>
#include <wx/renderer.h>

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

}  // namespace brelloc::conf
