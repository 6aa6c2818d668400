/*
 * Shows the storage used, the backup sets and the encryption before the first backup. The
 * constructor only builds empty labels; Entered fills them each time it runs, from the numbers
 * SetQuota stored and from the wizard's current choice. The backup sets are read off the GUI
 * thread and follow later.
 */
#include "conf/wizard/summary_page.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "conf/wizard/wizard_page_parts.h"
#include "gui/format/display_format.h"

namespace brelloc::conf {

SummaryPage::SummaryPage(ConfigWizard* wizard)
    : WizardPagePanel(wizard, WizardPage::Summary, WizardText(20330, "Summary")) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    AddPageTop(this, sizer, "Your first backup");
    m_quota = PageLabel(this, wxString(), "quota");
    sizer->Add(m_quota, 0, wxBOTTOM, 10);
    sizer->Add(PageLabel(this, "What is backed up:"));
    m_sets = PageLabel(this, wxString(), "sets");
    sizer->Add(m_sets, 0, wxLEFT | wxTOP | wxBOTTOM, 8);
    sizer->Add(PageLabel(this, "Encryption:"));
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    m_encryption = PageLabel(this, wxString(), "encryption");
    row->Add(m_encryption, 1, wxALIGN_CENTER_VERTICAL);
    m_change = new wxButton(this, 129, "Change...", wxDefaultPosition, wxDefaultSize, 0,
                            wxDefaultValidator, "changeencryption");
    row->Add(m_change, 0, wxLEFT, 8);
    sizer->Add(row, 0, wxEXPAND | wxLEFT | wxTOP, 8);
    SetSizer(sizer);
    m_change->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { m_wizard->ChangeEncryption(); });
}

void SummaryPage::Entered() {
    m_quota->SetLabel(wxString::Format(
        "Storage: %s of %s used", gui::FormatByteSize(static_cast<std::int64_t>(m_used)),
        gui::FormatByteSize(static_cast<std::int64_t>(m_quotaBytes))));
    if (m_wizard->Host().selection) {
        m_sets->SetLabel("Reading the backup sets...");
        // The selection function is copied into the job, which touches no widget. The label is
        // changed only in the function the job returns.
        m_wizard->OffThread([this, selection = m_wizard->Host().selection] {
            const wxString lines = selection();
            return std::function<void()>([this, lines] {
                m_sets->SetLabel(lines);
                Layout();
            });
        });
    }
    m_encryption->SetLabel(KeySourceText(m_wizard->Choice().Current().source));
    // Wraps the text just set, so it has to come after SetLabel.
    m_encryption->Wrap(360);
    m_change->Show(m_wizard->CanChangeEncryption());
    // The labels' sizes and the button's visibility have changed, so the sizer must place them
    // again.
    Layout();
}

// Only stores the values: the label shows them the next time Entered runs.
void SummaryPage::SetQuota(std::uint64_t quota, std::uint64_t used) {
    m_quotaBytes = quota;
    m_used = used;
}

}  // namespace brelloc::conf
