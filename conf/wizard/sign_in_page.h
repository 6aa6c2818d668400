// The personal sign-in: the account's name and password; the account's machines decide
// whether the replace page follows.
#pragma once

#include <cstdint>

#include "conf/wizard/config_wizard.h"

class wxActivityIndicator;
class wxStaticText;
class wxTextCtrl;

namespace brelloc::conf {

class SignInPage : public WizardPagePanel {
public:
    explicit SignInPage(ConfigWizard* wizard, const wxString& user, const wxString& password);

    bool LeaveForward() override;

    void Entered() override;

    void OnMachines(const pipe::GetMachinesResultPipeMessage& answer) override;

    void OnLoginResult(std::uint32_t code) override;

    void OnServiceConnection(bool connected) override;

private:
    void Handle(const SignInFlow::Outcome& out);

    void Editable(bool editable);

    wxTextCtrl* m_user;
    wxTextCtrl* m_password;
    wxActivityIndicator* m_busy;
    wxStaticText* m_status;
    bool m_prefilled = false;
};

}  // namespace brelloc::conf
