#include "conf/wizard/config_wizard.h"

#include <wx/activityindicator.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/listbox.h>
#include <wx/log.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/stdpaths.h>
#include <wx/textctrl.h>

#include "conf/controls/background_panel.h"
#include "conf/wizard/alert_box.h"
#include "platform/errors.h"
#include "platform/userfile.h"
#include "service/branding/branding.h"
#include "service/db/config_database.h"
#include "service/helpers/privileges.h"
#include "service/results/errorcodes.h"
#include "service/secrets/userkeys.h"
#include "service/settings/rootsettings.h"
#include "service/settings/statesettings.h"

namespace brelloc::conf {

namespace {

// A brand's text, or ours when the brand has none.
wxString Text(std::uint32_t id, const wxString& fallback) {
    const wxString text = Branding::GetText(id);
    return text.empty() ? fallback : text;
}

wxString Product() {
    return Text(1002, "Backup");
}

std::function<wxString()>& KeyFileChooser() {
    static std::function<wxString()> chooser;
    return chooser;
}

wxString FormatBytes(std::uint64_t bytes) {
    return wxFileName::GetHumanReadableSize(wxULongLong(bytes), "0 bytes", 1, wxSIZE_CONV_SI);
}

wxStaticText* Label(wxWindow* parent, const wxString& text, const wxString& name = "label") {
    auto* label =
        new wxStaticText(parent, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, 0, name);
    return label;
}

wxStaticText* Heading(wxWindow* parent, const wxString& text) {
    auto* heading = Label(parent, text, "heading");
    heading->SetFont(heading->GetFont().Bold());
    return heading;
}

// The status text under a page's fields: errors in red.
void ShowStatus(wxStaticText* status, const wxString& text, bool error, int width) {
    status->SetForegroundColour(error ? wxColour(170, 20, 20) : wxNullColour);
    status->SetLabel(text);
    status->Wrap(width);
    status->GetParent()->Layout();
}

// ---- sign-in ----

class SignInPage : public WizardPagePanel {
public:
    explicit SignInPage(ConfigWizard* wizard, const wxString& user, const wxString& password)
        : WizardPagePanel(wizard, WizardPage::SignIn, Text(1227, "Sign in")) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(Heading(this, Text(1229, "Sign in with your backup account.")), 0, wxBOTTOM, 6);
        sizer->Add(new wxStaticLine(this), 0, wxEXPAND | wxBOTTOM, 10);
        sizer->Add(Label(this, Text(1231, "E-mail address:")));
        wxString stored = user;
        if (stored.empty()) {
            stored = StateSettings::GetUsername();
        }
        m_user = new wxTextCtrl(this, wxID_ANY, stored, wxDefaultPosition, wxDefaultSize, 0,
                                wxDefaultValidator, "user");
        sizer->Add(m_user, 0, wxEXPAND | wxTOP, 3);
        sizer->AddSpacer(14);
        sizer->Add(Label(this, Text(1232, "Password:")));
        m_password = new wxTextCtrl(this, wxID_ANY, password, wxDefaultPosition, wxDefaultSize,
                                    wxTE_PASSWORD, wxDefaultValidator, "password");
        sizer->Add(m_password, 0, wxEXPAND | wxTOP, 3);
        sizer->AddSpacer(14);
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        m_busy = new wxActivityIndicator(this, wxID_ANY);
        m_busy->Hide();
        row->Add(m_busy, 0, wxALIGN_TOP | wxRIGHT, 6);
        m_status = Label(this, wxString(), "status");
        row->Add(m_status, 1, wxALIGN_TOP);
        sizer->Add(row, 0, wxEXPAND);
        SetSizer(sizer);
    }

    bool LeaveForward() override {
        if (m_wizard->Flow().SignedIn()) {
            return true;
        }
        if (m_wizard->Flow().Waiting()) {
            return false;
        }
        wxString user = m_user->GetValue();
        user.Trim(true).Trim(false);
        m_user->ChangeValue(user);
        const auto out =
            m_wizard->Flow().Start(user, m_password->GetValue(),
                                   [this](const auto& m) { return m_wizard->SendToService(m); });
        Handle(out);
        return false;
    }

    void Entered() override {
        if (!m_wizard->Flow().SignedIn()) {
            m_user->SetFocus();
        }
    }

