/*
 * Asks whether this computer joins the account as a new one or takes over from a listed machine.
 * Going forward only starts the request and keeps the wizard on the page; the answer comes back
 * later through the login or connection callback. Both callbacks end in one handler, which shows
 * an error or moves the wizard on.
 */
#include "conf/wizard/replace_page.h"

#include <wx/listbox.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "conf/wizard/wizard_page_parts.h"

namespace brelloc::conf {

ReplacePage::ReplacePage(ConfigWizard* wizard)
    : WizardPagePanel(wizard, WizardPage::Replace, WizardText(1250, "Replace a computer")) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    AddPageTop(this, sizer, "Your account already backs up other computers.");
    m_new = new wxRadioButton(this, wxID_ANY, "Add this computer to the account", wxDefaultPosition,
                              wxDefaultSize, wxRB_GROUP, wxDefaultValidator, "addnew");
    m_replace = new wxRadioButton(this, wxID_ANY, "This computer replaces:", wxDefaultPosition,
                                  wxDefaultSize, 0, wxDefaultValidator, "replace");
    sizer->Add(m_new, 0, wxBOTTOM, 6);
    sizer->Add(m_replace);
    m_list = new wxListBox(this, wxID_ANY, wxDefaultPosition, wxSize(-1, 110), 0, nullptr,
                           wxLB_SINGLE, wxDefaultValidator, "machines");
    sizer->Add(m_list, 0, wxEXPAND | wxLEFT | wxTOP, 20);
    m_status = PageLabel(this, wxString(), "status");
    sizer->Add(m_status, 0, wxEXPAND | wxTOP, 10);
    SetSizer(sizer);
    // Picking a machine implies replacing, so a click in the list also moves the radio choice.
    m_list->Bind(wxEVT_LISTBOX, [this](wxCommandEvent&) { m_replace->SetValue(true); });
}

// Rebuilds list and ids together on each visit. Row n of the list must stay entry n of m_ids,
// because LeaveForward turns the selected row straight into a machine id; a sorted list or a
// skipped entry would break that.
void ReplacePage::Entered() {
    m_list->Clear();
    m_ids.clear();
    for (const auto& machine : m_wizard->Flow().AccountMachines()) {
        m_list->Append(machine.alias);
        m_ids.push_back(machine.machineId);
    }
}

bool ReplacePage::LeaveForward() {
    if (m_wizard->Flow().SignedIn()) {
        return true;
    }
    // Stays empty when the computer is added as new; with row 2 chosen it becomes m_ids[2].
    wxString replaced;
    if (m_replace->GetValue()) {
        const int chosen = m_list->GetSelection();
        if (chosen == wxNOT_FOUND) {
            ShowPageStatus(m_status, "Choose the computer this one replaces.", true, 400);
            return false;
        }
        replaced = m_ids[static_cast<std::size_t>(chosen)];
    }
    const auto out = m_wizard->Flow().Replace(
        replaced, [this](const auto& m) { return m_wizard->SendToService(m); });
    if (out.step == SignInFlow::Step::Waiting) {
        // Kept until the answer arrives, because Handle derives the replaced condition from it
        // rather than from the controls.
        m_replaced = replaced;
        m_wizard->SetBusy(true);
        ShowPageStatus(m_status, "Signing in to your account...", false, 400);
    } else if (out.step == SignInFlow::Step::Failed) {
        ShowPageStatus(m_status, SignInErrorText(out.code), true, 400);
    }
    // False even when the request went out: Handle changes the page once the sign-in succeeds.
    return false;
}

void ReplacePage::OnLoginResult(std::uint32_t code) {
    Handle(m_wizard->Flow().OnLogin(code));
}

void ReplacePage::OnServiceConnection(bool connected) {
    Handle(m_wizard->Flow().OnConnection(connected));
}

void ReplacePage::Handle(const SignInFlow::Outcome& out) {
    if (out.step == SignInFlow::Step::Failed) {
        m_wizard->SetBusy(false);
        ShowPageStatus(m_status, SignInErrorText(out.code), true, 400);
    } else if (out.step == SignInFlow::Step::SignedIn) {
        m_wizard->SetBusy(false);
        // Must be set before NextPage is called, as the conditions passed there decide which page
        // follows.
        m_wizard->MutableConditions().replaced = !m_replaced.empty();
        ShowPageStatus(m_status, "Signed in.", false, 400);
        m_wizard->ShowPage(NextPage(Id(), m_wizard->Conditions()));
    }
}

}  // namespace brelloc::conf
