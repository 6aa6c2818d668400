/*
 * Builds the start-up window and supplies the product logo and brand colours, which the welcome
 * panel uses as well. The constructor does nearly all the work: it picks the background first,
 * because the text colour is computed from it, then creates the controls, arranges them in sizers,
 * sizes and centres the frame, and starts the animation last. The other methods only change or
 * read the controls whose pointers the constructor stored. Pictures pass through one reader that
 * reports failure as an image that is not IsOk, so callers test the result instead of handling
 * errors.
 */
#include "conf/app/splash.h"

#include <wx/filename.h>
#include <wx/image.h>
#include <wx/imagpng.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "conf/controls/background_panel.h"
#include "conf/controls/busy_animation.h"
#include "gui/widgets/skinfonts.h"
#include "service/branding/branding.h"
#include "service/helpers/sublogo.h"
#include "service/settings/brandeddefaults.h"
#include "service/settings/optionssettings.h"

namespace brelloc::conf {

namespace {

constexpr int kSubLogoWidth = 160;
constexpr int kSubLogoHeight = 32;
const wxColour kRuleColour(128, 130, 133);
const wxColour kDefaultBackground(18, 52, 100);

wxImage ReadImage(const wxString& path) {
    // A missing or broken picture leaves the window without it, unsaid.
    wxLogNull quiet;
    wxImage image;
    // The handler must be registered before LoadFile, which can only decode types it has a handler
    // for. The lookup keeps repeated calls from adding another one; wxImage owns the handler once
    // it is added.
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) {
        wxImage::AddHandler(new wxPNGHandler);
    }
    // An empty path or a missing file skips the load, so the image is returned in its initial
    // invalid state, just as after a failed load.
    if (!path.empty() && wxFileName::FileExists(path)) {
        image.LoadFile(path);
    }
    return image;
}

// Light text on a dark background, dark text on a light one.
wxColour TextOn(const wxColour& background) {
    // The weights add up to 1000, so the result stays within 0 to 255. The default background (18,
    // 52, 100) gives 47306 / 1000 = 47, below 128, and so gets the light text.
    const int luminance =
        (background.Red() * 299 + background.Green() * 587 + background.Blue() * 114) / 1000;
    return luminance < 128 ? wxColour(235, 240, 246) : wxColour(40, 40, 40);
}

}  // namespace

wxColour BrandColour(std::uint32_t id, const wxColour& otherwise) {
    const auto colour = Branding::GetColour(id);
    return colour ? wxColour(colour->red, colour->green, colour->blue) : otherwise;
}

wxImage ProductLogo() {
    // Without a settings section the time is not asked for and counts as 0, which leads straight
    // to the brand's own picture.
    const std::int64_t resellerTime = OptionsSettings::Section() != nullptr
                                          ? OptionsSettings::GetResellerBrandingModifiedTime()
                                          : 0;
    if (resellerTime > 0) {
        // The modification time is part of what selects the file. A picture that cannot be read is
        // no error: control falls through to the brand's logo at the end.
        wxImage logo = ReadImage(SubLogoPath(static_cast<std::uint64_t>(resellerTime)));
        if (logo.IsOk()) {
            if (logo.GetWidth() > kSubLogoWidth || logo.GetHeight() > kSubLogoHeight) {
                // The smaller of the two ratios serves both sides, so the picture fits the box
                // without being distorted. A 320 x 48 logo gives min(0.5, 0.67) = 0.5 and becomes
                // 160 x 24. One that already fits is not enlarged.
                const double scale =
                    std::min(static_cast<double>(kSubLogoWidth) / logo.GetWidth(),
                             static_cast<double>(kSubLogoHeight) / logo.GetHeight());
                // Rescale needs sizes above zero, and the cast cuts off fractions: a 2000 x 10
                // logo has the scale 0.08, so its height of 0.8 would become 0 without the lower
                // limit of 1.
                logo.Rescale(std::max(1, static_cast<int>(logo.GetWidth() * scale)),
                             std::max(1, static_cast<int>(logo.GetHeight() * scale)),
                             wxIMAGE_QUALITY_HIGH);
            }
            return logo;
        }
    }
    return ReadImage(wxString::FromUTF8(Branding::GetImageFile(3000).string()));
}

