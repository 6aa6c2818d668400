/*
 * Measures text in the window's own font and leaves the choice of line breaks to WrapText.
 */
#include "conf/controls/wrap_label.h"

#include <wx/dcclient.h>
#include <wx/window.h>

#include "conf/display/text_wrap.h"

namespace brelloc::conf {

wxString WrapTextToWidth(wxWindow* window, const wxString& text, int width) {
    wxClientDC dc(window);
    dc.SetFont(window->GetFont());
    return WrapText(text, width, [&dc](const wxString& segment, int budget) {
        wxArrayInt widths;
        dc.GetPartialTextExtents(segment, widths);
        std::size_t fits = 0;
        // The widths are running totals, one per character: with 10, 20 and 30 and a budget of 25,
        // two characters fit, and the last total is the whole extent.
        while (fits < widths.size() && widths[fits] <= budget) {
            ++fits;
        }
        return Fit{fits, widths.empty() ? 0 : widths.back()};
    });
}

void WrapLabelToWidth(wxWindow* window, int width) {
    const wxString wrapped = WrapTextToWidth(window, window->GetLabel(), width);
    if (wrapped != window->GetLabel()) {
        window->SetLabel(wrapped);
    }
}

}  // namespace brelloc::conf
