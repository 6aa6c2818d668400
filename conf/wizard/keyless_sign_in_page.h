// Keyless sign-in: the account's devices instead of a key of the user's own.
#pragma once

#include "conf/wizard/keyless_page.h"

class wxTextCtrl;

namespace brelloc::conf {

class KeylessSignInPage : public KeylessPage {
public:
    KeylessSignInPage(ConfigWizard* wizard, const wxString& user, const wxString& password);

    bool LeaveForward() override;

    void Entered() override;

private:
    void Editable(bool editable) override;
    wxString WaitingText() const override;
    void Moved(KeylessFlow::Step) override;

    wxTextCtrl* m_user;
    wxTextCtrl* m_password;
};

}  // namespace brelloc::conf
