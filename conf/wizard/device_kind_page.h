// Keyless: whether this machine registers as a desktop or a server.
#pragma once

#include "conf/wizard/keyless_page.h"

class wxRadioButton;

namespace brelloc::conf {

class DeviceKindPage : public KeylessPage {
public:
    explicit DeviceKindPage(ConfigWizard* wizard);

    bool LeaveForward() override;

    bool Server() const;

private:
    void Editable(bool editable) override;

    wxRadioButton* m_desktop;
    wxRadioButton* m_server;
};

}  // namespace brelloc::conf
