// The fonts of the skinned widgets, built once by InitSkinFonts (GUI thread, after the
// toolkit started). The design's face is not on Debian systems: DejaVu Sans (fonts-dejavu-core)
// takes its place, in the sizes and weights of the table.
#pragma once

#include <wx/font.h>

#include <cstddef>

inline constexpr std::size_t kSkinFontCount = 8;
inline constexpr const char* kSkinFontFace = "DejaVu Sans";

struct SkinFontSpec {
    int points;
    wxFontWeight weight;
};
// Index: 0 10 pt, 1 10 pt bold, 2 9 pt, 3 8 pt, 4 8 pt bold, 5 14 pt, 6 11 pt, 7 12 pt.
const SkinFontSpec& GetSkinFontSpec(std::size_t index);

// Fills the table unless its first font is already valid.
void InitSkinFonts();
// A copy of the font in slot `index`: an invalid font before InitSkinFonts, and always for the
// table's last slot (kSkinFontCount), which is never filled; any other index gives the system's
// default font for controls.
wxFont GetSkinFont(std::size_t index);
