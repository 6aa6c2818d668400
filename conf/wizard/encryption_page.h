// The key choice among the sources the account's policy left.
#pragma once

#include <cstdint>
#include <map>

#include "conf/wizard/config_wizard.h"

class wxHyperlinkCtrl;
class wxRadioButton;
class wxStaticText;
class wxTextCtrl;

namespace brelloc::conf {

class EncryptionPage : public WizardPagePanel {
public:
    explicit EncryptionPage(ConfigWizard* wizard);

    void Entered() override;

    bool LeaveForward() override;

    void SetEscrowed(const pipe::LoginResultPipeMessage::EscrowedKeys& keys);

private:
    // The choice made; true moves on now, false stays (the page moves on itself once the key
    // file is saved).
    bool Choose(unsigned source, std::string key, std::uint32_t type);

    void MoveOn();

    // The key file is read on the worker (it may sit on a slow or stalled disk); the page goes
    // on from its answer.
    void ReadKeyFile(const std::string& file);

    void Pick(unsigned source);
    void Refresh();

    std::map<unsigned, wxRadioButton*> m_radios;
    wxHyperlinkCtrl* m_customHelp = nullptr;
    wxTextCtrl* m_text = nullptr;
    wxTextCtrl* m_confirm = nullptr;
    wxTextCtrl* m_file = nullptr;
    wxStaticText* m_status;
    pipe::LoginResultPipeMessage::EscrowedKeys m_escrowed;
};

}  // namespace brelloc::conf
