/*
 * Sets an introduction beside the name and password boxes and starts the keyless sign-in from
 * them. LeaveForward gives the trimmed name and the password to the flow's Start and passes the
 * outcome to Show. The password box is emptied when the page moves on, so a user who comes back
 * has to type it again.
 */
#include "conf/wizard/keyless_sign_in_page.h"

#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "conf/wizard/wizard_page_parts.h"

namespace brelloc::conf {

KeylessSignInPage::KeylessSignInPage(ConfigWizard* wizard, const wxString& user,
                                     const wxString& password)
    : KeylessPage(wizard, WizardPage::KeylessSignIn, WizardText(1227, "Sign in")) {
    auto* columns = new wxBoxSizer(wxHORIZONTAL);
    auto* intro =
        PageLabel(this,
                  WizardText(20381, wxString::Format("Sign in with your account to set up %s on "
                                                     "this computer.",
                                                     WizardProduct())),
                  "intro");
    intro->Wrap(190);
    columns->Add(intro, 0, wxRIGHT, 20);
    auto* line = new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_VERTICAL);
    columns->Add(line, 0, wxEXPAND | wxRIGHT, 20);
    auto* right = new wxBoxSizer(wxVERTICAL);
    AddNameAndPassword(this, right, user, password, m_user, m_password);
    AddStatusRow(right);
    columns->Add(right, 1, wxEXPAND);
    SetSizer(columns);
}

bool KeylessSignInPage::LeaveForward() {
    wxString user = m_user->GetValue();
    user.Trim(true).Trim(false);
    m_user->ChangeValue(user);
    Show(m_wizard->Keyless().Start(user, m_password->GetValue(), Sender()));
    // Stays on the page whatever Start returned: at this point the sign-in has only been handed to
    // the flow.
    return false;
}

void KeylessSignInPage::Entered() {
    if (!m_wizard->Keyless().SignedIn()) {
        m_user->SetFocus();
    }
}

void KeylessSignInPage::Editable(bool editable) {
    m_user->Enable(editable);
    m_password->Enable(editable);
    KeylessPage::Editable(editable);
    // The focus has to follow Enable, as a disabled box cannot take it. The name is selected so
    // that typing replaces it.
    if (editable && !m_wizard->Keyless().SignedIn()) {
        m_user->SetFocus();
        m_user->SelectAll();
    }
}

wxString KeylessSignInPage::WaitingText() const {
    return WizardText(20384, "Signing in to your account...");
}

void KeylessSignInPage::Moved(KeylessFlow::Step) {
    // Handed to the service: the box need not hold it any longer.
    m_password->ChangeValue(wxString());
}

}  // namespace brelloc::conf
