// Keyless: a new device, or which of the account's devices this machine replaces.
#pragma once

#include "conf/wizard/keyless_page.h"

class wxListBox;
class wxRadioButton;

namespace brelloc::conf {

class KeylessReplacePage : public KeylessPage {
public:
    explicit KeylessReplacePage(ConfigWizard* wizard);

    void Entered() override;

    bool LeaveForward() override;

private:
    void Editable(bool editable) override;

    wxRadioButton* m_new;
    wxRadioButton* m_replace;
    wxListBox* m_list;
};

}  // namespace brelloc::conf
