/*
 * Lets the user pick the attached disks that receive the first backup. The disk panel supplies the
 * list, and each new listing or change of mode recomputes whether the page is offered. Leaving
 * forward stores the checked disks, and a separate later call hands that stored choice to the
 * service.
 */
#include "conf/wizard/seeding_page.h"

#include <wx/sizer.h>
#include <wx/stattext.h>

#include "conf/controls/layout_sizers.h"
#include "conf/seeding/seed_disks_panel.h"
#include "conf/seeding/seeding_logic.h"
#include "conf/wizard/wizard_page_parts.h"
#include "gui/widgets/alert_box.h"

namespace brelloc::conf {

SeedingPage::SeedingPage(ConfigWizard* wizard)
    : WizardPagePanel(wizard, WizardPage::Seeding,
                      WizardText(PageTitleText(WizardPage::Seeding), "Seed your first backup")) {
    auto* column = new wxBoxSizer(wxVERTICAL);
    m_disks = new SeedDisksPanel(
        this,
        [wizard](const pipe::PipeMessageBase& message) { return wizard->SendToService(message); },
        {"The first backup is written to the checked disks instead of being uploaded; ship "
         "them once it is done.",
         "Later backups send only the changes over the network."});
    column->Add(m_disks, 1, wxEXPAND | wxALL, 20);
    m_status =
        new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0, "status");
    m_status->SetForegroundColour(wxColour(170, 20, 20));
    m_statusRow = new wxWrappingSizer(m_status);
    column->Add(m_statusRow, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 20);
    SetSizer(column);
    // The disk list arrives after the request, so the offer is computed again whenever the panel
    // reports one.
    m_disks->OnListed([this] { UpdateOffer(); });
}

void SeedingPage::SetSeedingMode(std::uint8_t mode) {
    m_mode = mode;
    // Updates the offer from the disks known so far; for a nonzero mode the listing requested next
    // corrects it.
    UpdateOffer();
    if (mode != 0) {
        m_disks->AskForDisks();
    }
}

void SeedingPage::UpdateOffer() {
    m_wizard->MutableConditions().seedingOffered = SeedingOffered(m_mode, m_disks->Disks().size());
    m_wizard->UpdateButtons();
}

void SeedingPage::Entered() {
    // Drops the choice of an earlier visit, so that Record can't pass on disks that were since
    // unchecked.
    m_chosen.clear();
    m_statusRow->SetLabel(wxString());
    m_disks->AskForDisks();
}

bool SeedingPage::LeaveForward() {
    const std::vector<wxString> drives = m_disks->Checked();
    if (drives.empty()) {
        gui::Ask(this, Title(), "Check at least one disk to seed your backup to.",
                 gui::AlertBox::Icon::Warning, gui::AlertBox::Buttons::Ok);
        return false;
    }
    m_statusRow->SetLabel(wxString());
    m_chosen = drives;
    return true;
}

// Sends the disks stored by LeaveForward, not the boxes as they stand now. Code 0 means success;
// on any other code the error is shown first, and `done` is called in both cases. The callback
// captures this page, which must therefore still exist when the answer arrives.
void SeedingPage::Record(std::function<void(bool)> done) {
    m_disks->Choose(m_chosen, [this, done = std::move(done)](std::uint32_t code) {
        if (code != 0) {
            m_statusRow->SetLabel(SeedChoiceErrorText(code));
            Layout();
        }
        done(code == 0);
    });
}

}  // namespace brelloc::conf
