// The program's one list of small icons (16 pixels) that the items' icon indices point into:
// icons of the GTK icon theme by name, each loaded once, on first use, and kept for the life of
// the process. A list control shows it without owning it (SetImageList, not AssignImageList).
//
// Threads: GUI thread only (the icon theme is GTK's).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <wx/bitmap.h>
#include <wx/string.h>

class wxImageList;

namespace brelloc::gui {

class SystemImageList {
public:
    static constexpr int kIconSize = 16;
    // The theme's icon `name` at `size` pixels; an invalid bitmap when the theme has none.
    using Loader = std::function<wxBitmap(const wxString& name, int size)>;

    static SystemImageList& Get();

    // The index of the first of `names` the theme has (loading it the first time); -1 when it
    // has none of them. A name the theme lacks is asked only once.
    int IndexOf(const std::vector<wxString>& names);
    wxImageList* Images() { return m_images.get(); }
    int Count() const;

    // Tests: the icons from `loader` in place of the theme, in a list of their own (null: the
    // theme again).
    void SetLoaderForTesting(Loader loader);

private:
    SystemImageList();

    Loader m_loader;
    std::unique_ptr<wxImageList> m_images;
    std::map<wxString, int> m_indices;  // -1: the theme has none
};

}  // namespace brelloc::gui
