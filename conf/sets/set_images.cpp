/*
 * Draws a check box and a set icon into one picture and keeps it in the list's image list. Index
 * looks the pair up first and draws only on a miss, so repeated calls do not make the image list
 * grow. Icon caches the scaled pictures by id, falling back from the brand's file to the theme's
 * folder.
 */
#include "conf/sets/set_images.h"

#include <algorithm>
#include <filesystem>

#include <wx/artprov.h>
#include <wx/dcmemory.h>
#include <wx/image.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>

#include "conf/files/check_images.h"
#include "service/branding/branding.h"

namespace brelloc::conf {

SetImages::SetImages(wxListCtrl* list) : m_checks(MakeCheckImages(list)) {
    int height = 0;
    m_checks->GetSize(0, m_checkWidth, height);
    m_iconSize = wxArtProvider::GetSizeHint(wxART_LIST, list);
    if (m_iconSize.x <= 0 || m_iconSize.y <= 0) {
        m_iconSize = list->FromDIP(wxSize(16, 16));
    }
    // Made without masks, so Index paints a white background behind both parts.
    m_images =
        new wxImageList(m_checkWidth + kGap + m_iconSize.x, std::max(height, m_iconSize.y), false);
    list->AssignImageList(m_images, wxIMAGE_LIST_SMALL);
}

SetImages::~SetImages() = default;

const wxBitmap& SetImages::Icon(std::uint32_t id) {
    const auto found = m_icons.find(id);
    if (found != m_icons.end()) {
        return found->second;
    }
    wxImage image;
    const std::filesystem::path file = Branding::GetImageFile(id);
    // With an error code passed, exists() reports a failure as false instead of throwing.
    std::error_code missing;
    if (file.empty() || !std::filesystem::exists(file, missing) ||
        !image.LoadFile(wxString::FromUTF8(file.string()))) {
        wxBitmap theme = wxArtProvider::GetBitmap("folder", wxART_LIST, m_iconSize);
        if (!theme.IsOk()) {
            theme = wxArtProvider::GetBitmap(wxART_FOLDER, wxART_LIST, m_iconSize);
        }
        image = theme.IsOk() ? theme.ConvertToImage() : wxImage(m_iconSize);
    }
    if (image.GetSize() != m_iconSize) {
        image.Rescale(m_iconSize.x, m_iconSize.y, wxIMAGE_QUALITY_HIGH);
    }
    // References into a std::map stay valid when entries are added, so the result can be handed
    // out.
    return m_icons.emplace(id, wxBitmap(image)).first->second;
}

int SetImages::Index(int check, std::uint32_t icon) {
    const auto key = std::make_pair(check, icon);
    const auto found = m_index.find(key);
    if (found != m_index.end()) {
        return found->second;
    }
    int width = 0;
    int height = 0;
    m_images->GetSize(0, width, height);
    wxBitmap both(width, height);
    {
        // The block ends the DC's hold on the bitmap before it is added to the image list.
        wxMemoryDC dc(both);
        dc.SetBackground(*wxWHITE_BRUSH);
        dc.Clear();
        const wxBitmap box = m_checks->GetBitmap(check);
        // Centred vertically: a box 16 high in a row image of 20 starts at 2.
        dc.DrawBitmap(box, 0, (height - box.GetHeight()) / 2, true);
        const wxBitmap& picture = Icon(icon);
        dc.DrawBitmap(picture, m_checkWidth + kGap, (height - picture.GetHeight()) / 2, true);
    }
    const int index = m_images->Add(both);
    m_index.emplace(key, index);
    return index;
}

}  // namespace brelloc::conf