    void OnMachines(const pipe::GetMachinesResultPipeMessage& answer) override {
        Handle(m_wizard->Flow().OnMachines(
            answer,
            [this](const SignInFlow::Machines& machines) {
                // Only a list without a machine of this kind already in it asks which to
                // replace.
                if (machines.empty() || m_wizard->Page(WizardPage::Replace) == nullptr) {
                    return false;
                }
                for (const auto& machine : machines) {
                    if (machine.flag) {
                        return false;
                    }
                }
                return true;
            },
            [this](const auto& m) { return m_wizard->SendToService(m); }));
    }

    void OnLoginResult(std::uint32_t code) override { Handle(m_wizard->Flow().OnLogin(code)); }

    void OnServiceConnection(bool connected) override {
        Handle(m_wizard->Flow().OnConnection(connected));
    }

private:
    void Handle(const SignInFlow::Outcome& out) {
        const int width = GetClientSize().x - 40;
        switch (out.step) {
            case SignInFlow::Step::Ignored:
                return;
            case SignInFlow::Step::Waiting:
                Editable(false);
                m_busy->Show();
                m_busy->Start();
                ShowStatus(m_status, Text(1248, "Signing in to your account..."), false, width);
                return;
            case SignInFlow::Step::Failed:
                Editable(true);
                m_busy->Stop();
                m_busy->Hide();
                ShowStatus(m_status, SignInErrorText(out.code), true, width);
                (out.code == SignInFlow::kEmptyPassword ? m_password : m_user)->SetFocus();
                m_user->SelectAll();
                return;
            case SignInFlow::Step::SignedIn:
            case SignInFlow::Step::ToReplace:
                m_busy->Stop();
                m_busy->Hide();
                ShowStatus(m_status, Text(1237, "Signed in."), false, width);
                if (out.step == SignInFlow::Step::SignedIn) {
                    StateSettings::SetPartnerName(wxString());
                    StateSettings::SetAdminName(wxString());
                    StateSettings::SetAdminEmail(wxString());
                } else {
                    m_wizard->MutableConditions().machineList = true;
                }
                m_wizard->SetBusy(false);
                m_wizard->ShowPage(NextPage(Id(), m_wizard->Conditions()));
                return;
        }
    }

    void Editable(bool editable) {
        m_user->Enable(editable);
        m_password->Enable(editable);
        m_wizard->SetBusy(!editable);
    }

    wxTextCtrl* m_user;
    wxTextCtrl* m_password;
    wxActivityIndicator* m_busy;
    wxStaticText* m_status;
};

// ---- replacing an earlier machine ----

class ReplacePage : public WizardPagePanel {
public:
    explicit ReplacePage(ConfigWizard* wizard)
        : WizardPagePanel(wizard, WizardPage::Replace, Text(1250, "Replace a computer")) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(Heading(this, "Your account already backs up other computers."), 0, wxBOTTOM, 6);
        sizer->Add(new wxStaticLine(this), 0, wxEXPAND | wxBOTTOM, 10);
        m_new =
            new wxRadioButton(this, wxID_ANY, "Add this computer to the account", wxDefaultPosition,
                              wxDefaultSize, wxRB_GROUP, wxDefaultValidator, "addnew");
        m_replace = new wxRadioButton(this, wxID_ANY, "This computer replaces:", wxDefaultPosition,
                                      wxDefaultSize, 0, wxDefaultValidator, "replace");
        sizer->Add(m_new, 0, wxBOTTOM, 6);
        sizer->Add(m_replace);
        m_list = new wxListBox(this, wxID_ANY, wxDefaultPosition, wxSize(-1, 110), 0, nullptr,
                               wxLB_SINGLE, wxDefaultValidator, "machines");
        sizer->Add(m_list, 0, wxEXPAND | wxLEFT | wxTOP, 20);
        m_status = Label(this, wxString(), "status");
        sizer->Add(m_status, 0, wxEXPAND | wxTOP, 10);
        SetSizer(sizer);
        m_list->Bind(wxEVT_LISTBOX, [this](wxCommandEvent&) { m_replace->SetValue(true); });
    }

    void Entered() override {
        m_list->Clear();
        m_ids.clear();
        for (const auto& machine : m_wizard->Flow().AccountMachines()) {
            m_list->Append(machine.alias);
            m_ids.push_back(machine.machineId);
        }
    }