SplashScreen::SplashScreen(const wxString& product)
    : wxFrame(nullptr, wxID_ANY, product, wxDefaultPosition, wxDefaultSize,
              wxFRAME_NO_TASKBAR | wxBORDER_SIMPLE | wxSTAY_ON_TOP | wxCLIP_CHILDREN) {
    InitSkinFonts();
    SetName("splash");
    const wxString title = Branding::FormatString(1633, {Branding::GetText(1001)});
    // The frame already carries the plain product name as its title; an empty brand text leaves
    // that in place.
    if (!title.empty()) {
        SetTitle(title);
    }
    const wxColour background = BrandColour(4080, kDefaultBackground);
    const wxColour text = TextOn(background);
    // The controls created with new belong to their parent windows, which destroy them, so the
    // member pointers are valid only as long as the frame.
    auto* panel = new GradientPanel(this, "splashpanel");
    // Both ends of the gradient have the same colour, which makes it a flat surface matching the
    // box and the colour the text was chosen for.
    panel->SetGradient({0, 100}, {background, background});

    // The logo beside the version line, in a bordered box of the same colour.
    auto* box = new wxPanel(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_STATIC,
                            "splashbox");
    box->SetBackgroundColour(background);
    const wxImage logo = ProductLogo();
    // The control is created even without a logo, with an empty bitmap, so m_logo can be used
    // without a null test and HasLogo can ask its bitmap.
    m_logo = new wxStaticBitmap(box, wxID_ANY, logo.IsOk() ? wxBitmap(logo) : wxBitmap(),
                                wxDefaultPosition, wxDefaultSize, 0, "logo");
    auto* name = new wxStaticText(box, wxID_ANY, product);
    name->SetFont(GetSkinFont(5));
    name->SetForegroundColour(text);
    wxString version = Branding::FormatString(1033, {FormatVersionNumber()});
    m_version = new wxStaticText(box, wxID_ANY, version.empty() ? FormatVersionNumber() : version,
                                 wxDefaultPosition, wxDefaultSize, 0, "version");
    m_version->SetFont(GetSkinFont(2));
    m_version->SetForegroundColour(text);
    auto* names = new wxBoxSizer(wxVERTICAL);
    names->Add(name);
    names->Add(m_version, 0, wxTOP, 2);
    auto* boxSizer = new wxBoxSizer(wxHORIZONTAL);
    boxSizer->Add(m_logo, 0, wxALIGN_CENTER_VERTICAL | wxALL, 10);
    boxSizer->Add(names, 1, wxALIGN_CENTER_VERTICAL | wxTOP | wxBOTTOM | wxRIGHT, 10);
    box->SetSizer(boxSizer);

    const wxString starting = Branding::GetText(20366);
    m_message =
        new wxStaticText(panel, wxID_ANY, (starting.empty() ? "Starting" : starting) + "...",
                         wxDefaultPosition, wxDefaultSize, 0, "status");
    m_message->SetFont(GetSkinFont(2));
    m_message->SetForegroundColour(text);
    m_busy = new Throbber(panel);
    // Only the height of one pixel is fixed; the width comes from wxEXPAND in the sizer below.
    auto* rule = new wxPanel(panel, wxID_ANY, wxDefaultPosition, wxSize(-1, 1));
    rule->SetBackgroundColour(kRuleColour);
    auto* notice = new wxStaticText(panel, wxID_ANY, Branding::GetText(1019), wxDefaultPosition,
                                    wxDefaultSize, 0, "notice");
    notice->SetFont(GetSkinFont(3));
    notice->SetForegroundColour(text);

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(box, 0, wxEXPAND | wxALL, 16);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(m_busy, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    row->Add(m_message, 1, wxALIGN_CENTER_VERTICAL);
    sizer->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT, 16);
    sizer->Add(rule, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 16);
    sizer->Add(notice, 0, wxALL, 16);
    panel->SetSizer(sizer);
    auto* frameSizer = new wxBoxSizer(wxVERTICAL);
    frameSizer->Add(panel, 1, wxEXPAND);
    SetSizer(frameSizer);
    // The least width is set before Fit works out the size, with the height left open. Centre
    // comes after Fit because the position depends on the final size.
    SetMinClientSize(wxSize(420, -1));
    Fit();
    Centre();
    m_busy->Start();
}

void SplashScreen::SetMessage(const wxString& message) {
    m_message->SetLabel(message);
    // The controls are arranged again for the new text, but Fit is not repeated: the frame keeps
    // its size and place while messages change.
    Layout();
    Refresh();
}

wxString SplashScreen::Message() const {
    return m_message->GetLabel();
}

wxString SplashScreen::VersionLine() const {
    return m_version->GetLabel();
}

bool SplashScreen::HasLogo() const {
    // Tells whether a logo could be read when the window was built; the bitmap is not loaded again
    // later.
    return m_logo->GetBitmap().IsOk();
}

}  // namespace brelloc::conf
