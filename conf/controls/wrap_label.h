// Texts wrapped to a pixel width in a window's font before the window draws them (the rules of
// conf/display/text_wrap.h, measured by the window's drawing context). GUI thread only.
#pragma once

#include <wx/string.h>

class wxWindow;

namespace brelloc::conf {

// `text` with line feeds inserted so that each line fits `width` pixels in `window`'s font.
wxString WrapTextToWidth(wxWindow* window, const wxString& text, int width);
// The window's label so wrapped and set back.
void WrapLabelToWidth(wxWindow* window, int width);

}  // namespace brelloc::conf