    bool LeaveForward() override {
        if (m_wizard->Flow().SignedIn()) {
            return true;
        }
        wxString replaced;
        if (m_replace->GetValue()) {
            const int chosen = m_list->GetSelection();
            if (chosen == wxNOT_FOUND) {
                ShowStatus(m_status, "Choose the computer this one replaces.", true, 400);
                return false;
            }
            replaced = m_ids[static_cast<std::size_t>(chosen)];
        }
        const auto out = m_wizard->Flow().Replace(
            replaced, [this](const auto& m) { return m_wizard->SendToService(m); });
        if (out.step == SignInFlow::Step::Waiting) {
            m_replaced = replaced;
            m_wizard->SetBusy(true);
            ShowStatus(m_status, "Signing in to your account...", false, 400);
        } else if (out.step == SignInFlow::Step::Failed) {
            ShowStatus(m_status, SignInErrorText(out.code), true, 400);
        }
        return false;
    }

    void OnLoginResult(std::uint32_t code) override { Handle(m_wizard->Flow().OnLogin(code)); }
    void OnServiceConnection(bool connected) override {
        Handle(m_wizard->Flow().OnConnection(connected));
    }

private:
    void Handle(const SignInFlow::Outcome& out) {
        if (out.step == SignInFlow::Step::Failed) {
            m_wizard->SetBusy(false);
            ShowStatus(m_status, SignInErrorText(out.code), true, 400);
        } else if (out.step == SignInFlow::Step::SignedIn) {
            m_wizard->SetBusy(false);
            m_wizard->MutableConditions().replaced = !m_replaced.empty();
            ShowStatus(m_status, "Signed in.", false, 400);
            m_wizard->ShowPage(NextPage(Id(), m_wizard->Conditions()));
        }
    }

    wxRadioButton* m_new;
    wxRadioButton* m_replace;
    wxListBox* m_list;
    wxStaticText* m_status;
    std::vector<wxString> m_ids;
    wxString m_replaced;
};

// ---- the key choice ----

