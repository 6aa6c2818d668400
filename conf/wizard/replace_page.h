// Which earlier machine of the account this one replaces (or none: a new one).
#pragma once

#include <cstdint>
#include <vector>

#include "conf/wizard/config_wizard.h"

class wxListBox;
class wxRadioButton;
class wxStaticText;

namespace brelloc::conf {

class ReplacePage : public WizardPagePanel {
public:
    explicit ReplacePage(ConfigWizard* wizard);

    void Entered() override;

    bool LeaveForward() override;

    void OnLoginResult(std::uint32_t code) override;
    void OnServiceConnection(bool connected) override;

private:
    void Handle(const SignInFlow::Outcome& out);

    wxRadioButton* m_new;
    wxRadioButton* m_replace;
    wxListBox* m_list;
    wxStaticText* m_status;
    std::vector<wxString> m_ids;
    wxString m_replaced;
};

}  // namespace brelloc::conf
