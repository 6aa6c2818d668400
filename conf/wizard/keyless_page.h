// What the keyless pages share: the busy indicator and status line under their controls, and
// how a step of the keyless sign-in shows.
#pragma once

#include <cstdint>

#include "conf/wizard/config_wizard.h"

class wxActivityIndicator;
class wxSizer;
class wxStaticText;

namespace brelloc::conf {

class KeylessPage : public WizardPagePanel {
public:
    KeylessPage(ConfigWizard* wizard, WizardPage id, const wxString& title);

    void OnLoginResult(std::uint32_t code) override;
    void OnServiceConnection(bool connected) override;

    void Show(const KeylessFlow::Outcome& out);

protected:
    void AddStatusRow(wxSizer* sizer);
    virtual void Editable(bool editable);
    virtual wxString WaitingText() const;
    // The page is left forwards for `step`'s page.
    virtual void Moved(KeylessFlow::Step);
    KeylessFlow::Send Sender();

    wxActivityIndicator* m_busy = nullptr;
    wxStaticText* m_status = nullptr;
};

}  // namespace brelloc::conf
