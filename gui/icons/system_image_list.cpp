/*
 * Hands out indices into one shared image list, filling it as icon names are first asked for.
 * IndexOf tries the names in order, remembers the outcome for each and stops at the first that has
 * an image. The loader is replaceable so that tests need no theme.
 */
#include "gui/icons/system_image_list.h"

#include <wx/artprov.h>
#include <wx/imaglist.h>

namespace brelloc::gui {

namespace {

// The toolkit's art provider takes a name it does not know as an icon name of the theme.
wxBitmap ThemeIcon(const wxString& name, int size) {
    return wxArtProvider::GetBitmap(name, wxART_OTHER, wxSize(size, size));
}

}  // namespace

SystemImageList& SystemImageList::Get() {
    // Never destroyed: its bitmaps would outlive the toolkit at exit.
    static SystemImageList* list = new SystemImageList;
    return *list;
}

SystemImageList::SystemImageList()
    : m_loader(ThemeIcon), m_images(std::make_unique<wxImageList>(kIconSize, kIconSize, true)) {}

int SystemImageList::IndexOf(const std::vector<wxString>& names) {
    for (const wxString& name : names) {
        auto found = m_indices.find(name);
        if (found == m_indices.end()) {
            wxBitmap bitmap = m_loader(name, kIconSize);
            int index = -1;
            if (bitmap.IsOk()) {
                // An image list holds images of one size, and a theme may return another.
                if (bitmap.GetWidth() != kIconSize || bitmap.GetHeight() != kIconSize) {
                    bitmap = wxBitmap(
                        bitmap.ConvertToImage().Scale(kIconSize, kIconSize, wxIMAGE_QUALITY_HIGH));
                }
                index = m_images->Add(bitmap);
            }
            found = m_indices.emplace(name, index).first;
        }
        // A remembered -1 moves on to the next name, so a generic icon can stand in for a specific
        // one.
        if (found->second >= 0) {
            return found->second;
        }
    }
    return -1;
}

int SystemImageList::Count() const {
    return m_images->GetImageCount();
}

void SystemImageList::SetLoaderForTesting(Loader loader) {
    m_loader = loader ? std::move(loader) : Loader(ThemeIcon);
    m_images = std::make_unique<wxImageList>(kIconSize, kIconSize, true);
    // The remembered indices point into the list just replaced, so they must go with it. Pointers
    // taken from Images() earlier are no longer valid either.
    m_indices.clear();
}

}  // namespace brelloc::gui
