/*
 * Shows the closing text and one status line below it. Entered fills that line from the wizard's
 * verdict on the backup sets, and ShowError writes an error over it; neither saves settings or
 * starts a backup.
 */
#include "conf/wizard/final_page.h"

#include <wx/sizer.h>
#include <wx/stattext.h>

#include "conf/wizard/wizard_page_parts.h"

namespace brelloc::conf {

FinalPage::FinalPage(ConfigWizard* wizard)
    : WizardPagePanel(wizard, WizardPage::Final, WizardText(20340, "Ready")) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    AddPageTop(this, sizer, "The set-up is complete.");
    auto* text = PageLabel(this,
                           "Press Finish to save the settings and start the first backup. It runs "
                           "in the background: you may go on working.\n\nTo look over the "
                           "settings first, press \"Configure first\".");
    text->Wrap(420);
    sizer->Add(text);
    m_status = PageLabel(this, wxString(), "status");
    sizer->Add(m_status, 0, wxEXPAND | wxTOP, 12);
    SetSizer(sizer);
}

void FinalPage::Entered() {
    // What the sets page found, once the page is on screen.
    const SetsVerdict& verdict = m_wizard->Verdict();
    wxString warning;
    // One warning is shown at most: if both flags are set, the quota text wins. With neither set
    // the warning stays empty, which clears an error left from an earlier visit.
    if (verdict.overQuota) {
        warning = wxString::Format(
            WizardText(20357,
                       "The sets you chose need more storage than your account has: %s "
                       "backs up what fits, and the rest once there is room."),
            WizardProduct());
    } else if (verdict.nothingSelected) {
        warning = WizardText(20368, "Nothing is chosen for backup yet.");
    }
    ShowPageStatus(m_status, warning, !warning.empty(), 420);
}

// The error stays until another call or the next Entered replaces it.
void FinalPage::ShowError(const wxString& error) {
    ShowPageStatus(m_status, error, true, 420);
}

}  // namespace brelloc::conf