class EncryptionPage : public WizardPagePanel {
public:
    explicit EncryptionPage(ConfigWizard* wizard)
        : WizardPagePanel(wizard, WizardPage::Encryption, Text(1220, "Encryption key")) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(Heading(this, "Choose the key that protects your backed-up files."), 0, wxBOTTOM,
                   6);
        sizer->Add(new wxStaticLine(this), 0, wxEXPAND | wxBOTTOM, 8);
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
            auto* radio =
                new wxRadioButton(this, wxID_ANY, s.label, wxDefaultPosition, wxDefaultSize,
                                  first ? wxRB_GROUP : 0, wxDefaultValidator, s.name);
            first = false;
            m_radios[s.source] = radio;
            sizer->Add(radio, 0, wxTOP, 4);
            radio->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { Refresh(); });
            if (s.source == kKeySourceCustomFromTextbox) {
                auto* grid = new wxFlexGridSizer(2, 4, 6);
                grid->AddGrowableCol(1);
                grid->Add(Label(this, "Key:"), 0, wxALIGN_CENTER_VERTICAL);
                m_text =
                    new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                   wxTE_PASSWORD, wxDefaultValidator, "keytext");
                grid->Add(m_text, 1, wxEXPAND);
                grid->Add(Label(this, "Again:"), 0, wxALIGN_CENTER_VERTICAL);
                m_confirm =
                    new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                   wxTE_PASSWORD, wxDefaultValidator, "keyconfirm");
                grid->Add(m_confirm, 1, wxEXPAND);
                sizer->Add(grid, 0, wxEXPAND | wxLEFT | wxTOP, 20);
                m_text->Bind(wxEVT_TEXT,
                             [this](wxCommandEvent&) { Choose(kKeySourceCustomFromTextbox); });
            } else if (s.source == kKeySourceCustomFromFile) {
                m_file = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition,
                                        wxDefaultSize, 0, wxDefaultValidator, "keyfile");
                sizer->Add(m_file, 0, wxEXPAND | wxLEFT | wxTOP, 20);
                m_file->Bind(wxEVT_TEXT,
                             [this](wxCommandEvent&) { Choose(kKeySourceCustomFromFile); });
            }
        }
        m_status = Label(this, wxString(), "status");
        sizer->Add(m_status, 0, wxEXPAND | wxTOP, 8);
        SetSizer(sizer);
    }

    void Entered() override {
        const unsigned mask = m_wizard->PolicyOutcome().mask;
        for (auto& [source, radio] : m_radios) {
            radio->Show((mask & source) != 0);
        }
        const unsigned current = m_wizard->Choice().Current().source;
        if (m_radios.count(current) != 0 && (mask & current) != 0) {
            m_radios[current]->SetValue(true);
        }
        ShowStatus(m_status, wxString(), false, 400);
        Refresh();
        Layout();
    }

    bool LeaveForward() override {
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
                ShowStatus(m_status, "Choose a key.", true, 400);
                return false;
            case kKeySourceDefault:
                type = kEncryptionDefault;
                break;
            case kKeySourceCustomFromTextbox:
                switch (KeyFromText(m_text->GetValue(), m_confirm->GetValue(), key)) {
                    case TypedKeyError::Empty:
                        ShowStatus(m_status, "Type a key: an empty key protects nothing.", true,
                                   400);
                        m_text->SetFocus();
                        return false;
                    case TypedKeyError::Mismatch:
                        ShowStatus(m_status, "The two keys differ: type the same key twice.", true,
                                   400);
                        m_confirm->SetFocus();
                        return false;
                    case TypedKeyError::None:
                        AddLegacyKeysFromText(m_wizard->LegacyKeys(), m_text->GetValue());
                        break;
                }
                break;
            case kKeySourceCustomFromFile: {
                std::string legacy;
                std::string cut;
                if (m_file->GetValue().empty() ||
                    !LoadUserKeyFile(m_file->GetValue().utf8_string(), &key, &legacy, &cut) ||
                    key.empty()) {
                    ShowStatus(m_status, "The key file cannot be read.", true, 400);
                    return false;
                }
                AddLegacyKeysFromFile(m_wizard->LegacyKeys(), m_file->GetValue().utf8_string());
                break;
            }
            case kKeySourceEscrowSelf: {
                const wxString machine = RootSettings::GetMachineId();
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
        const KeyPolicyOutcome& outcome = m_wizard->PolicyOutcome();
        m_wizard->Choice().Set(source, key, type, outcome.urlKey, outcome.randomKey);
        return m_wizard->ConfirmKey();
    }

    void SetEscrowed(const pipe::LoginResultPipeMessage::EscrowedKeys& keys) { m_escrowed = keys; }

private:
    void Choose(unsigned source) {
        if (m_radios.count(source) != 0 && m_radios[source]->IsShown()) {
            m_radios[source]->SetValue(true);
            Refresh();
        }
    }
    void Refresh() {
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

    std::map<unsigned, wxRadioButton*> m_radios;
    wxTextCtrl* m_text = nullptr;
    wxTextCtrl* m_confirm = nullptr;
    wxTextCtrl* m_file = nullptr;
    wxStaticText* m_status;
    pipe::LoginResultPipeMessage::EscrowedKeys m_escrowed;
};

// ---- summary ----

class SummaryPage : public WizardPagePanel {
public:
    explicit SummaryPage(ConfigWizard* wizard)
        : WizardPagePanel(wizard, WizardPage::Summary, Text(20330, "Summary")) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(Heading(this, "Your first backup"), 0, wxBOTTOM, 6);
        sizer->Add(new wxStaticLine(this), 0, wxEXPAND | wxBOTTOM, 10);
        m_quota = Label(this, wxString(), "quota");
        sizer->Add(m_quota, 0, wxBOTTOM, 10);
        sizer->Add(Label(this, "What is backed up:"));
        m_sets = Label(this, wxString(), "sets");
        sizer->Add(m_sets, 0, wxLEFT | wxTOP | wxBOTTOM, 8);
        sizer->Add(Label(this, "Encryption:"));
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        m_encryption = Label(this, wxString(), "encryption");
        row->Add(m_encryption, 1, wxALIGN_CENTER_VERTICAL);
        m_change = new wxButton(this, 129, "Change...", wxDefaultPosition, wxDefaultSize, 0,
                                wxDefaultValidator, "changeencryption");
        row->Add(m_change, 0, wxLEFT, 8);
        sizer->Add(row, 0, wxEXPAND | wxLEFT | wxTOP, 8);
        SetSizer(sizer);
        m_change->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
            // The key choice as a page of its own, after which the summary comes back.
            m_wizard->MutableConditions().showEncryption = true;
            m_wizard->ShowPage(WizardPage::Encryption);
        });
    }

    void Entered() override {
        const KeyPolicyOutcome& outcome = m_wizard->PolicyOutcome();
        m_quota->SetLabel(wxString::Format("Storage: %s of %s used", FormatBytes(m_used),
                                           FormatBytes(m_quotaBytes)));
        m_sets->SetLabel(m_wizard->Host().selection ? m_wizard->Host().selection() : wxString());
        m_encryption->SetLabel(KeySourceText(m_wizard->Choice().Current().source));
        m_encryption->Wrap(360);
        const unsigned mask = outcome.mask;
        const bool single = mask == 0 || (mask & (mask - 1)) == 0;
        m_change->Show(!single && outcome.existingKeyHash.empty() &&
                       m_wizard->Page(WizardPage::Encryption) != nullptr);
        Layout();
    }

    void SetQuota(std::uint64_t quota, std::uint64_t used) {
        m_quotaBytes = quota;
        m_used = used;
    }

