/*
 * Puts together the tooltip texts of the folder tree and the marked copies of its icons. Texts
 * come from brand strings looked up by id, set into a brand format that decides their order. An
 * icon is taken from the shared image list, has the brand's mark blended over it and goes back
 * into the same list as a new image. The new index is remembered, so a later call for that icon
 * returns it and adds nothing.
 */
#include "conf/files/folder_looks.h"

#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/imaglist.h>

#include "conf/files/brand_text.h"
#include "conf/shellitems/item_look.h"
#include "service/branding/branding.h"

namespace brelloc::conf {

wxString FolderTooltip(const wxString& label, BoxState box, bool withSubfolders) {
    wxString state;
    switch (box) {
        case BoxState::Checked:
            state = BrandText(1314, "selected");
            break;
        case BoxState::Partly:
            state = BrandText(1315, "partly selected");
            break;
        case BoxState::Unchecked:
            state = BrandText(1316, "not selected");
            break;
    }
    // The format has no space between %2 and %3, so the scope text brings its own: "docs", Checked
    // and true give "docs is selected with its subfolders".
    const wxString scope =
        withSubfolders ? BrandText(1317, " with its subfolders") : Branding::GetText(1318);
    return BrandFormat(1313, "%1 is %2%3", {label, state, scope});
}

namespace {

// "<label> - <what>" in the brand's "%1 (%2)" with `state`.
wxString DriveTooltip(const wxString& label, const wxString& what, const wxString& state) {
    return BrandFormat(20595, "%1 (%2)", {label + " - " + what, state});
}

}  // namespace

wxString AbsentDriveTooltip(const wxString& label, bool backedUp) {
    return DriveTooltip(
        label, BrandText(20594, "external drive"),
        backedUp ? BrandText(20589, "backed up") : BrandText(20590, "not backed up"));
}

wxString TakenDriveTooltip(const wxString& label) {
    return DriveTooltip(label, BrandText(20596, "Drive not available"),
                        BrandText(20597, "not available"));
}

namespace {

// The brand's mark at `size`; none when the brand has no image for it.
std::optional<wxImage> SubfoldersMark(const wxSize& size) {
    const std::filesystem::path file = Branding::GetImageFile(2006);
    std::error_code missing;
    wxImage image;
    // The error code keeps exists() from throwing; a file that cannot be checked counts as no
    // mark.
    if (file.empty() || !std::filesystem::exists(file, missing) ||
        !image.LoadFile(wxString::FromUTF8(file.string()))) {
        return std::nullopt;
    }
    if (image.GetSize() != size) {
        image.Rescale(size.x, size.y, wxIMAGE_QUALITY_HIGH);
    }
    // Over() reads the mark's alpha at each pixel, so the image must have an alpha channel even if
    // its file has none.
    if (!image.HasAlpha()) {
        image.InitAlpha();
    }
    return image;
}

// `mark` drawn over `base` (both with alpha, of one size).
wxImage Over(wxImage base, const wxImage& mark) {
    if (!base.HasAlpha()) {
        base.InitAlpha();
    }
    for (int y = 0; y < base.GetHeight(); ++y) {
        for (int x = 0; x < base.GetWidth(); ++x) {
            const int top = mark.GetAlpha(x, y);
            if (top == 0) {
                continue;
            }
            // The base shows only through what the mark leaves open. With top 128 over an opaque
            // base, below is 127 and alpha 255; red 200 over red 100 then gives (200 * 128 + 100 *
            // 127) / 255 = 150. Alpha is at least top, which is not 0 here, so the division in mix
            // holds.
            const int below = base.GetAlpha(x, y) * (255 - top) / 255;
            const int alpha = top + below;
            const auto mix = [&](unsigned char over, unsigned char under) {
                return static_cast<unsigned char>((over * top + under * below) / alpha);
            };
            base.SetRGB(x, y, mix(mark.GetRed(x, y), base.GetRed(x, y)),
                        mix(mark.GetGreen(x, y), base.GetGreen(x, y)),
                        mix(mark.GetBlue(x, y), base.GetBlue(x, y)));
            base.SetAlpha(x, y, static_cast<unsigned char>(alpha));
        }
    }
    return base;
}

}  // namespace

int WithSubfoldersMark(int icon) {
    wxImageList* icons = ItemIcons();
    if (icon < 0 || icon >= icons->GetImageCount()) {
        return icon;
    }
    // An icon's index in a list, and its marked copy's (tests give the icons another list).
    static std::map<std::pair<const wxImageList*, int>, int> marked;
    const auto found = marked.find({icons, icon});
    if (found != marked.end()) {
        return found->second;
    }
    const wxBitmap base = icons->GetBitmap(icon);
    const std::optional<wxImage> mark = SubfoldersMark(base.GetSize());
    if (!mark) {
        // Nothing is remembered in this case, so the next call looks for the mark again.
        return icon;
    }
    // The copy is appended, which leaves the plain icon and its index as they were for folders
    // without the mark.
    const int index = icons->Add(wxBitmap(Over(base.ConvertToImage(), *mark)));
    marked.emplace(std::make_pair(icons, icon), index);
    return index;
}

}  // namespace brelloc::conf
