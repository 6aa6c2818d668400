/*
 * Builds the status program's secondary windows from branded texts and settings. The history frame
 * manages its own life: closing it stores its size, tells its opener and then destroys it. The
 * other windows are dialogs that lay themselves out completely in their constructors and bind no
 * handlers for their buttons. What the about box and the seeding error say is worked out apart
 * from the widgets, in AboutLines::From and DescribeSeedingError, so it can be checked without
 * opening a window.
 */
#include "stat/windows/stat_dialogs.h"

#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <algorithm>

#include "gui/address/address.h"
#include "gui/format/display_format.h"
#include "gui/history/history_panel.h"
#include "gui/widgets/hyperlink.h"
#include "service/branding/branding.h"
#include "service/helpers/sublogo.h"
#include "service/settings/brandeddefaults.h"
#include "service/settings/optionssettings.h"
#include "service/settings/settingssection.h"
#include "service/settings/statesettings.h"
#include "stat/settings/stat_settings.h"
#include "stat/windows/frame_size.h"

namespace brelloc::stat {

namespace {

constexpr long kDialogStyle = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX;
constexpr std::int64_t kNoSeedingTarget = -50;
// In device-independent pixels; the dialog converts it with FromDIP before wrapping.
constexpr int kSeedingWrap = 300;

wxString Product() {
    return BrandText(1002, "Brelloc Backup");
}

// The parent window owns the control and deletes it. The message dialogs pass a style of 0 for
// left-aligned text, while the about box keeps the centred default.
wxStaticText* Label(wxWindow* parent, const wxString& text,
                    long style = wxALIGN_CENTRE_HORIZONTAL) {
    return new wxStaticText(parent, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, style,
                            "staticText");
}

// OK and Cancel side by side below the message, as the update offer and the seeding error
// have them.
void LayOutMessageDialog(wxDialog* dialog, wxStaticText* message, const wxString& ok,
                         const wxString& cancel) {
    // The standard identifiers wxID_OK and wxID_CANCEL make wxDialog end the modal loop by itself,
    // so no handler is bound here. A different identifier would leave a button that does nothing.
    auto* okButton = new wxButton(dialog, wxID_OK, ok, wxDefaultPosition, wxDefaultSize, 0,
                                  wxDefaultValidator, "button");
    auto* cancelButton = new wxButton(dialog, wxID_CANCEL, cancel, wxDefaultPosition, wxDefaultSize,
                                      0, wxDefaultValidator, "button");
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    // Equal proportions let the buttons share the row's width, and the two borders of 3 make a gap
    // of 6 between them.
    row->Add(okButton, 1, wxRIGHT, 3);
    row->Add(cancelButton, 1, wxLEFT, 3);
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(message, 0, wxALL, 7);
    column->Add(row, 1, wxEXPAND | wxALL, 7);
    dialog->SetSizerAndFit(column);
    okButton->SetDefault();
}

}  // namespace

// ---- the history window ----

HistoryFrame::HistoryFrame(std::function<void()> onClosed,
                           std::function<bool(const pipe::PipeMessageBase&)> send)
    : wxFrame(nullptr, wxID_ANY,
              FillText(BrandText(1039, "%1 - History"), {BrandText(1001, "Brelloc")}),
              wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE, "frame"),
      m_onClosed(std::move(onClosed)) {
    auto* panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                              wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
    m_panel = new gui::HistoryPanel(panel, std::move(send));
    auto* inner = new wxBoxSizer(wxHORIZONTAL);
    inner->Add(m_panel, 1, wxEXPAND | wxALL, 7);
    panel->SetSizerAndFit(inner);
    auto* outer = new wxBoxSizer(wxHORIZONTAL);
    outer->Add(panel, 1, wxEXPAND);
    outer->SetMinSize(FromDIP(wxSize(400, 150)));
    // SetSizerAndFit also makes the fitted size the frame's minimum, so the explicit minimum has
    // to be set after it.
    SetSizerAndFit(outer);
    SetMinSize(FromDIP(wxSize(400, 150)));
    SetSize(FromDIP(wxSize(820, 480)));
    // Must follow the SetSize above: a stored size replaces 820 x 480, which stands when the
    // stored value is the default.
    ApplyStoredFrameSize(this, StatSettings::GetHistoryWindowSize());
    Bind(wxEVT_CLOSE_WINDOW, &HistoryFrame::OnClose, this);
}

void HistoryFrame::OnClose(wxCloseEvent&) {
    // A maximised or iconised frame yields no size, so the setting keeps its earlier value.
    if (const auto size = FrameSizeToStore(this)) {
        StatSettings::SetHistoryWindowSize(*size);
    }
    // Runs before Destroy, so the frame still exists while the callback does its work.
    if (m_onClosed) {
        m_onClosed();
    }
    // The event is handled here without Skip, so the toolkit's default close handler does not run
    // and the frame has to be destroyed explicitly. Top-level windows are deleted later, once
    // pending events are done, which makes the call valid inside the frame's own handler.
    Destroy();
}

// ---- the about box ----

AboutLines AboutLines::Read() {
    // Values this user cannot read are lines the box leaves out.
    wxLogNull quiet;
    SettingsSection* state = StateSettings::Section();
    // Without a state section each value is an empty string, which the about box treats as a line
    // to leave out.
    const auto secret = [state](const char* name) {
        return state != nullptr ? state->GetEncryptedString(name, wxString()) : wxString();
    };
    return From(Branding::GetFlag(5111), StatSettings::GetDisplayUser(),
                StateSettings::GetUsername(), StateSettings::GetMauName(), secret("partnername"),
                secret("adminname"), secret("adminemail"));
}

AboutLines AboutLines::From(bool brandAllows, bool displayUser, const wxString& username,
                            const wxString& mauName, const wxString& partner, const wxString& admin,
                            const wxString& adminEmail) {
    AboutLines lines;
    // The user line needs both switches, the mail address below only the brand's, and the partner
    // and administrator names pass through unconditionally. An empty user name falls back to
    // `mauName`; if that is empty too, the line stays empty and is not shown.
    if (brandAllows && displayUser) {
        lines.user = username.empty() ? mauName : username;
    }
    lines.partner = partner;
    lines.admin = admin;
    if (brandAllows) {
        lines.adminEmail = adminEmail;
    }
    return lines;
}

wxBitmap LoadSubLogoBitmap(const wxString& file) {
    // A missing or broken picture leaves the window without its logo, unsaid.
    wxLogNull quiet;
    wxImage image;
    if (!file.empty() && image.LoadFile(file, wxBITMAP_TYPE_PNG)) {
        constexpr double kWidth = 160, kHeight = 32;
        if (image.GetWidth() > kWidth || image.GetHeight() > kHeight) {
            // One factor for both sides keeps the proportions: a 640 x 64 picture gets min(0.25,
            // 0.5) = 0.25 and becomes 160 x 16. Smaller pictures are never enlarged.
            const double factor = std::min(kWidth / image.GetWidth(), kHeight / image.GetHeight());
            image.Rescale(static_cast<int>(image.GetWidth() * factor),
                          static_cast<int>(image.GetHeight() * factor), wxIMAGE_QUALITY_HIGH);
        }
        return wxBitmap(image);
    }
    // Also reached when a reseller file was named but could not be loaded. No type is passed, so
    // wxImage detects the format itself, and this picture keeps its own size.
    const auto brand = Branding::GetImageFile(3000);
    if (!brand.empty() && image.LoadFile(wxString::FromUTF8(brand.string()))) {
        return wxBitmap(image);
    }
    return wxBitmap();
}

wxBitmap LoadSubLogoBitmap() {
    return LoadSubLogoBitmap(SubLogoInUse());
}

AboutDialog::AboutDialog(wxWindow* parent, const AboutLines& lines)
    : wxDialog(parent, wxID_ANY, FillText(BrandText(1031, "About %1"), {Product()}),
               wxDefaultPosition, wxDefaultSize, kDialogStyle, "dialog") {
    SetBackgroundColour(*wxWHITE);
    auto* ok = new wxButton(this, wxID_OK, BrandText(1325, "OK"), wxDefaultPosition, wxDefaultSize,
                            0, wxDefaultValidator, "button");
    const wxBitmap logo = LoadSubLogoBitmap();
    auto* picture = new wxStaticBitmap(this, wxID_ANY, logo, wxDefaultPosition, wxDefaultSize, 0,
                                       "staticBitmap");
    auto* name = Label(this, BrandText(1000, "Brelloc Backup"));
    name->SetFont(name->GetFont().Bold());
    auto* version = Label(this, FillText(BrandText(1033, "Version %1"), {FormatVersionNumber()}));

    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(name, 1, wxEXPAND);
    column->Add(version, 0, wxEXPAND);
    column->AddStretchSpacer();
    if (!lines.user.empty()) {
        column->Add(Label(this, lines.user), 0, wxEXPAND);
        column->AddStretchSpacer();
    }
    // Set by any of the three contact lines, so the group gets one spacer after it and none when
    // all three are empty.
    bool contacts = false;
    if (!lines.partner.empty()) {
        column->Add(Label(this, lines.partner), 0, wxEXPAND);
        contacts = true;
    }
    if (!lines.admin.empty()) {
        column->Add(Label(this, lines.admin), 0, wxEXPAND);
        contacts = true;
    }
    if (!lines.adminEmail.empty()) {
        auto* link = new wxHyperLink;
        link->Create(this, wxID_ANY, lines.adminEmail, "wxHyperLink");
        // The handler captures this string by value, because `lines` is only a reference and need
        // not outlive the constructor.
        const wxString address = "mailto:" + lines.adminEmail;
        // Only a plain, valid address is handed to the desktop.
        link->Bind(wxEVT_BUTTON, [address](wxCommandEvent&) { gui::OpenAddress(address); });
        column->Add(link, 0, wxALIGN_CENTER_HORIZONTAL);
        contacts = true;
    }
    if (contacts) {
        column->AddStretchSpacer();
    }
    auto* legal = Label(this, BrandText(1019, ""));
    // Wraps at twice the version label's width, but at no less than twice 120 device-independent
    // pixels. At normal scaling a label 100 wide gives 240 and one 150 wide gives 300.
    legal->Wrap(2 * std::max(version->GetBestSize().GetWidth(), FromDIP(120)));
    column->Add(legal, 0, wxEXPAND);
    column->AddStretchSpacer();
    column->Add(ok, 0, wxALIGN_CENTER_HORIZONTAL);

    auto* outer = new wxBoxSizer(wxHORIZONTAL);
    // The picture and the text column share the width 1 to 2.
    outer->Add(picture, 1, wxALIGN_CENTER_VERTICAL | wxALL, 7);
    outer->Add(column, 2, wxEXPAND | wxALL, 7);
    SetSizerAndFit(outer);
    ok->SetDefault();
}

// ---- the update offer ----

UpdateDialog::UpdateDialog(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, FillText(BrandText(1113, "%1 update"), {Product()}),
               wxDefaultPosition, wxDefaultSize, kDialogStyle, "dialog") {
    auto* message = Label(this,
                          FillText(BrandText(1114,
                                             "A new version of %1 is available. Install "
                                             "it now?"),
                                   {Product()}),
                          0);
    LayOutMessageDialog(this, message, BrandText(1325, "OK"), BrandText(1326, "Cancel"));
}

// ---- the data-seeding error ----

SeedingErrorText DescribeSeedingError(std::int64_t code, std::int64_t count, std::int64_t size) {
    // The message quotes the captions of the dialog's buttons, so these two numbers and texts must
    // stay the same as those DataSeedingErrorDialog gives LayOutMessageDialog.
    const wxString choose = BrandText(21102, "Choose another target");
    const wxString without = BrandText(21105, "Continue without seeding");
    SeedingErrorText text;
    if (code == kNoSeedingTarget) {
        text.title = BrandText(21080, "Seeding target not found");
        text.message = FillText(BrandText(21079,
                                          "%1 could not find the seeding target. Click \"%2\" to "
                                          "select one, or \"%3\" to send the files over the "
                                          "network."),
                                {Product(), choose, without});
    } else {
        text.title = BrandText(21207, "Seeding failed");
        // The list fills %1 to %5 in order, so its order must match the numbering in the text. The
        // cast makes the count fit %lld on platforms where std::int64_t is plain long.
        text.message = FillText(BrandText(21206,
                                          "%1 could not write %2 files (%3) to the seeding "
                                          "target. Click \"%4\" to select another target, or "
                                          "\"%5\" to send them over the network."),
                                {Product(), wxString::Format("%lld", static_cast<long long>(count)),
                                 gui::FormatByteSize(size), choose, without});
    }
    return text;
}

DataSeedingErrorDialog::DataSeedingErrorDialog(wxWindow* parent, std::int64_t code,
                                               std::int64_t count, std::int64_t size)
    : wxDialog(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, kDialogStyle,
               "dialog") {
    // The title depends on the code, so the base class starts with an empty one and a single call
    // supplies both title and message.
    const SeedingErrorText text = DescribeSeedingError(code, count, size);
    SetTitle(text.title);
    auto* message = Label(this, text.message, 0);
    // Has to come before the layout, which fits the dialog to the message's size at that moment;
    // wrapping later would leave the dialog as wide as the unwrapped text.
    message->Wrap(FromDIP(kSeedingWrap));
    LayOutMessageDialog(this, message, BrandText(21102, "Choose another target"),
                        BrandText(21105, "Continue without seeding"));
}

}  // namespace brelloc::stat
