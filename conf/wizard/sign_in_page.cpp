/*
 * Collects the account name and password and drives the sign-in through the wizard's shared flow
 * object. Going forward starts the flow, and the machine list, the login result and connection
 * changes feed it further. Each of these steps yields an outcome that a single handler turns into
 * the page's state: locked with a spinner, open again with an error, or on to the next page.
 */
#include "conf/wizard/sign_in_page.h"

#include <wx/activityindicator.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "conf/wizard/wizard_page_parts.h"
#include "service/settings/statesettings.h"

namespace brelloc::conf {

SignInPage::SignInPage(ConfigWizard* wizard, const wxString& user, const wxString& password)
    : WizardPagePanel(wizard, WizardPage::SignIn, WizardText(1227, "Sign in")) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    AddPageTop(this, sizer, WizardText(1229, "Sign in with your backup account."));
    AddNameAndPassword(this, sizer, user, password, m_user, m_password);
    sizer->AddSpacer(14);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    m_busy = new wxActivityIndicator(this, wxID_ANY);
    m_busy->Hide();
    row->Add(m_busy, 0, wxALIGN_TOP | wxRIGHT, 6);
    m_status = PageLabel(this, wxString(), "status");
    row->Add(m_status, 1, wxALIGN_TOP);
    sizer->Add(row, 0, wxEXPAND);
    SetSizer(sizer);
}

// Returns true only if the sign-in is already done, as when the user came back to this page. A
// second press while an answer is awaited does nothing. Otherwise the attempt starts and the page
// stays, because Handle moves on later.
bool SignInPage::LeaveForward() {
    if (m_wizard->Flow().SignedIn()) {
        return true;
    }
    if (m_wizard->Flow().Waiting()) {
        return false;
    }
    wxString user = m_user->GetValue();
    // Strips blanks at both ends, so " anna " is sent and shown as "anna". The password goes out
    // exactly as typed.
    user.Trim(true).Trim(false);
    m_user->ChangeValue(user);
    const auto out = m_wizard->Flow().Start(
        user, m_password->GetValue(), [this](const auto& m) { return m_wizard->SendToService(m); });
    Handle(out);
    return false;
}

void SignInPage::Entered() {
    if (!m_wizard->Flow().SignedIn()) {
        m_user->SetFocus();
    }
    // Tried once per page: a name the user cleared on purpose doesn't return on the next visit.
    if (m_user->IsEmpty() && !m_prefilled) {
        m_prefilled = true;
        // The name of an earlier sign-in, unless the user typed one meanwhile.
        m_wizard->OffThread([this] {
            const wxString stored = StateSettings::GetUsername();
            // The control is changed in this returned function, not during the read, because wx
            // controls belong to the GUI thread.
            return std::function<void()>([this, stored] {
                // Checked again, as the user may have typed a name or started signing in while the
                // stored one was read.
                if (m_user->IsEmpty() && !m_wizard->Flow().Waiting()) {
                    m_user->ChangeValue(stored);
                }
            });
        });
    }
}

// The first callback decides whether to ask about replacing. Two machines with flag unset give
// true; if either has it set, the answer is false. An empty list or a wizard without a replace
// page also gives false.
void SignInPage::OnMachines(const pipe::GetMachinesResultPipeMessage& answer) {
    Handle(m_wizard->Flow().OnMachines(
        answer,
        [this](const SignInFlow::Machines& machines) {
            // Only a list without a machine of this kind already in it asks which to
            // replace.
            if (machines.empty() || m_wizard->Page(WizardPage::Replace) == nullptr) {
                return false;
            }
            for (const auto& machine : machines) {
                if (machine.flag) {
                    return false;
                }
            }
            return true;
        },
        [this](const auto& m) { return m_wizard->SendToService(m); }));
}

void SignInPage::OnLoginResult(std::uint32_t code) {
    Handle(m_wizard->Flow().OnLogin(code));
}

void SignInPage::OnServiceConnection(bool connected) {
    Handle(m_wizard->Flow().OnConnection(connected));
}

// Ignored leaves the page untouched, so an event that doesn't concern the flow can't wipe a
// message or unlock the fields.
void SignInPage::Handle(const SignInFlow::Outcome& out) {
    const int width = GetClientSize().x - 40;
    switch (out.step) {
        case SignInFlow::Step::Ignored:
            return;
        case SignInFlow::Step::Waiting:
            Editable(false);
            m_busy->Show();
            m_busy->Start();
            ShowPageStatus(m_status, WizardText(1248, "Signing in to your account..."), false,
                           width);
            return;
        case SignInFlow::Step::Failed:
            // The fields must be enabled before the focus is set below, since a disabled control
            // can't take it. An empty password sends the focus to the password field, any other
            // error to the name.
            Editable(true);
            m_busy->Stop();
            m_busy->Hide();
            ShowPageStatus(m_status, SignInErrorText(out.code), true, width);
            (out.code == SignInFlow::kEmptyPassword ? m_password : m_user)->SetFocus();
            m_user->SelectAll();
            return;
        case SignInFlow::Step::SignedIn:
        case SignInFlow::Step::ToReplace:
            m_busy->Stop();
            m_busy->Hide();
            ShowPageStatus(m_status, WizardText(1237, "Signed in."), false, width);
            if (out.step == SignInFlow::Step::ToReplace) {
                // Set before NextPage reads the conditions, since this is what tells it about the
                // machine list.
                m_wizard->MutableConditions().machineList = true;
            }
            m_wizard->SetBusy(false);
            m_wizard->ShowPage(NextPage(Id(), m_wizard->Conditions()));
            return;
    }
}

// Fields and wizard switch together: the wizard is busy exactly while the fields are locked.
void SignInPage::Editable(bool editable) {
    m_user->Enable(editable);
    m_password->Enable(editable);
    m_wizard->SetBusy(!editable);
}

}  // namespace brelloc::conf
