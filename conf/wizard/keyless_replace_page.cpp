/*
 * Offers the two ways on from a keyless sign-in: setting this computer up as a new one, or letting
 * it take the place of a device the account already has. Entered fills the list in the order of
 * the flow's BackupDevices, so a list index is also the device index that LeaveForward hands to
 * Replace. Either choice only starts a request, whose outcome goes to Show; LeaveForward returns
 * true just when the flow is signed in already.
 */
#include "conf/wizard/keyless_replace_page.h"

#include <wx/listbox.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>

#include "conf/wizard/alert_box.h"
#include "conf/wizard/wizard_page_parts.h"

namespace brelloc::conf {

KeylessReplacePage::KeylessReplacePage(ConfigWizard* wizard)
    : KeylessPage(wizard, WizardPage::KeylessReplace, WizardText(1250, "Replace a computer")) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    AddPageTop(this, sizer, "Your account already backs up other computers.");
    // wxRB_GROUP opens a group here; the next radio button, created without the flag, joins it, so
    // that choosing one clears the other.
    m_new =
        new wxRadioButton(this, wxID_ANY, "Set this computer up as a new one", wxDefaultPosition,
                          wxDefaultSize, wxRB_GROUP, wxDefaultValidator, "addnew");
    m_replace = new wxRadioButton(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0,
                                  wxDefaultValidator, "replace");
    sizer->Add(m_new, 0, wxBOTTOM, 6);
    sizer->Add(m_replace);
    m_list = new wxListBox(this, wxID_ANY, wxDefaultPosition, wxSize(-1, 110), 0, nullptr,
                           wxLB_SINGLE, wxDefaultValidator, "machines");
    sizer->Add(m_list, 0, wxEXPAND | wxLEFT | wxTOP, 20);
    AddStatusRow(sizer);
    SetSizer(sizer);
    m_list->Bind(wxEVT_LISTBOX, [this](wxCommandEvent&) { m_replace->SetValue(true); });
    m_replace->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { m_list->Enable(); });
    m_new->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { m_list->Disable(); });
}

void KeylessReplacePage::Entered() {
    if (m_wizard->Keyless().SignedIn()) {
        return;
    }
    const auto& devices = m_wizard->Keyless().BackupDevices();
    m_list->Clear();
    for (const auto& device : devices) {
        m_list->Append(device.alias);
    }
    // One device is named in the choice itself.
    m_replace->SetLabel(devices.size() == 1
                            ? wxString::Format("This computer replaces %s", devices[0].alias)
                            : wxString("This computer replaces:"));
    // With one device the list is hidden but still has it selected as index 0, which LeaveForward
    // reads. With none, the empty list stays visible and gives wxNOT_FOUND there.
    m_list->Show(devices.size() != 1);
    if (!devices.empty()) {
        m_list->SetSelection(0);
    }
    // SetValue raises no radio event, so the list is disabled by hand to match the choice.
    m_new->SetValue(true);
    m_list->Disable();
    ShowPageStatus(m_status, wxString(), false, 480);
    Layout();
}

bool KeylessReplacePage::LeaveForward() {
    KeylessFlow& flow = m_wizard->Keyless();
    if (flow.SignedIn()) {
        return true;
    }
    if (m_new->GetValue()) {
        Show(flow.AddNew(Sender()));
        return false;
    }
    const int chosen = m_list->GetSelection();
    if (chosen == wxNOT_FOUND) {
        ShowPageStatus(m_status, WizardText(20389, "Choose the computer this one replaces."), true,
                       480);
        return false;
    }
    const auto& device = flow.BackupDevices()[static_cast<std::size_t>(chosen)];
    if (Ask(this, wxString::Format("Replace %s", device.alias),
            wxString::Format("This computer takes the place of %s, which then no longer "
                             "backs up. Go on?",
                             device.alias),
            AlertBox::Icon::Information) != wxID_YES) {
        return false;
    }
    Show(flow.Replace(static_cast<std::size_t>(chosen), Sender()));
    return false;
}

void KeylessReplacePage::Editable(bool editable) {
    m_new->Enable(editable);
    m_replace->Enable(editable);
    // Unlocking the page must not enable the list while the computer is to be set up as a new one.
    m_list->Enable(editable && m_replace->GetValue());
    KeylessPage::Editable(editable);
}

}  // namespace brelloc::conf
