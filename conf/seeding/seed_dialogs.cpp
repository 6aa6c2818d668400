/*
 * Builds two dialogs around seeding disks. One embeds the shared disk panel, hands the checked
 * disks to it and waits: success closes the dialog, while a failure code becomes red status text
 * and leaves it open for another try. A pipe listener of its own runs alongside and can end the
 * dialog early. The other dialog only words an estimate from a byte count and a duration, and a
 * small helper decides whether to show it modally.
 */
#include "conf/seeding/seed_dialogs.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include <algorithm>

#include "conf/options/pipe_listener.h"
#include "gui/address/address.h"
#include "gui/format/display_format.h"
#include "gui/widgets/alert_box.h"
#include "gui/widgets/hyperlink.h"
#include "service/branding/branding.h"

namespace brelloc::conf {

namespace {

// Resolves a branding text when called and uses the fallback if the bundle yields an empty one, so
// titles and link labels are never blank.
wxString BrandText(std::uint32_t id, const wxString& fallback) {
    const wxString text = Branding::GetText(id);
    return text.empty() ? fallback : text;
}

constexpr int kTextWidth = 440;

}  // namespace

SeedSelectDialog::SeedSelectDialog(SeedDisksPanel::Send send)
    : wxDialog(nullptr, wxID_ANY, BrandText(1002, "Backup"), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER) {
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->AddSpacer(24);
    m_disks = new SeedDisksPanel(
        this, std::move(send),
        {"Keep the chosen disks attached until the first backup has been written to them."});
    column->Add(m_disks, 1, wxEXPAND | wxLEFT | wxRIGHT, 24);
    m_status =
        new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0, "status");
    m_status->SetForegroundColour(wxColour(170, 20, 20));
    column->Add(m_status, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 24);
    auto* buttons = new wxStdDialogButtonSizer();
    m_ok = new wxButton(this, wxID_OK, "Use these disks");
    buttons->AddButton(m_ok);
    buttons->AddButton(new wxButton(this, wxID_CANCEL));
    buttons->Realize();
    column->Add(buttons, 0, wxALIGN_CENTER | wxALL, 12);
    SetSizerAndFit(column);
    // The handler does not skip the event, so wxDialog's own handling of wxID_OK, which would
    // close the dialog before the service has answered, does not run.
    m_ok->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Choose(); });
    m_listener = std::make_unique<PipeListener>([this](const pipe::PipeMessage& message) {
        // A backup started meanwhile: the start-up must not send a second one.
        if (message.id == pipe::PipeMessageId::QM_START_BACKUP) {
            EndOrHide(*this, 0);
        }
    });
    m_disks->List()->SetFocus();
}

SeedSelectDialog::~SeedSelectDialog() {
    m_listener.reset();
}

void SeedSelectDialog::Choose() {
    // This must come before the busy cursor starts: the panel drops a second call together with
    // its callback, so the matching wxEndBusyCursor would never run.
    if (m_disks->Choosing()) {
        return;
    }
    const std::vector<wxString> drives = m_disks->Checked();
    if (drives.empty()) {
        gui::Ask(this, GetTitle(), "Check at least one disk to seed your backup to.",
                 gui::AlertBox::Icon::Warning, gui::AlertBox::Buttons::Ok);
        return;
    }
    m_status->SetLabel(wxString());
    wxBeginBusyCursor();
    // The callback may run before this call returns, when the request cannot be sent; the busy
    // cursor and the cleared status are therefore set up first.
    m_disks->Choose(drives, [this](std::uint32_t code) {
        wxEndBusyCursor();
        if (code == 0) {
            EndOrHide(*this, wxID_OK);
            return;
        }
        m_status->SetLabel(SeedChoiceErrorText(code));
        // A new label arrives unwrapped, so each one is wrapped again; Layout and Fit then resize
        // the dialog to the text's new height.
        m_status->Wrap(kTextWidth);
        Layout();
        Fit();
    });
}

SeedPromotionDialog::SeedPromotionDialog(wxWindow* parent, std::uint64_t bytes,
                                         std::uint64_t seconds)
    : wxDialog(parent, wxID_ANY, BrandText(1002, "Backup"), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticBitmap(this, wxID_ANY,
                                wxArtProvider::GetBitmap(wxART_INFORMATION, wxART_MESSAGE_BOX)),
             0, wxALL, 6);
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->AddSpacer(6);
    // Clamps rather than truncates: 4294967296 seconds would become 0 in a plain 32-bit cast, but
    // here gives 4294967295. The byte count below is capped at INT64_MAX likewise, so it cannot
    // turn negative.
    const auto shownSeconds =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(seconds, UINT32_MAX));
    m_estimate = new wxStaticText(
        this, wxID_ANY,
        wxString::Format(
            "Uploading the first backup of %s would take about %s.",
            gui::FormatByteSize(
                static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, INT64_MAX)), true),
            gui::FormatDuration(shownSeconds)),
        wxDefaultPosition, wxDefaultSize, 0, "estimate");
    m_estimate->SetFont(m_estimate->GetFont().Bold());
    // Wrapping measures with the current font, so it has to follow the switch to bold.
    m_estimate->Wrap(260);
    column->Add(m_estimate, 0, wxEXPAND);
    column->AddSpacer(6);
    auto* second = new wxStaticText(this, wxID_ANY,
                                    "You can ship it on a disk instead, and back up only the "
                                    "changes over the network.");
    second->Wrap(260);
    column->Add(second, 0, wxEXPAND);
    auto* link = new wxHyperLink();
    link->Create(this, wxID_ANY, BrandText(20372, "More information"), "link");
    link->SetURL(Branding::GetText(20373));
    link->Bind(wxEVT_BUTTON, [link](wxCommandEvent&) { gui::OpenAddress(link->GetURL()); });
    column->Add(link, 0, wxTOP, 4);
    column->AddSpacer(16);
    auto* buttons = new wxStdDialogButtonSizer();
    buttons->AddButton(new wxButton(this, wxID_OK));
    buttons->Realize();
    column->Add(buttons, 0, wxALIGN_RIGHT | wxRIGHT | wxBOTTOM, 24);
    row->Add(column, 1, wxLEFT | wxRIGHT, 2);
    SetSizerAndFit(row);
}

wxString SeedPromotionDialog::Estimate() const {
    return m_estimate->GetLabelText();
}

bool SuggestSeedingIfSlow(wxWindow* parent, const SeedSuggestionInput& input) {
    const std::optional<std::uint64_t> seconds = SeedSuggestionSeconds(input);
    // Tests whether a value is present, not its size: an estimate of 0 seconds would still open
    // the dialog.
    if (!seconds) {
        return false;
    }
    SeedPromotionDialog dialog(parent, input.selectedBytes, *seconds);
    dialog.ShowModal();
    return true;
}

}  // namespace brelloc::conf
