// Static texts are wrapped to a pixel width by the program before they are drawn: line feeds
// are inserted where a line may break (after white space, or after a hyphen), the white space
// at an inserted break is dropped, and existing line feeds stay. A word wider than the width
// stays whole on a line of its own.
#pragma once

#include <functional>

#include <wx/string.h>

class wxWindow;

namespace brelloc::conf {

// How many leading characters of `segment` fit in `budget` pixels, and the whole segment's
// width.
struct Fit {
    std::size_t count;
    int extent;
};
using MeasureText = std::function<Fit(const wxString& segment, int budget)>;

wxString WrapText(const wxString& text, int width, const MeasureText& measure);

}  // namespace brelloc::conf
