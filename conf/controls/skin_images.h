// The brand's skin images stretched to a width by three slices: the left half and the right half
// stay as drawn, the middle column is repeated between them. Tabs and strips are drawn so.
#pragma once

#include <cstdint>

#include <wx/bitmap.h>
#include <wx/image.h>

namespace brelloc::conf {

// The brand's image `id` (invalid when the brand has none or it cannot be read).
wxImage SkinImage(std::uint32_t id);
// `image` stretched to `width` (-1, or its own width: unchanged).
wxImage StretchImage(const wxImage& image, int width);
// The brand's image `id` stretched to `width` (-1: as the brand has it).
wxBitmap StretchSkinBitmap(int width, std::uint32_t id);
// The same, kept for the process: a second request for one width of one image draws nothing.
// Width -1 is never kept.
wxBitmap GetStretchedSkinBitmap(std::uint32_t id, int width);
// How many stretched images are kept (tests).
std::size_t StretchedSkinBitmapsKept();

}  // namespace brelloc::conf
