#include "conf/wizard/encryption_page.h"

#include <wx/hyperlink.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "conf/wizard/wizard_page_parts.h"
#include "service/secrets/userkeys.h"

namespace brelloc::conf {

EncryptionPage::EncryptionPage(ConfigWizard* wizard)
    : WizardPagePanel(wizard, WizardPage::Encryption, WizardText(1220, "Encryption key")) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    AddPageTop(this, sizer, "Choose the key that protects your backed-up files.", 0,
               PageHelpLink(wizard, this, 103, WizardText(20362, "About keys"), kHelpEncryption));
    const struct {
        unsigned source;
        const char* label;
        const char* name;
    } sources[] = {
        {kKeySourceDefault, "Use the default key", "default"},
        {kKeySourceCustomFromTextbox, "Use a personal key that I type:", "customtext"},
        {kKeySourceCustomFromFile, "Use a personal key from a key file:", "customfile"},
        {kKeySourceUrl, "Use the key my administrator set", "url"},
        {kKeySourceRandom, "Make a random key for this computer", "random"},
        {kKeySourceEscrowSelf, "Use the key kept for this computer", "escrowself"},
    };
    bool first = true;
    for (const auto& s : sources) {
        auto* radio = new wxRadioButton(this, wxID_ANY, s.label, wxDefaultPosition, wxDefaultSize,
                                        first ? wxRB_GROUP : 0, wxDefaultValidator, s.name);
        first = false;
        m_radios[s.source] = radio;
        wxHyperlinkCtrl* help =
            s.source == kKeySourceCustomFromTextbox
                ? PageHelpLink(wizard, this, 104, WizardText(21202, "About personal keys"),
                               kHelpPersonalKey)
                : nullptr;
        if (help != nullptr) {
            auto* row = new wxBoxSizer(wxHORIZONTAL);
            row->Add(radio, 1, wxALIGN_CENTER_VERTICAL);
            row->Add(help, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 8);
            sizer->Add(row, 0, wxEXPAND | wxTOP, 4);
            m_customHelp = help;
        } else {
            sizer->Add(radio, 0, wxTOP, 4);
        }
        radio->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { Refresh(); });
        if (s.source == kKeySourceCustomFromTextbox) {
            auto* grid = new wxFlexGridSizer(2, 4, 6);
            grid->AddGrowableCol(1);
            grid->Add(PageLabel(this, "Key:"), 0, wxALIGN_CENTER_VERTICAL);
            m_text = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                    wxTE_PASSWORD, wxDefaultValidator, "keytext");
            grid->Add(m_text, 1, wxEXPAND);
            grid->Add(PageLabel(this, "Again:"), 0, wxALIGN_CENTER_VERTICAL);
            m_confirm = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                       wxTE_PASSWORD, wxDefaultValidator, "keyconfirm");
            grid->Add(m_confirm, 1, wxEXPAND);
            sizer->Add(grid, 0, wxEXPAND | wxLEFT | wxTOP, 20);
            m_text->Bind(wxEVT_TEXT,
                         [this](wxCommandEvent&) { Pick(kKeySourceCustomFromTextbox); });
        } else if (s.source == kKeySourceCustomFromFile) {
            m_file = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0,
                                    wxDefaultValidator, "keyfile");
            sizer->Add(m_file, 0, wxEXPAND | wxLEFT | wxTOP, 20);
            m_file->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { Pick(kKeySourceCustomFromFile); });
        }
    }
    m_status = PageLabel(this, wxString(), "status");
    sizer->Add(m_status, 0, wxEXPAND | wxTOP, 8);
    SetSizer(sizer);
}

void EncryptionPage::Entered() {
    const unsigned mask = m_wizard->PolicyOutcome().mask;
    for (auto& [source, radio] : m_radios) {
        radio->Show((mask & source) != 0);
    }
    if (m_customHelp != nullptr) {
        m_customHelp->Show((mask & kKeySourceCustomFromTextbox) != 0);
    }
    const unsigned current = m_wizard->Choice().Current().source;
    if (m_radios.count(current) != 0 && (mask & current) != 0) {
        m_radios[current]->SetValue(true);
    }
    ShowPageStatus(m_status, wxString(), false, 400);
    Refresh();
    Layout();
}

