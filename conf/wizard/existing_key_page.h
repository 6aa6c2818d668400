// The account's existing personal key, typed or loaded from its key file and checked against
// the account's hash, or a new key chosen instead.
#pragma once

#include "conf/wizard/config_wizard.h"

class wxButton;
class wxRadioButton;
class wxStaticText;
class wxTextCtrl;
class wxWindow;

namespace brelloc::conf {

class ExistingKeyPage : public WizardPagePanel {
public:
    explicit ExistingKeyPage(ConfigWizard* wizard);

    void Entered() override;

    bool LeaveForward() override;

private:
    void ConditionsNewKey(bool newKey);

    void Enabling();

    void Browse();

    void Refuse(ExistingKeyError error, wxWindow* focus);

    void Accept(unsigned source, std::string key);

    wxRadioButton* m_typed;
    wxTextCtrl* m_text;
    wxRadioButton* m_fromFile;
    wxTextCtrl* m_path;
    wxButton* m_browse;
    wxRadioButton* m_newKey;
    wxStaticText* m_warning;
    wxStaticText* m_status;
    bool m_loading = false;
};

}  // namespace brelloc::conf
