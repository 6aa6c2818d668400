/*
 * Loads a brand image by id, widens it without distorting its ends, and keeps the results. A
 * request goes from the kept list to StretchSkinBitmap, which loads through SkinImage and slices
 * through StretchImage. A failed load travels along as an invalid image and comes out as an
 * invalid bitmap, so callers test IsOk.
 */
#include "conf/controls/skin_images.h"

#include <utility>
#include <vector>

#include <wx/log.h>

#include "service/branding/branding.h"

namespace brelloc::conf {

namespace {

struct KeptSkinBitmap {
    std::uint32_t id;
    wxBitmap bitmap;
};

// The user-interface thread's alone; entries live as long as the process.
std::vector<KeptSkinBitmap>& KeptSkinBitmaps() {
    // Allocated and never deleted, so no bitmap is destroyed during static destruction, after the
    // toolkit has shut down.
    static auto* kept = new std::vector<KeptSkinBitmap>;
    return *kept;
}

void CopyColumn(const wxImage& from, int fromX, wxImage& to, int toX) {
    for (int y = 0; y < from.GetHeight(); ++y) {
        to.SetRGB(toX, y, from.GetRed(fromX, y), from.GetGreen(fromX, y), from.GetBlue(fromX, y));
        if (from.HasAlpha()) {
            to.SetAlpha(toX, y, from.GetAlpha(fromX, y));
        }
    }
}

}  // namespace

wxImage SkinImage(std::uint32_t id) {
    const auto file = Branding::GetImageFile(id);
    wxImage image;
    if (!file.empty()) {
        wxLogNull quiet;  // a missing picture is drawn without, unsaid
        image.LoadFile(wxString::FromUTF8(file.string()));
    }
    return image;
}

wxImage StretchImage(const wxImage& image, int width) {
    if (!image.IsOk() || width == -1 || width == image.GetWidth()) {
        return image;
    }
    const int imageWidth = image.GetWidth();
    const int half = imageWidth / 2;
    // The middle slice is width - imageWidth + 1 columns: narrower than that, the halves meet.
    if (width < 2 * half + 1) {
        return image.Scale(width > 0 ? width : 1, image.GetHeight());
    }
    // The pixels are left uninitialised here, because the two loops below write every column.
    wxImage stretched(width, image.GetHeight(), false);
    if (image.HasAlpha()) {
        // The alpha channel must exist before CopyColumn calls SetAlpha on this image.
        stretched.InitAlpha();
    }
    if (image.HasMask()) {
        stretched.SetMaskColour(image.GetMaskRed(), image.GetMaskGreen(), image.GetMaskBlue());
    }
    // Widening 5 columns to 8 gives half = 2: columns 0 and 1 stay, 3 and 4 go to 6 and 7, and
    // column 2 fills 2 to 5.
    for (int x = 0; x < half; ++x) {
        CopyColumn(image, x, stretched, x);
        CopyColumn(image, imageWidth - half + x, stretched, width - half + x);
    }
    for (int x = half; x < width - half; ++x) {
        CopyColumn(image, half, stretched, x);
    }
    return stretched;
}

wxBitmap StretchSkinBitmap(int width, std::uint32_t id) {
    const wxImage image = StretchImage(SkinImage(id), width);
    return image.IsOk() ? wxBitmap(image) : wxBitmap();
}

wxBitmap GetStretchedSkinBitmap(std::uint32_t id, int width) {
    auto& kept = KeptSkinBitmaps();
    if (width != -1) {
        for (const KeptSkinBitmap& entry : kept) {
            if (entry.id == id && entry.bitmap.IsOk() && entry.bitmap.GetWidth() == width) {
                return entry.bitmap;
            }
        }
    }
    wxBitmap bitmap = StretchSkinBitmap(width, id);
    // A failed load is not kept, so the next request tries the file again.
    if (bitmap.IsOk() && width != -1) {
        kept.push_back({id, bitmap});
    }
    return bitmap;
}

std::size_t StretchedSkinBitmapsKept() {
    return KeptSkinBitmaps().size();
}

}  // namespace brelloc::conf