private:
    wxStaticText* m_quota;
    wxStaticText* m_sets;
    wxStaticText* m_encryption;
    wxButton* m_change;
    std::uint64_t m_quotaBytes = 0;
    std::uint64_t m_used = 0;
};

// ---- final pages ----

class FinalPage : public WizardPagePanel {
public:
    explicit FinalPage(ConfigWizard* wizard)
        : WizardPagePanel(wizard, WizardPage::Final, Text(20340, "Ready")) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(Heading(this, "The set-up is complete."), 0, wxBOTTOM, 6);
        sizer->Add(new wxStaticLine(this), 0, wxEXPAND | wxBOTTOM, 10);
        auto* text = Label(this,
                           "Press Finish to save the settings and start the first backup. It runs "
                           "in the background: you may go on working.\n\nTo look over the "
                           "settings first, press \"Configure first\".");
        text->Wrap(420);
        sizer->Add(text);
        m_status = Label(this, wxString(), "status");
        sizer->Add(m_status, 0, wxEXPAND | wxTOP, 12);
        SetSizer(sizer);
    }
    void ShowError(const wxString& error) { ShowStatus(m_status, error, true, 420); }

private:
    wxStaticText* m_status;
};

class RestorePage : public WizardPagePanel {
public:
    explicit RestorePage(ConfigWizard* wizard)
        : WizardPagePanel(wizard, WizardPage::Restore, Text(20345, "Restore your files")) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(Heading(this, "This computer took the place of an earlier one."), 0, wxBOTTOM,
                   6);
        sizer->Add(new wxStaticLine(this), 0, wxEXPAND | wxBOTTOM, 10);
        web = new wxCheckBox(this, wxID_ANY, "Restore the earlier computer's files from the web",
                             wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "webrestore");
        open =
            new wxCheckBox(this, wxID_ANY, "Open the program to choose what to back up",
                           wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "openprogram");
        open->SetValue(true);
        sizer->Add(web, 0, wxBOTTOM, 8);
        sizer->Add(open);
        m_status = Label(this, wxString(), "status");
        sizer->Add(m_status, 0, wxEXPAND | wxTOP, 12);
        SetSizer(sizer);
    }
    void ShowError(const wxString& error) { ShowStatus(m_status, error, true, 420); }
    wxCheckBox* web;
    wxCheckBox* open;

private:
    wxStaticText* m_status;
};

}  // namespace

void HeaderBandGradient(const std::vector<wxColour>& brand, std::vector<int>& stops,
                        std::vector<wxColour>& colours) {
    colours = brand;
    if (colours.empty()) {
        colours = {*wxWHITE, wxColour(211, 211, 211)};
    } else if (colours.size() == 1) {
        colours.push_back(colours.front());
    } else if (colours.size() % 2 != 0) {
        colours.pop_back();
    }
    const int segments = static_cast<int>(colours.size() / 2);
    stops.clear();
    for (int i = 0; i < segments; ++i) {
        stops.push_back(i * (100 / segments));
    }
    stops.push_back(100);
}

WizardPagePanel::WizardPagePanel(ConfigWizard* wizard, WizardPage id, const wxString& title)
    : wxPanel(wizard->FindWindow("pagearea"), wxID_ANY),
      m_wizard(wizard),
      m_id(id),
      m_title(title) {
    Hide();
}

