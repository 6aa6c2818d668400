#include "gui/widgets/skinfonts.h"

#include <wx/settings.h>

namespace {

constexpr SkinFontSpec kSpecs[kSkinFontCount] = {
    {10, wxFONTWEIGHT_NORMAL}, {10, wxFONTWEIGHT_BOLD},   {9, wxFONTWEIGHT_NORMAL},
    {8, wxFONTWEIGHT_NORMAL},  {8, wxFONTWEIGHT_BOLD},    {14, wxFONTWEIGHT_NORMAL},
    {11, wxFONTWEIGHT_NORMAL}, {12, wxFONTWEIGHT_NORMAL},
};

// Kept for the whole process and never destroyed: fonts released after the toolkit has shut
// down would reach into a GUI library that is gone.
wxFont* fonts() {
    static wxFont* const table = new wxFont[kSkinFontCount];
    return table;
}

}  // namespace

const SkinFontSpec& GetSkinFontSpec(std::size_t index) {
    return kSpecs[index < kSkinFontCount ? index : 0];
}

void InitSkinFonts() {
    wxFont* table = fonts();
    if (table[0].IsOk())
        return;
    for (std::size_t i = 0; i < kSkinFontCount; ++i) {
        table[i] = wxFont(kSpecs[i].points, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL,
                          kSpecs[i].weight, false, kSkinFontFace, wxFONTENCODING_DEFAULT);
    }
}

wxFont GetSkinFont(std::size_t index) {
    if (index < kSkinFontCount) {
        return fonts()[index];
    }
    return index == kSkinFontCount ? wxFont() : wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
}