bool EncryptionPage::LeaveForward() {
    unsigned source = 0;
    for (auto& [bit, radio] : m_radios) {
        if (radio->IsShown() && radio->GetValue()) {
            source = bit;
        }
    }
    std::string key;
    std::uint32_t type = kEncryptionPersonal;
    switch (source) {
        case 0:
            ShowPageStatus(m_status, "Choose a key.", true, 400);
            return false;
        case kKeySourceDefault:
            type = kEncryptionDefault;
            break;
        case kKeySourceCustomFromTextbox:
            switch (KeyFromText(m_text->GetValue(), m_confirm->GetValue(), key)) {
                case TypedKeyError::Empty:
                    ShowPageStatus(m_status, "Type a key: an empty key protects nothing.", true,
                                   400);
                    m_text->SetFocus();
                    return false;
                case TypedKeyError::Mismatch:
                    ShowPageStatus(m_status, "The two keys differ: type the same key twice.", true,
                                   400);
                    m_confirm->SetFocus();
                    return false;
                case TypedKeyError::None:
                    AddLegacyKeysFromText(m_wizard->LegacyKeys(), m_text->GetValue());
                    break;
            }
            break;
        case kKeySourceCustomFromFile:
            if (m_file->GetValue().empty()) {
                ShowPageStatus(m_status, "The key file cannot be read.", true, 400);
                return false;
            }
            ReadKeyFile(m_file->GetValue().utf8_string());
            return false;
        case kKeySourceEscrowSelf: {
            const wxString& machine = m_wizard->MachineId();
            for (const auto& [id, entry] : m_escrowed) {
                if (id.IsSameAs(machine, false)) {
                    key = entry.second;
                }
            }
            break;
        }
        default:
            break;
    }
    return Choose(source, std::move(key), type);
}

void EncryptionPage::SetEscrowed(const pipe::LoginResultPipeMessage::EscrowedKeys& keys) {
    m_escrowed = keys;
}

bool EncryptionPage::Choose(unsigned source, std::string key, std::uint32_t type) {
    const KeyPolicyOutcome& outcome = m_wizard->PolicyOutcome();
    m_wizard->Choice().Set(source, std::move(key), type, outcome.urlKey, outcome.randomKey);
    return m_wizard->ConfirmKey([this] { MoveOn(); });
}

void EncryptionPage::MoveOn() {
    if (m_wizard->Current() == Id()) {
        m_wizard->ShowPage(NextPage(Id(), m_wizard->Conditions()));
    }
}

void EncryptionPage::ReadKeyFile(const std::string& file) {
    m_wizard->SetBusy(true);
    ShowPageStatus(m_status, "Reading the key file...", false, 400);
    m_wizard->OffThread([this, file] {
        std::string key;
        std::string legacy;
        std::string cut;
        std::vector<std::string> legacyKeys;
        const bool read = LoadUserKeyFile(file, &key, &legacy, &cut) && !key.empty();
        if (read) {
            AddLegacyKeysFromFile(legacyKeys, file);
        }
        return std::function<void()>([this, read, key, legacyKeys] {
            m_wizard->SetBusy(false);
            ShowPageStatus(m_status, wxString(), false, 400);
            if (m_wizard->Current() != Id()) {
                return;  // the user went elsewhere meanwhile
            }
            if (!read) {
                ShowPageStatus(m_status, "The key file cannot be read.", true, 400);
                return;
            }
            m_wizard->LegacyKeys() = legacyKeys;
            if (Choose(kKeySourceCustomFromFile, key, kEncryptionPersonal)) {
                MoveOn();
            }
        });
    });
}

void EncryptionPage::Pick(unsigned source) {
    if (m_radios.count(source) != 0 && m_radios[source]->IsShown()) {
        m_radios[source]->SetValue(true);
        Refresh();
    }
}

void EncryptionPage::Refresh() {
    m_text->Enable(m_radios[kKeySourceCustomFromTextbox]->GetValue() ||
                   m_radios[kKeySourceCustomFromTextbox]->IsShown());
    m_confirm->Enable(m_text->IsEnabled());
    m_text->Show(m_radios[kKeySourceCustomFromTextbox]->IsShown());
    m_confirm->Show(m_radios[kKeySourceCustomFromTextbox]->IsShown());
    m_file->Show(m_radios[kKeySourceCustomFromFile]->IsShown());
    for (wxWindow* child : GetChildren()) {
        if (child->GetName() == "label" && child->GetParent() == this) {
            child->Show(m_radios[kKeySourceCustomFromTextbox]->IsShown());
        }
    }
}

}  // namespace brelloc::conf
