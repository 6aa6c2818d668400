#include "conf/wizard/restore_page.h"

#include <wx/checkbox.h>
#include <wx/hyperlink.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "conf/wizard/wizard_page_parts.h"

namespace brelloc::conf {

RestorePage::RestorePage(ConfigWizard* wizard)
    : WizardPagePanel(wizard, WizardPage::Restore, WizardText(20345, "Restore your files")) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    AddPageTop(this, sizer, "This computer took the place of an earlier one.", 0,
               PageHelpLink(wizard, this, 100, WizardText(20322, "Help"), kHelpReplacing));
    web = new wxCheckBox(this, wxID_ANY, "Restore the earlier computer's files from the web",
                         wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "webrestore");
    open = new wxCheckBox(this, wxID_ANY, "Open the program to choose what to back up",
                          wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "openprogram");
    open->SetValue(true);
    sizer->Add(web, 0, wxBOTTOM, 8);
    sizer->Add(open);
    m_status = PageLabel(this, wxString(), "status");
    sizer->Add(m_status, 0, wxEXPAND | wxTOP, 12);
    SetSizer(sizer);
}

void RestorePage::ShowError(const wxString& error) {
    ShowPageStatus(m_status, error, true, 420);
}

}  // namespace brelloc::conf