ConfigWizard::ConfigWizard(WizardHost host, const wxString& user, const wxString& password,
                           int activationType)
    : wxDialog(nullptr, wxID_ANY, wxString::Format("%s Setup", Product()), wxDefaultPosition,
               wxDefaultSize, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxFULL_REPAINT_ON_RESIZE),
      m_host(std::move(host)),
      m_activationType(activationType) {
    SetName("wizard");
    auto* top = new wxBoxSizer(wxVERTICAL);

    m_header = new GradientPanel(this, "header");
    std::vector<wxColour> brand;
    for (std::uint32_t id = 4050; id < 4070; ++id) {
        const auto colour = Branding::GetColour(id);
        if (!colour) {
            break;
        }
        brand.emplace_back(colour->red, colour->green, colour->blue);
    }
    std::vector<int> stops;
    std::vector<wxColour> colours;
    HeaderBandGradient(brand, stops, colours);
    m_header->SetGradient(stops, colours);
    m_header->SetMinSize(wxSize(-1, 60));
    auto* headerSizer = new wxBoxSizer(wxVERTICAL);
    m_title =
        new wxStaticText(m_header, 5141, wxString(), wxDefaultPosition, wxDefaultSize, 0, "title");
    m_title->SetFont(wxFont(wxFontInfo(15).Bold()));
    if (const auto colour = Branding::GetColour(4080)) {
        m_title->SetForegroundColour(wxColour(colour->red, colour->green, colour->blue));
    }
    m_subtitle = new wxStaticText(m_header, 5142, wxString(), wxDefaultPosition, wxDefaultSize, 0,
                                  "subtitle");
    headerSizer->AddStretchSpacer();
    headerSizer->Add(m_title, 0, wxLEFT, 25);
    headerSizer->Add(m_subtitle, 0, wxLEFT, 40);
    headerSizer->AddStretchSpacer();
    m_header->SetSizer(headerSizer);
    top->Add(m_header, 0, wxEXPAND);
    top->Add(new wxStaticLine(this), 0, wxEXPAND);

    m_pageArea =
        new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "pagearea");
    m_pageArea->SetSizer(new wxBoxSizer(wxVERTICAL));
    top->Add(m_pageArea, 1, wxEXPAND | wxALL, 20);
    top->Add(new wxStaticLine(this), 0, wxEXPAND);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddSpacer(14);
    m_configureFirst = new wxButton(this, 180, Text(20286, "Configure first"));
    m_configureFirst->Hide();
    buttons->Add(m_configureFirst, 0, wxTOP | wxBOTTOM, 8);
    buttons->AddStretchSpacer();
    m_back = new wxButton(this, wxID_BACKWARD, "< Back");
    m_next = new wxButton(this, wxID_FORWARD, "Next >");
    m_cancel = new wxButton(this, wxID_CANCEL, "Cancel");
    buttons->Add(m_back, 0, wxTOP | wxBOTTOM, 8);
    buttons->Add(m_next, 0, wxTOP | wxBOTTOM | wxRIGHT, 8);
    buttons->Add(m_cancel, 0, wxTOP | wxBOTTOM | wxRIGHT, 8);
    top->Add(buttons, 0, wxEXPAND);
    SetSizer(top);

    m_back->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Back(); });
    m_next->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Next(); });
    m_cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { CancelSetup(); });
    m_configureFirst->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ConfigureFirst(); });
    Bind(wxEVT_CLOSE_WINDOW, &ConfigWizard::OnClose, this);
    SetEscapeId(wxID_NONE);

    m_conditions.activationType = activationType;
    BuildPages(user, password);
    const wxSize size(620, 460);
    SetMinSize(size);
    SetMaxSize(size);
    SetSize(size);
    CentreOnScreen();
}

ConfigWizard::~ConfigWizard() = default;

void ConfigWizard::BuildPages(const wxString& user, const wxString& password) {
    const auto add = [this](WizardPagePanel* page) {
        m_pages[page->Id()] = page;
        m_conditions.built.insert(page->Id());
        m_pageArea->GetSizer()->Add(page, 1, wxEXPAND);
    };
    add(new SignInPage(this, user, password));
    add(new ReplacePage(this));
    add(new RestorePage(this));
    add(new EncryptionPage(this));
    add(new SummaryPage(this));
    add(new FinalPage(this));
}

WizardPagePanel* ConfigWizard::Page(WizardPage page) const {
    const auto found = m_pages.find(page);
    return found == m_pages.end() ? nullptr : found->second;
}

bool ConfigWizard::Begin() {
    const WizardPage first = OpeningPage(m_conditions, false);
    if (first == WizardPage::None) {
        return false;
    }
    Show();
    ShowPage(first);
    return true;
}

void ConfigWizard::ShowPage(WizardPage id) {
    WizardPagePanel* page = Page(id);
    if (page == nullptr) {
        return;
    }
    for (auto& [other, panel] : m_pages) {
        if (other != id) {
            panel->Hide();
        }
    }
    m_current = id;
    m_title->SetLabel(page->Title());
    m_subtitle->Hide();
    m_header->Layout();
    page->Show();
    page->Entered();
    m_pageArea->Layout();
    UpdateButtons();
}

