// The pictures of the set list's first column: a set's check box with its icon beside it. The
// generic list draws one image per cell, so each pair a row needs is drawn once into the list's
// image list. A set's icon is the brand's image of its id when the brand has one, else the
// desktop theme's folder.
//
// Threads: GUI thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include <wx/bitmap.h>

class wxImageList;
class wxListCtrl;

namespace brelloc::conf {

class SetImages {
public:
    // Gives `list` a new image list of its own (its small images).
    explicit SetImages(wxListCtrl* list);
    ~SetImages();
    SetImages(const SetImages&) = delete;
    SetImages& operator=(const SetImages&) = delete;

    // The image of a check box (CheckImage) beside the set icon `icon`.
    int Index(int check, std::uint32_t icon);
    // Whether `x`, from the left of a row's image, falls on its check box.
    bool OnCheckBox(int x) const { return x >= 0 && x < m_checkWidth + kGap / 2; }

private:
    static constexpr int kGap = 4;
    const wxBitmap& Icon(std::uint32_t id);

    wxImageList* m_images;  // the list's
    std::unique_ptr<wxImageList> m_checks;
    int m_checkWidth;
    wxSize m_iconSize;
    std::map<std::uint32_t, wxBitmap> m_icons;
    std::map<std::pair<int, std::uint32_t>, int> m_index;
};

}  // namespace brelloc::conf
