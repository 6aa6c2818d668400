// The last page after this machine replaced an earlier one.
#pragma once

#include "conf/wizard/config_wizard.h"

class wxCheckBox;
class wxStaticText;

namespace brelloc::conf {

class RestorePage : public WizardPagePanel {
public:
    explicit RestorePage(ConfigWizard* wizard);
    void ShowError(const wxString& error);
    wxCheckBox* web;
    wxCheckBox* open;

private:
    wxStaticText* m_status;
};

}  // namespace brelloc::conf
