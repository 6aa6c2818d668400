// The last page after this machine replaced an earlier one only to get its files back: how long
// the account keeps the data, and the choice between restoring through the account's web pages
// (the default) and opening the program. No backup starts from this page.
#pragma once

#include <cstdint>

#include "conf/wizard/config_wizard.h"

class wxRadioButton;
class wxStaticText;

namespace brelloc::conf {

class wxWrappingSizer;

class RestorePage : public WizardPagePanel {
public:
    explicit RestorePage(ConfigWizard* wizard);

    // The days the account keeps the data (read with the sign-in).
    void SetRetentionDays(std::int32_t days);
    void ShowError(const wxString& error);
    void Entered() override;

    // The user's choice; exactly one holds.
    bool WebRestore() const;
    bool OpenProgram() const;

private:
    wxStaticText* m_body;
    wxWrappingSizer* m_bodyRow;
    wxRadioButton* m_web;
    wxRadioButton* m_open;
    wxString m_openLabel;
    wxStaticText* m_status;
    std::int32_t m_days = 30;
};

}  // namespace brelloc::conf
