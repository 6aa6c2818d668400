// The last page of the normal path: Finish starts the first backup, "Configure first" opens
// the main window instead.
#pragma once

#include "conf/wizard/config_wizard.h"

class wxStaticText;

namespace brelloc::conf {

class FinalPage : public WizardPagePanel {
public:
    explicit FinalPage(ConfigWizard* wizard);
    void Entered() override;
    void ShowError(const wxString& error);

private:
    wxStaticText* m_status;
};

}  // namespace brelloc::conf