void ConfigWizard::UpdateButtons() {
    m_back->Enable(!m_busy && PrevPage(m_current, m_conditions) != WizardPage::None);
    m_next->Enable(!m_busy);
    const bool last = NextPage(m_current, m_conditions) == WizardPage::None &&
                      m_current != WizardPage::SignIn && m_current != WizardPage::Replace;
    m_next->SetLabel(last ? "Finish" : "Next >");
    m_configureFirst->Show(m_current == WizardPage::Final);
    Layout();
}

void ConfigWizard::SetBusy(bool busy) {
    m_busy = busy;
    UpdateButtons();
}

bool ConfigWizard::SendToService(const pipe::PipeMessageBase& message) {
    return m_host.send && m_host.send(message);
}

void ConfigWizard::Next() {
    WizardPagePanel* page = Page(m_current);
    if (page == nullptr || m_busy || m_ended || !page->LeaveForward()) {
        return;
    }
    const WizardPage next = NextPage(m_current, m_conditions);
    if (next != WizardPage::None) {
        ShowPage(next);
        return;
    }
    if (m_current == WizardPage::Restore) {
        auto* restore = static_cast<RestorePage*>(page);
        Finish(restore->open->GetValue()  ? WizardEnd::OpenMainWindow
               : restore->web->GetValue() ? WizardEnd::WebRestore
                                          : WizardEnd::StartBackup);
        return;
    }
    Finish(WizardEnd::StartBackup);
}

void ConfigWizard::Back() {
    const WizardPage prev = PrevPage(m_current, m_conditions);
    if (!m_busy && prev != WizardPage::None) {
        ShowPage(prev);
    }
}

void ConfigWizard::ConfigureFirst() {
    if (m_current == WizardPage::Final && !m_busy) {
        Finish(WizardEnd::OpenMainWindow);
    }
}

void ConfigWizard::Finish(WizardEnd end) {
    wxString error;
    if (!Apply(error)) {
        if (auto* final = dynamic_cast<FinalPage*>(Page(m_current))) {
            final->ShowError(error);
        } else if (auto* restore = dynamic_cast<RestorePage*>(Page(m_current))) {
            restore->ShowError(error);
        }
        return;
    }
    m_ended = true;
    Hide();
    if (m_host.finished) {
        m_host.finished(end);
    }
}

bool ConfigWizard::Apply(wxString& error) {
    const EncryptionChoice& choice = m_choice.Current();
    if (choice.type == kEncryptionNotChosen) {
        error = "No encryption key was chosen: go back and choose one.";
        return false;
    }
    const pipe::EncryptionPipeMessage encryption(
        choice.type, choice.key, (m_policy.escrow & choice.source) != 0,
        (choice.source & (kKeySourceCustomFromTextbox | kKeySourceCustomFromFile)) != 0
            ? m_legacyKeys
            : std::vector<std::string>(),
        KeyHashBytes(m_outcome.existingKeyHash), m_loginEncryption);
    switch (ApplySetup([&] { return SendToService(encryption); },
                       [&] { return m_host.saveStore && m_host.saveStore(error); },
                       [&] { return MarkConfigured(); })) {
        case ApplyFailure::None:
            return true;
        case ApplyFailure::Encryption:
            error =
                "The backup service cannot be reached, so the encryption key was not set. "
                "Make sure the service runs, then press Finish again.";
            return false;
        case ApplyFailure::Store:
            error = "The backup settings could not be saved: " + error;
            return false;
        case ApplyFailure::Settings:
            error = "This computer could not be recorded as set up. Press Finish again.";
            return false;
    }
    return false;
}

bool ConfigWizard::MarkConfigured() {
    StateSettings::SetFsScan(true);
    StateSettings::SetSetScan(true);
    return StateSettings::SetConfigured(true) &&
           StateSettings::Section()->SetInt("activationtype", m_activationType);
}

void ConfigWizard::CancelSetup() {
    if (m_ended) {
        return;
    }
    if (Ask(this, wxString::Format("%s Setup", Product()),
            "The computer is not set up yet, so nothing will be backed up. Leave the set-up?",
            AlertBox::Icon::Warning) != wxID_YES) {
        return;
    }
    m_flow.Cancel();
    m_ended = true;
    Hide();
    if (m_host.finished) {
        m_host.finished(WizardEnd::Cancelled);
    }
}

void ConfigWizard::OnClose(wxCloseEvent& event) {
    if (event.CanVeto() && !m_ended) {
        event.Veto();
        CancelSetup();
        return;
    }
    event.Skip();
}

