// The key choice among the sources the account's policy left.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "conf/wizard/config_wizard.h"

class wxBoxSizer;
class wxButton;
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

    // The keys the account kept for its machines: one choice for each other machine.
    void SetEscrowed(const pipe::LoginResultPipeMessage::EscrowedKeys& keys);

    // Window tests: what the browse button picks, in place of the file selector.
    static std::function<wxString()>& KeyFileOpener();

private:
    // The choice made; true moves on now, false stays (the page moves on itself once the key
    // file is saved).
    bool Choose(unsigned source, std::string key, std::uint32_t type);

    void MoveOn();

    // The key file is read on the worker (it may sit on a slow or stalled disk); the page goes
    // on from its answer.
    void ReadKeyFile(const std::string& file);

    void Browse();
    void Pick(unsigned source);
    void Refresh();

    std::map<unsigned, wxRadioButton*> m_radios;
    wxHyperlinkCtrl* m_customHelp = nullptr;
    wxTextCtrl* m_text = nullptr;
    wxTextCtrl* m_confirm = nullptr;
    wxTextCtrl* m_file = nullptr;
    wxButton* m_browse = nullptr;
    struct Other {
        wxRadioButton* radio;
        std::string key;
    };
    std::vector<Other> m_otherRadios;
    wxBoxSizer* m_others = nullptr;
    wxStaticText* m_status;
    pipe::LoginResultPipeMessage::EscrowedKeys m_escrowed;
};

}  // namespace brelloc::conf