void ConfigWizard::OnLoginResult(const pipe::LoginResultPipeMessage& login) {
    if (m_ended || login.result == kSignInPending || login.result == kSignInPendingToo) {
        return;
    }
    if (m_current != WizardPage::SignIn && m_current != WizardPage::Replace) {
        return;  // nobody here asked
    }
    m_loginEncryption = login.prevEncryptionType;
    {
        ConfigDatabase config;
        wxString texts[4];
        const char* names[4] = {"userinfo.allowed_encryption_key_sources",
                                "userinfo.prompt_save_encryption_key_sources",
                                "userinfo.escrow_encryption_key_sources",
                                "userinfo.forbid_key_sources_if_others_present"};
        for (int i = 0; i < 4; ++i) {
            bool forced = false;
            config.GetStringParam(names[i], texts[i], forced);
        }
        m_policy = ParseKeyPolicy(texts[0], texts[1], texts[2], texts[3]);
    }
    m_outcome = ApplyKeyPolicy(
        m_policy, login, RootSettings::GetMachineId(), [](std::string& key) -> std::uint32_t {
            wxMemoryBuffer bytes;
            const BrellocErrorCode made = GenerateRandomBytes(0, 32, bytes);
            if (made != EC_SUCCESS) {
                return kNoRandomKey;
            }
            key.assign(static_cast<const char*>(bytes.GetData()), bytes.GetDataLen());
            return 0;
        });
    if (m_outcome.result == 0) {
        m_choice.Reset(m_outcome.choice);
        m_conditions.showEncryption = m_outcome.showEncryptionPage;
        m_conditions.existingKey = false;  // no existing-key page here: the key page asks
        if (!m_outcome.existingKeyHash.empty()) {
            m_conditions.showEncryption = true;
        }
        static_cast<EncryptionPage*>(Page(WizardPage::Encryption))->SetEscrowed(login.escrowedKeys);
        static_cast<SummaryPage*>(Page(WizardPage::Summary))
            ->SetQuota(login.quota, login.quotaUsed);
    }
    if (WizardPagePanel* page = Page(m_current)) {
        page->OnLoginResult(m_outcome.result);
    }
}

void ConfigWizard::OnMachines(const pipe::GetMachinesResultPipeMessage& answer) {
    if (!m_ended && m_current == WizardPage::SignIn) {
        Page(m_current)->OnMachines(answer);
    }
}

void ConfigWizard::OnServiceConnection(bool connected) {
    if (m_ended) {
        return;
    }
    if (WizardPagePanel* page = Page(m_current)) {
        page->OnServiceConnection(connected);
    }
}

bool ConfigWizard::ConfirmKey() {
    if (m_choice.NeedsConfirmation()) {
        if (Ask(this, Text(1221, "Personal key"),
                "Keep your personal key safe. Without it nobody, not even the backup service, "
                "can restore your files.\n\nUse this key?",
                AlertBox::Icon::Warning, AlertBox::Buttons::OkCancel) != wxID_OK) {
            return false;
        }
    }
    m_choice.Confirmed();
    while (m_choice.NeedsKeyFileOffer(m_policy.promptSave)) {
        if (Ask(this, Text(1213, "Save your key"),
                "Save the key to a file, so that you can restore your files on another "
                "computer?") != wxID_YES) {
            break;  // asked again at the next confirmation
        }
        wxString path;
        if (KeyFileChooser()) {
            path = KeyFileChooser()();
        } else {
            wxFileDialog chooser(this, "Select a file", wxStandardPaths::Get().GetDocumentsDir(),
                                 wxString::Format("%s key.key", Product()), "*.*",
                                 wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
            if (chooser.ShowModal() == wxID_OK) {
                path = chooser.GetPath();
            }
        }
        if (path.empty()) {
            break;
        }
        const platform::DWORD written =
            platform::replacePrivateFile(path.utf8_string(), KeyFileBytes(m_choice.Current().key));
        if (written == 0) {
            m_choice.KeyFileOffered();
            break;
        }
        Ask(this, Text(1213, "Save your key"),
            wxString::Format("The key could not be saved to %s (error %u).", path,
                             static_cast<unsigned>(written)),
            AlertBox::Icon::Error, AlertBox::Buttons::Ok);
    }
    return true;
}

void ConfigWizard::SetKeyFileChooserForTesting(std::function<wxString()> chooser) {
    KeyFileChooser() = std::move(chooser);
}

}  // namespace brelloc::conf
