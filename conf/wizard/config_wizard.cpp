#include "conf/wizard/config_wizard.h"
#include "conf/wizard/seeding_page.h"

#include <wx/activityindicator.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/checklst.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/hyperlink.h>
#include <wx/listbox.h>
#include <wx/log.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/stdpaths.h>
#include <wx/textctrl.h>

#include "conf/controls/background_panel.h"
#include "conf/options/quota_dialogs.h"
#include "conf/options/scanning_files_dialog.h"
#include "conf/selection/selection_session.h"
#include "conf/wizard/alert_box.h"
#include "conf/wizard/partner_dialog.h"
#include "conf/wizard/quota_offer.h"
#include "conf/wizard/sign_on_dialogs.h"
#include "gui/account/login_token.h"
#include "gui/address/address.h"
#include "gui/format/display_format.h"
#include "platform/errors.h"
#include "platform/userfile.h"
#include "service/branding/branding.h"
#include "service/db/config_database.h"
#include "service/helpers/osinfo.h"
#include "service/helpers/privileges.h"
#include "service/helpers/shellnamespace.h"
#include "service/results/errorcodes.h"
#include "service/secrets/userkeys.h"
#include "service/selection/set_definition.h"
#include "service/settings/optionssettings.h"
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

wxStaticText* Label(wxWindow* parent, const wxString& text, const wxString& name = "label") {
    auto* label =
        new wxStaticText(parent, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, 0, name);
    return label;
}

// A page's top: its heading in bold (wrapped to `wrap` pixels when given), `beside` it on the
// right when given, over a rule.
wxStaticText* AddPageTop(wxWindow* page, wxSizer* sizer, const wxString& text, int wrap = 0,
                         wxWindow* beside = nullptr) {
    auto* heading = Label(page, text, "heading");
    heading->SetFont(heading->GetFont().Bold());
    if (wrap > 0) {
        heading->Wrap(wrap);
    }
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(heading, 1, wxALIGN_BOTTOM);
    if (beside != nullptr) {
        row->Add(beside, 0, wxALIGN_BOTTOM | wxLEFT, 8);
    }
    sizer->Add(row, 0, wxEXPAND | wxBOTTOM, 6);
    sizer->Add(new wxStaticLine(page), 0, wxEXPAND | wxBOTTOM, 10);
    return heading;
}

// A link to the help site's page of `topic`; null when the brand has no help site.
wxHyperlinkCtrl* HelpLink(ConfigWizard* wizard, wxWindow* page, int id, const wxString& label,
                          int topic) {
    if (WizardHelpAddress(topic).empty()) {
        return nullptr;
    }
    auto* link = new wxHyperlinkCtrl(page, id, label, wxString(), wxDefaultPosition, wxDefaultSize,
                                     wxHL_DEFAULT_STYLE, "help");
    link->SetFont(link->GetFont().Smaller());
    link->Bind(wxEVT_HYPERLINK, [wizard, topic](wxHyperlinkEvent&) { wizard->ShowHelp(topic); });
    return link;
}

// The status text under a page's fields: errors in red.
void ShowStatus(wxStaticText* status, const wxString& text, bool error, int width) {
    status->SetForegroundColour(error ? wxColour(170, 20, 20) : wxNullColour);
    status->SetLabel(text);
    status->Wrap(width);
    status->GetParent()->Layout();
}

// Sets queued (by the command line or an administrator) while the machine was not set up join
// the selection, as the service's own set-up does: at the sign-in, so that the sets page counts
// them, and again at the end for those queued since. On the worker.
void ImportQueuedSets() {
    if (!OptionsSettings::GetForceSets()) {
        ImportEnqueuedBackupSets();
    }
    ClearEnqueuedBackupSets();
}

// The name and password boxes ("user", "password") of a sign-in page, added to `sizer`.
void AddNameAndPassword(wxWindow* page, wxSizer* sizer, const wxString& user,
                        const wxString& password, wxTextCtrl*& userBox, wxTextCtrl*& passwordBox) {
    sizer->Add(Label(page, Text(1231, "E-mail address:")));
    userBox = new wxTextCtrl(page, wxID_ANY, user, wxDefaultPosition, wxDefaultSize, 0,
                             wxDefaultValidator, "user");
    sizer->Add(userBox, 0, wxEXPAND | wxTOP, 3);
    sizer->AddSpacer(14);
    sizer->Add(Label(page, Text(1232, "Password:")));
    passwordBox = new wxTextCtrl(page, wxID_ANY, password, wxDefaultPosition, wxDefaultSize,
                                 wxTE_PASSWORD, wxDefaultValidator, "password");
    sizer->Add(passwordBox, 0, wxEXPAND | wxTOP, 3);
}

// ---- sign-in ----

class SignInPage : public WizardPagePanel {
public:
    explicit SignInPage(ConfigWizard* wizard, const wxString& user, const wxString& password)
        : WizardPagePanel(wizard, WizardPage::SignIn, Text(1227, "Sign in")) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        AddPageTop(this, sizer, Text(1229, "Sign in with your backup account."));
        AddNameAndPassword(this, sizer, user, password, m_user, m_password);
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
        if (m_user->IsEmpty() && !m_prefilled) {
            m_prefilled = true;
            // The name of an earlier sign-in, unless the user typed one meanwhile.
            m_wizard->OffThread([this] {
                const wxString stored = StateSettings::GetUsername();
                return std::function<void()>([this, stored] {
                    if (m_user->IsEmpty() && !m_wizard->Flow().Waiting()) {
                        m_user->ChangeValue(stored);
                    }
                });
            });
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
                if (out.step == SignInFlow::Step::ToReplace) {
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
    bool m_prefilled = false;
};

// ---- replacing an earlier machine ----

class ReplacePage : public WizardPagePanel {
public:
    explicit ReplacePage(ConfigWizard* wizard)
        : WizardPagePanel(wizard, WizardPage::Replace, Text(1250, "Replace a computer")) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        AddPageTop(this, sizer, "Your account already backs up other computers.");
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

// ---- keyless sign-in: the account's devices instead of a key of the user's own ----

// What the keyless pages share: the busy indicator and status line under their controls, and
// how a step of the sign-in shows.
class KeylessPage : public WizardPagePanel {
public:
    KeylessPage(ConfigWizard* wizard, WizardPage id, const wxString& title)
        : WizardPagePanel(wizard, id, title) {}

    void OnLoginResult(std::uint32_t code) override { Show(m_wizard->Keyless().OnLogin(code)); }
    void OnServiceConnection(bool connected) override {
        Show(m_wizard->Keyless().OnConnection(connected));
    }

    void Show(const KeylessFlow::Outcome& out) {
        switch (out.step) {
            case KeylessFlow::Step::Ignored:
            case KeylessFlow::Step::ChoosePartner:
                return;
            case KeylessFlow::Step::Waiting:
                Editable(false);
                m_busy->Show();
                m_busy->Start();
                ShowStatus(m_status, WaitingText(), false, 480);
                return;
            case KeylessFlow::Step::Failed:
                Editable(true);
                m_busy->Stop();
                m_busy->Hide();
                // Code 0: the user called it off; nothing to tell.
                ShowStatus(m_status, out.code == 0 ? wxString() : SignInErrorText(out.code), true,
                           480);
                return;
            case KeylessFlow::Step::SignedIn:
            case KeylessFlow::Step::ChooseDevice:
            case KeylessFlow::Step::ChooseKind: {
                m_busy->Stop();
                m_busy->Hide();
                ShowStatus(m_status, Text(1237, "Signed in."), false, 480);
                Editable(true);
                const KeylessFlow& flow = m_wizard->Keyless();
                PageConditions& c = m_wizard->MutableConditions();
                // Kept once signed in: Back retraces the pages that led here.
                c.machineList = flow.HasMachineList();
                c.chooseKind = flow.DeviceKind() == kDeviceKindChoose;
                c.replaced = flow.Replaced() != nullptr;
                Moved(out.step);
                m_wizard->ShowPage(NextPage(Id(), m_wizard->Conditions()));
                return;
            }
        }
    }

protected:
    void AddStatusRow(wxSizer* sizer) {
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        m_busy = new wxActivityIndicator(this, wxID_ANY);
        m_busy->Hide();
        row->Add(m_busy, 0, wxALIGN_TOP | wxRIGHT, 6);
        m_status = Label(this, wxString(), "status");
        row->Add(m_status, 1, wxALIGN_TOP);
        sizer->Add(row, 0, wxEXPAND | wxTOP, 12);
    }
    virtual void Editable(bool editable) { m_wizard->SetBusy(!editable); }
    virtual wxString WaitingText() const { return Text(20386, "Setting up this computer..."); }
    // The page is left forwards for `step`'s page.
    virtual void Moved(KeylessFlow::Step) {}
    KeylessFlow::Send Sender() {
        return [this](const pipe::PipeMessageBase& m) { return m_wizard->SendToService(m); };
    }

    wxActivityIndicator* m_busy = nullptr;
    wxStaticText* m_status = nullptr;
};

class KeylessSignInPage : public KeylessPage {
public:
    KeylessSignInPage(ConfigWizard* wizard, const wxString& user, const wxString& password)
        : KeylessPage(wizard, WizardPage::KeylessSignIn, Text(1227, "Sign in")) {
        auto* columns = new wxBoxSizer(wxHORIZONTAL);
        auto* intro =
            Label(this,
                  Text(20381, wxString::Format("Sign in with your account to set up %s on "
                                               "this computer.",
                                               Product())),
                  "intro");
        intro->Wrap(190);
        columns->Add(intro, 0, wxRIGHT, 20);
        auto* line =
            new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_VERTICAL);
        columns->Add(line, 0, wxEXPAND | wxRIGHT, 20);
        auto* right = new wxBoxSizer(wxVERTICAL);
        AddNameAndPassword(this, right, user, password, m_user, m_password);
        AddStatusRow(right);
        columns->Add(right, 1, wxEXPAND);
        SetSizer(columns);
    }

    bool LeaveForward() override {
        wxString user = m_user->GetValue();
        user.Trim(true).Trim(false);
        m_user->ChangeValue(user);
        Show(m_wizard->Keyless().Start(user, m_password->GetValue(), Sender()));
        return false;
    }

    void Entered() override {
        if (!m_wizard->Keyless().SignedIn()) {
            m_user->SetFocus();
        }
    }

private:
    void Editable(bool editable) override {
        m_user->Enable(editable);
        m_password->Enable(editable);
        KeylessPage::Editable(editable);
        if (editable && !m_wizard->Keyless().SignedIn()) {
            m_user->SetFocus();
            m_user->SelectAll();
        }
    }
    wxString WaitingText() const override { return Text(20384, "Signing in to your account..."); }
    void Moved(KeylessFlow::Step) override {
        // Handed to the service: the box need not hold it any longer.
        m_password->ChangeValue(wxString());
    }

    wxTextCtrl* m_user;
    wxTextCtrl* m_password;
};

class KeylessReplacePage : public KeylessPage {
public:
    explicit KeylessReplacePage(ConfigWizard* wizard)
        : KeylessPage(wizard, WizardPage::KeylessReplace, Text(1250, "Replace a computer")) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        AddPageTop(this, sizer, "Your account already backs up other computers.");
        m_new = new wxRadioButton(this, wxID_ANY, "Set this computer up as a new one",
                                  wxDefaultPosition, wxDefaultSize, wxRB_GROUP, wxDefaultValidator,
                                  "addnew");
        m_replace = new wxRadioButton(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                      0, wxDefaultValidator, "replace");
        sizer->Add(m_new, 0, wxBOTTOM, 6);
        sizer->Add(m_replace);
        m_list = new wxListBox(this, wxID_ANY, wxDefaultPosition, wxSize(-1, 110), 0, nullptr,
                               wxLB_SINGLE, wxDefaultValidator, "machines");
        sizer->Add(m_list, 0, wxEXPAND | wxLEFT | wxTOP, 20);
        AddStatusRow(sizer);
        SetSizer(sizer);
        m_list->Bind(wxEVT_LISTBOX, [this](wxCommandEvent&) { m_replace->SetValue(true); });
        m_replace->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { m_list->Enable(); });
        m_new->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { m_list->Disable(); });
    }

    void Entered() override {
        if (m_wizard->Keyless().SignedIn()) {
            return;
        }
        const auto& devices = m_wizard->Keyless().BackupDevices();
        m_list->Clear();
        for (const auto& device : devices) {
            m_list->Append(device.alias);
        }
        // One device is named in the choice itself.
        m_replace->SetLabel(devices.size() == 1
                                ? wxString::Format("This computer replaces %s", devices[0].alias)
                                : wxString("This computer replaces:"));
        m_list->Show(devices.size() != 1);
        if (!devices.empty()) {
            m_list->SetSelection(0);
        }
        m_new->SetValue(true);
        m_list->Disable();
        ShowStatus(m_status, wxString(), false, 480);
        Layout();
    }

    bool LeaveForward() override {
        KeylessFlow& flow = m_wizard->Keyless();
        if (flow.SignedIn()) {
            return true;
        }
        if (m_new->GetValue()) {
            Show(flow.AddNew(Sender()));
            return false;
        }
        const int chosen = m_list->GetSelection();
        if (chosen == wxNOT_FOUND) {
            ShowStatus(m_status, Text(20389, "Choose the computer this one replaces."), true, 480);
            return false;
        }
        const auto& device = flow.BackupDevices()[static_cast<std::size_t>(chosen)];
        if (Ask(this, wxString::Format("Replace %s", device.alias),
                wxString::Format("This computer takes the place of %s, which then no longer "
                                 "backs up. Go on?",
                                 device.alias),
                AlertBox::Icon::Information) != wxID_YES) {
            return false;
        }
        Show(flow.Replace(static_cast<std::size_t>(chosen), Sender()));
        return false;
    }

private:
    void Editable(bool editable) override {
        m_new->Enable(editable);
        m_replace->Enable(editable);
        m_list->Enable(editable && m_replace->GetValue());
        KeylessPage::Editable(editable);
    }

    wxRadioButton* m_new;
    wxRadioButton* m_replace;
    wxListBox* m_list;
};

class DeviceKindPage : public KeylessPage {
public:
    explicit DeviceKindPage(ConfigWizard* wizard)
        : KeylessPage(wizard, WizardPage::DeviceKind, Text(22019, "Desktop or server")) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        AddPageTop(this, sizer, wxString::Format("How is %s to treat this computer?", Product()));
        const auto choice = [&](const char* name, const wxString& label, const wxString& text,
                                long style) {
            auto* radio = new wxRadioButton(this, wxID_ANY, label, wxDefaultPosition, wxDefaultSize,
                                            style, wxDefaultValidator, name);
            sizer->Add(radio, 0, wxTOP, 6);
            auto* explain = Label(this, text);
            explain->Wrap(520);
            auto* indented = new wxBoxSizer(wxHORIZONTAL);
            indented->AddSpacer(22);
            indented->Add(explain);
            sizer->Add(indented, 0, wxTOP | wxBOTTOM, 3);
            return radio;
        };
        m_desktop = choice("desktop", "Desktop",
                           wxString::Format("A computer a person works at: %s backs up the "
                                            "user's documents, pictures and settings.",
                                            Product()),
                           wxRB_GROUP);
        m_server = choice("server", "Server",
                          wxString::Format("A computer that serves others: %s backs up its "
                                           "data folders and runs without anyone signed in.",
                                           Product()),
                          0);
        m_desktop->SetValue(true);
        sizer->Add(new wxStaticLine(this), 0, wxEXPAND | wxTOP, 12);
        AddStatusRow(sizer);
        SetSizer(sizer);
    }

    bool LeaveForward() override {
        KeylessFlow& flow = m_wizard->Keyless();
        if (flow.SignedIn()) {
            return true;
        }
        Show(flow.Register(Server(), Sender()));
        return false;
    }

    bool Server() const { return m_server->GetValue(); }

private:
    void Editable(bool editable) override {
        m_desktop->Enable(editable);
        m_server->Enable(editable);
        KeylessPage::Editable(editable);
    }

    wxRadioButton* m_desktop;
    wxRadioButton* m_server;
};

// ---- the account's existing key ----

// ---- sign-in with the organisation's network credentials ----

class NetworkCredPage : public WizardPagePanel {
public:
    explicit NetworkCredPage(ConfigWizard* wizard)
        : WizardPagePanel(wizard, WizardPage::NetworkCred, Text(21181, "Sign in")) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        AddPageTop(this, sizer,
                   Text(21182, wxString::Format("Sign in with your organisation's account to set "
                                                "up %s on this computer.",
                                                Product())),
                   480);
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        row->Add(Label(this, Text(21184, "Organisation:"), "subdomainlabel"), 0,
                 wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
        m_subdomain = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                     0, wxDefaultValidator, "subdomain");
        row->Add(m_subdomain, 1, wxALIGN_CENTER_VERTICAL);
        row->Add(Label(this, Text(21183, "sign-on name"), "subdomainsuffix"), 0,
                 wxALIGN_CENTER_VERTICAL | wxLEFT, 6);
        sizer->Add(row, 0, wxEXPAND);
        sizer->AddSpacer(14);
        auto* status = new wxBoxSizer(wxHORIZONTAL);
        m_busy = new wxActivityIndicator(this, wxID_ANY);
        m_busy->Hide();
        status->Add(m_busy, 0, wxALIGN_TOP | wxRIGHT, 6);
        m_status = Label(this, wxString(), "status");
        status->Add(m_status, 1, wxALIGN_TOP);
        m_cancel =
            new wxHyperlinkCtrl(this, wxID_ANY, Text(1326, "Cancel"), wxString(), wxDefaultPosition,
                                wxDefaultSize, wxHL_DEFAULT_STYLE, "cancelwait");
        m_cancel->Hide();
        status->Add(m_cancel, 0, wxALIGN_TOP | wxLEFT, 6);
        sizer->Add(status, 0, wxEXPAND);
        SetSizer(sizer);
        m_cancel->Bind(wxEVT_HYPERLINK, [this](wxHyperlinkEvent&) { OnCancel(); });
    }

    bool LeaveForward() override {
        NetworkCredFlow& flow = m_wizard->NetworkCred();
        if (flow.SignedIn()) {
            return true;
        }
        if (flow.Waiting()) {
            return false;
        }
        wxString subdomain = m_subdomain->GetValue();
        subdomain.Trim(true).Trim(false);
        m_subdomain->ChangeValue(subdomain);
        Handle(flow.Start(subdomain, CurrentSessionId(), Sender()));
        return false;
    }

    void Entered() override {
        if (m_wizard->NetworkCred().SignedIn()) {
            return;
        }
        m_subdomain->SetFocus();
        if (m_prefilled) {
            return;
        }
        m_prefilled = true;
        // The stored sign-on name starts the sign-in without a click, as the wizard opens.
        m_wizard->OffThread([this] {
            const wxString stored = StateSettings::GetSubdomain();
            return std::function<void()>([this, stored] {
                if (!m_subdomain->IsEmpty() || stored.empty() ||
                    m_wizard->Current() != WizardPage::NetworkCred ||
                    m_wizard->NetworkCred().Waiting() || m_wizard->NetworkCred().SignedIn()) {
                    return;
                }
                m_subdomain->ChangeValue(stored);
                LeaveForward();
            });
        });
    }

    void OnLoginResult(std::uint32_t code) override {
        Handle(m_wizard->NetworkCred().OnLogin(code, Sender()));
    }
    void OnServiceConnection(bool connected) override {
        Handle(m_wizard->NetworkCred().OnConnection(connected));
    }
    void OnWebSignInAddress(const wxString& address) {
        Handle(m_wizard->NetworkCred().OnWebSignInAddress(address));
    }
    void OnAuthCode() { Handle(m_wizard->NetworkCred().OnAuthCode(Sender())); }

private:
    NetworkCredFlow::Send Sender() {
        return [this](const pipe::PipeMessageBase& m) { return m_wizard->SendToService(m); };
    }

    void Handle(const NetworkCredFlow::Outcome& out) {
        switch (out.step) {
            case NetworkCredFlow::Step::Ignored:
                return;
            case NetworkCredFlow::Step::Waiting:
                Editable(false);
                m_busy->Show();
                m_busy->Start();
                m_cancel->Show();
                ShowStatus(m_status, Text(1248, "Signing in to your account..."), false, 400);
                Layout();
                return;
            case NetworkCredFlow::Step::OpenWebPage: {
                const bool opened = OpenSignOnPage(m_wizard->NetworkCred().Address());
                ShowStatus(m_status,
                           opened ? wxString("Sign in on your organisation's page in the "
                                             "browser; this page goes on once you have.")
                                  : wxString("The browser could not be opened."),
                           !opened, 400);
                Layout();
                return;
            }
            case NetworkCredFlow::Step::Failed:
                Editable(true);
                m_busy->Stop();
                m_busy->Hide();
                m_cancel->Hide();
                ShowStatus(m_status, SignInErrorText(out.code), true, 400);
                m_subdomain->SetFocus();
                m_subdomain->SelectAll();
                Layout();
                return;
            case NetworkCredFlow::Step::SignedIn:
                m_busy->Stop();
                m_busy->Hide();
                m_cancel->Hide();
                ShowStatus(m_status, Text(1237, "Signed in."), false, 400);
                m_wizard->SetBusy(false);
                m_wizard->ShowPage(NextPage(Id(), m_wizard->Conditions()));
                return;
        }
    }

    void OnCancel() {
        NetworkCredFlow& flow = m_wizard->NetworkCred();
        if (!flow.Waiting()) {
            return;
        }
        flow.Cancel();
        wxLogMessage("User canceled while waiting for Auth");
        Editable(true);
        m_busy->Stop();
        m_busy->Hide();
        m_cancel->Hide();
        ShowStatus(m_status, wxString(), false, 400);
        m_subdomain->SetFocus();
        m_subdomain->SelectAll();
        Layout();
    }

    void Editable(bool editable) {
        m_subdomain->Enable(editable);
        m_wizard->SetBusy(!editable);
    }

    wxTextCtrl* m_subdomain;
    wxActivityIndicator* m_busy;
    wxStaticText* m_status;
    wxHyperlinkCtrl* m_cancel;
    bool m_prefilled = false;
};

class ExistingKeyPage : public WizardPagePanel {
public:
    explicit ExistingKeyPage(ConfigWizard* wizard)
        : WizardPagePanel(wizard, WizardPage::ExistingKey, Text(1202, "Your personal key")) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        AddPageTop(this, sizer,
                   wxString::Format(
                       "Your account already encrypts its files with a personal key. Give %s the "
                       "same key, so that it can read and add to your backed-up files.",
                       Product()),
                   560);
        auto* grid = new wxFlexGridSizer(2, 7, 10);
        grid->AddGrowableCol(1);
        m_typed = new wxRadioButton(this, 100, Text(1207, "Type the key:"), wxDefaultPosition,
                                    wxDefaultSize, wxRB_GROUP, wxDefaultValidator, "typekey");
        m_text = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxSize(-1, 60),
                                wxTE_MULTILINE, wxDefaultValidator, "existingtext");
        grid->Add(m_typed, 0, wxALIGN_TOP);
        grid->Add(m_text, 1, wxEXPAND);
        m_fromFile =
            new wxRadioButton(this, 101, Text(1208, "Load it from a file:"), wxDefaultPosition,
                              wxDefaultSize, 0, wxDefaultValidator, "filekey");
        grid->Add(m_fromFile, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 2);
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        m_path = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0,
                                wxDefaultValidator, "existingfile");
        m_browse = new wxButton(this, 102, Text(1209, "Browse..."), wxDefaultPosition,
                                wxDefaultSize, 0, wxDefaultValidator, "browse");
        row->Add(m_path, 1, wxALIGN_CENTER_VERTICAL);
        row->Add(m_browse, 0, wxLEFT, 6);
        grid->Add(row, 1, wxEXPAND);
        sizer->Add(grid, 0, wxEXPAND);
        sizer->AddSpacer(20);
        m_newKey = new wxRadioButton(this, 103, Text(1205, "Choose a new key"), wxDefaultPosition,
                                     wxDefaultSize, 0, wxDefaultValidator, "newkey");
        sizer->Add(m_newKey, 0, wxEXPAND | wxBOTTOM, 7);
        m_warning = Label(this,
                          Text(1206,
                               "With a new key, the files backed up with the old one can "
                               "only be restored with the old key."),
                          "warning");
        m_warning->Wrap(540);
        sizer->Add(m_warning, 0, wxEXPAND | wxLEFT, 20);
        m_status = Label(this, wxString(), "status");
        sizer->Add(m_status, 0, wxEXPAND | wxTOP, 8);
        SetSizer(sizer);
        for (wxRadioButton* radio : {m_typed, m_fromFile, m_newKey}) {
            radio->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { Enabling(); });
        }
        m_browse->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Browse(); });
        m_typed->SetValue(true);
        Enabling();
    }

    void Entered() override {
        m_loading = false;
        Enabling();
    }

    bool LeaveForward() override {
        ConditionsNewKey(m_newKey->GetValue());
        if (m_newKey->GetValue()) {
            return true;
        }
        if (m_loading) {
            return false;
        }
        const wxString hash = m_wizard->PolicyOutcome().existingKeyHash;
        if (m_typed->GetValue()) {
            std::string key;
            const wxString text = m_text->GetValue();
            if (KeyFromText(text, text, key) != TypedKeyError::None) {
                Refuse(ExistingKeyError::EmptyText, m_text);
                return false;
            }
            const ExistingKeyError error = CheckExistingKey(key, hash);
            if (error != ExistingKeyError::None) {
                Refuse(error, m_text);
                return false;
            }
            AddLegacyKeysFromText(m_wizard->LegacyKeys(), text);
            Accept(kKeySourceCustomFromTextbox, std::move(key));
            return true;
        }
        const wxString path = m_path->GetValue();
        if (path.empty()) {
            Refuse(ExistingKeyError::EmptyPath, m_path);
            return false;
        }
        // The file is read on the worker; the page moves on itself once it is checked.
        m_loading = true;
        m_wizard->SetBusy(true);
        ShowStatus(m_status, "Reading the key file...", false, 540);
        m_wizard->OffThread([this, file = path.utf8_string(), hash] {
            std::string key;
            std::string legacy;
            std::string cut;
            std::vector<std::string> legacyKeys;
            ExistingKeyError error = ExistingKeyError::Unreadable;
            if (LoadUserKeyFile(file, &key, &legacy, &cut)) {
                error = CheckExistingKey(key, hash);
            }
            if (error == ExistingKeyError::None) {
                AddLegacyKeysFromFile(legacyKeys, file);
            }
            return std::function<void()>([this, error, key, legacyKeys] {
                m_loading = false;
                m_wizard->SetBusy(false);
                ShowStatus(m_status, wxString(), false, 540);
                if (m_wizard->Current() != Id() || !m_fromFile->GetValue()) {
                    return;  // the user went elsewhere meanwhile
                }
                if (error != ExistingKeyError::None) {
                    Refuse(error, m_path);
                    return;
                }
                m_wizard->LegacyKeys() = legacyKeys;
                Accept(kKeySourceCustomFromFile, key);
                m_wizard->ShowPage(NextPage(Id(), m_wizard->Conditions()));
            });
        });
        return false;
    }

private:
    void ConditionsNewKey(bool newKey) { m_wizard->MutableConditions().newKey = newKey; }

    void Enabling() {
        m_text->Enable(m_typed->GetValue());
        m_path->Enable(m_fromFile->GetValue());
        m_browse->Enable(m_fromFile->GetValue());
        // A warning only for the choice it warns of.
        m_warning->SetForegroundColour(m_newKey->GetValue() ? wxColour(170, 20, 20)
                                                            : wxColour(150, 150, 150));
        m_warning->Refresh();
        ConditionsNewKey(m_newKey->GetValue());
        m_wizard->UpdateButtons();
    }

    void Browse() {
        wxFileDialog chooser(this, Text(1220, "Choose the key file"), wxString(), wxString(), "*.*",
                             wxFD_OPEN | wxFD_FILE_MUST_EXIST);
        if (chooser.ShowModal() == wxID_OK) {
            m_path->ChangeValue(chooser.GetPath());
            m_path->SetInsertionPoint(0);
        }
    }

    void Refuse(ExistingKeyError error, wxWindow* focus) {
        Ask(this, Text(1202, "Your personal key"), ExistingKeyErrorText(error),
            AlertBox::Icon::Warning, AlertBox::Buttons::Ok);
        focus->SetFocus();
    }

    void Accept(unsigned source, std::string key) {
        const KeyPolicyOutcome& outcome = m_wizard->PolicyOutcome();
        m_wizard->Choice().Set(source, std::move(key), kEncryptionPersonal, outcome.urlKey,
                               outcome.randomKey);
        // The account's own key: nothing to confirm, and its file exists already.
        m_wizard->Choice().Confirmed();
        m_wizard->Choice().KeyFileOffered();
    }

    wxRadioButton* m_typed;
    wxTextCtrl* m_text;
    wxRadioButton* m_fromFile;
    wxTextCtrl* m_path;
    wxButton* m_browse;
    wxRadioButton* m_newKey;
    wxStaticText* m_warning;
    wxStaticText* m_status;
    bool m_loading = false;
};

// ---- the key choice ----

class EncryptionPage : public WizardPagePanel {
public:
    explicit EncryptionPage(ConfigWizard* wizard)
        : WizardPagePanel(wizard, WizardPage::Encryption, Text(1220, "Encryption key")) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        AddPageTop(this, sizer, "Choose the key that protects your backed-up files.", 0,
                   HelpLink(wizard, this, 103, Text(20362, "About keys"), kHelpEncryption));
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
            wxHyperlinkCtrl* help =
                s.source == kKeySourceCustomFromTextbox
                    ? HelpLink(wizard, this, 104, Text(21202, "About personal keys"),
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
                             [this](wxCommandEvent&) { Pick(kKeySourceCustomFromTextbox); });
            } else if (s.source == kKeySourceCustomFromFile) {
                m_file = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition,
                                        wxDefaultSize, 0, wxDefaultValidator, "keyfile");
                sizer->Add(m_file, 0, wxEXPAND | wxLEFT | wxTOP, 20);
                m_file->Bind(wxEVT_TEXT,
                             [this](wxCommandEvent&) { Pick(kKeySourceCustomFromFile); });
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
        if (m_customHelp != nullptr) {
            m_customHelp->Show((mask & kKeySourceCustomFromTextbox) != 0);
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
            case kKeySourceCustomFromFile:
                if (m_file->GetValue().empty()) {
                    ShowStatus(m_status, "The key file cannot be read.", true, 400);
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

    void SetEscrowed(const pipe::LoginResultPipeMessage::EscrowedKeys& keys) { m_escrowed = keys; }

private:
    // The choice made; true moves on now, false stays (the page moves on itself once the key
    // file is saved).
    bool Choose(unsigned source, std::string key, std::uint32_t type) {
        const KeyPolicyOutcome& outcome = m_wizard->PolicyOutcome();
        m_wizard->Choice().Set(source, std::move(key), type, outcome.urlKey, outcome.randomKey);
        return m_wizard->ConfirmKey([this] { MoveOn(); });
    }

    void MoveOn() {
        if (m_wizard->Current() == Id()) {
            m_wizard->ShowPage(NextPage(Id(), m_wizard->Conditions()));
        }
    }

    // The key file is read on the worker (it may sit on a slow or stalled disk); the page goes
    // on from its answer.
    void ReadKeyFile(const std::string& file) {
        m_wizard->SetBusy(true);
        ShowStatus(m_status, "Reading the key file...", false, 400);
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
                ShowStatus(m_status, wxString(), false, 400);
                if (m_wizard->Current() != Id()) {
                    return;  // the user went elsewhere meanwhile
                }
                if (!read) {
                    ShowStatus(m_status, "The key file cannot be read.", true, 400);
                    return;
                }
                m_wizard->LegacyKeys() = legacyKeys;
                if (Choose(kKeySourceCustomFromFile, key, kEncryptionPersonal)) {
                    MoveOn();
                }
            });
        });
    }

    void Pick(unsigned source) {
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
    wxHyperlinkCtrl* m_customHelp = nullptr;
    wxTextCtrl* m_text = nullptr;
    wxTextCtrl* m_confirm = nullptr;
    wxTextCtrl* m_file = nullptr;
    wxStaticText* m_status;
    pipe::LoginResultPipeMessage::EscrowedKeys m_escrowed;
};

// ---- the backup sets, when the selection does not fit the quota ----

class SetsPage : public WizardPagePanel {
public:
    explicit SetsPage(ConfigWizard* wizard)
        : WizardPagePanel(wizard, WizardPage::Sets, Text(1262, "Choose what to back up")) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        auto* quotaRow = new wxBoxSizer(wxHORIZONTAL);
        quotaRow->Add(Label(this, Text(20341, "Your storage:")), 0, wxRIGHT, 6);
        m_quota = Label(this, wxString(), "quota");
        m_quota->SetFont(m_quota->GetFont().Bold());
        quotaRow->Add(m_quota);
        sizer->Add(quotaRow, 0, wxBOTTOM, 4);
        auto* explain = Label(this, Text(20344,
                                         "The files chosen for backup need more storage "
                                         "than your account has. Choose the sets to back "
                                         "up now; you can add more later."));
        explain->Wrap(560);
        sizer->Add(explain, 0, wxBOTTOM, 2);
        m_upgrade = new wxHyperlinkCtrl(this, 102, "-", wxString(), wxDefaultPosition,
                                        wxDefaultSize, wxHL_DEFAULT_STYLE, "upgrade");
        m_upgrade->Hide();
        sizer->Add(m_upgrade, 0, wxBOTTOM, 4);
        sizer->AddSpacer(10);
        auto* totalRow = new wxBoxSizer(wxHORIZONTAL);
        auto* caption = Label(this, Text(20273, "Selected:"));
        caption->SetFont(caption->GetFont().Larger());
        totalRow->Add(caption, 0, wxALIGN_BOTTOM);
        m_count = Label(this, wxString(), "count");
        m_count->SetForegroundColour(wxColour(150, 150, 150));
        totalRow->Add(m_count, 0, wxALIGN_BOTTOM | wxLEFT, 3);
        totalRow->AddStretchSpacer();
        m_total = Label(this, wxString(), "total");
        totalRow->Add(m_total, 0, wxALIGN_BOTTOM);
        sizer->Add(totalRow, 0, wxEXPAND | wxBOTTOM, 4);
        sizer->Add(new wxStaticLine(this), 0, wxEXPAND | wxBOTTOM, 4);
        m_list = new wxCheckListBox(this, 104, wxDefaultPosition, wxSize(-1, 100), 0, nullptr,
                                    wxBORDER_NONE, wxDefaultValidator, "setlist");
        m_list->SetBackgroundColour(wxColour(240, 240, 241));
        sizer->Add(m_list, 1, wxEXPAND);
        sizer->AddSpacer(10);
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        m_encryption = Label(this, wxString(), "encryption");
        row->Add(m_encryption, 1, wxALIGN_CENTER_VERTICAL);
        m_change = new wxButton(this, 103, Text(20275, "Change..."), wxDefaultPosition,
                                wxDefaultSize, 0, wxDefaultValidator, "changeencryption");
        row->Add(m_change, 0, wxLEFT, 8);
        sizer->Add(row, 0, wxEXPAND);
        SetSizer(sizer);
        m_list->Bind(wxEVT_CHECKLISTBOX,
                     [this](wxCommandEvent& event) { Toggled(event.GetInt()); });
        m_change->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { m_wizard->ChangeEncryption(); });
        m_upgrade->Bind(wxEVT_HYPERLINK, [this](wxHyperlinkEvent&) { OpenOffer(); });
    }

    // The offer (the upgrade link, and the info band's button); nothing without one.
    void OpenOffer() {
        // Never the toolkit's own opener: only what QuotaUpgradeAddress let through; more
        // storage bought through its dialog, which signs in again and reports the new quota.
        if (m_offer.mode == QuotaUpgrade::Buy && !m_offer.address.empty()) {
            AccountStorage storage;
            if (RunMoreStorage(
                    m_wizard, [this](const auto& m) { return m_wizard->SendToService(m); },
                    &storage) == wxID_OK) {
                m_wizard->UpdateSetsPageChoice(storage);
            }
        } else if (m_offer.mode != QuotaUpgrade::None && !m_offer.address.empty()) {
            gui::OpenAddress(m_offer.address);
        }
    }

    void SetAccount(bool forceSets, const QuotaOffer& offer) {
        m_forceSets = forceSets;
        m_offer = offer;
    }

    void Entered() override {
        SelectionSession* session = m_wizard->Selection();
        m_leaving = false;
        m_quota->SetLabel(gui::FormatByteSize(static_cast<std::int64_t>(m_wizard->Quota())));
        m_upgrade->Show(m_offer.mode != QuotaUpgrade::None);
        m_upgrade->SetLabel(QuotaUpgradeLinkText(m_offer.mode, true));
        FillRows();
        m_list->Enable(!m_forceSets);
        if (m_first && session != nullptr) {
            m_first = false;
            std::vector<SetState> states;
            for (const BackupSet& set : session->Sets()) {
                // Leaving an exclusion out would only make the selection larger.
                states.push_back({set.guid, set.selected, set.lockSelection || set.excluded});
            }
            if (!m_forceSets) {
                for (const wxString& guid : SetsToUncheckFirst(states, m_wizard->Quota())) {
                    Schedule(guid, false);
                }
            }
        }
        m_encryption->SetLabel(KeySourceText(m_wizard->Choice().Current().source));
        m_encryption->Wrap(440);
        m_change->Show(m_wizard->CanChangeEncryption());
        ShowTotals();
    }

    bool LeaveForward() override {
        if (m_pending > 0) {
            // What was clicked counts: the page moves on once the worker applied it.
            m_leaving = true;
            m_wizard->SetBusy(true);
            return false;
        }
        GiveVerdict();
        return true;
    }

    void OnSelection(const SelectionResult& result) {
        if (result.kind == RequestKind::UpdateFilesSelectedBySets && m_pending > 0) {
            --m_pending;
        }
        ShowTotals();
        if (m_pending == 0 && m_leaving && m_wizard->Current() == Id()) {
            m_leaving = false;
            m_wizard->SetBusy(false);
            GiveVerdict();
            m_wizard->ShowPage(NextPage(Id(), m_wizard->Conditions()));
        }
    }

private:
    void FillRows() {
        SelectionSession* session = m_wizard->Selection();
        m_list->Clear();
        m_guids.clear();
        if (session == nullptr) {
            return;
        }
        for (const BackupSet& set : session->Sets()) {
            const auto checked = m_checked.find(set.guid);
            const bool on = checked != m_checked.end() ? checked->second : set.selected;
            const int row =
                m_list->Append(set.excluded ? set.name + " (left out)" : wxString(set.name));
            m_list->Check(static_cast<unsigned>(row), on);
            m_guids.push_back(set.guid);
        }
    }

    void Toggled(int row) {
        if (row < 0 || static_cast<std::size_t>(row) >= m_guids.size() || m_forceSets) {
            return;
        }
        Schedule(m_guids[static_cast<std::size_t>(row)],
                 m_list->IsChecked(static_cast<unsigned>(row)));
    }

    void Schedule(const wxString& guid, bool selected) {
        if (SelectionSession* session = m_wizard->Selection()) {
            m_checked[guid] = selected;
            ++m_pending;
            session->Schedule(SetCheckedRequest(guid, selected));
            const auto row = std::find(m_guids.begin(), m_guids.end(), guid);
            if (row != m_guids.end()) {
                m_list->Check(static_cast<unsigned>(row - m_guids.begin()), selected);
            }
        }
    }

    void ShowTotals() {
        SelectionSession* session = m_wizard->Selection();
        const SelectionTotals totals = session ? session->Totals() : SelectionTotals();
        const std::int64_t bytes = totals.files > 0 ? std::max<std::int64_t>(totals.bytes, 0) : 0;
        bool over = false;
        const wxString total = SetsTotalText(m_wizard->Quota(), m_wizard->QuotaUsed(), bytes, over);
        const wxString count = wxString::Format(
            "%lld files", static_cast<long long>(std::max<std::int64_t>(totals.files, 0)));
        if (total == m_total->GetLabel() && count == m_count->GetLabel()) {
            return;
        }
        m_total->SetLabel(total);
        m_total->SetForegroundColour(over ? wxColour(170, 20, 20) : wxNullColour);
        m_count->SetLabel(count);
        Layout();
    }

    void GiveVerdict() {
        SelectionSession* session = m_wizard->Selection();
        const SelectionTotals totals = session ? session->Totals() : SelectionTotals();
        m_wizard->SetSetsVerdict(LeaveSetsPage(m_wizard->Quota(), m_wizard->QuotaUsed(),
                                               totals.files, totals.bytes, true));
    }

    wxStaticText* m_quota;
    wxHyperlinkCtrl* m_upgrade;
    wxStaticText* m_count;
    wxStaticText* m_total;
    wxCheckListBox* m_list;
    wxStaticText* m_encryption;
    wxButton* m_change;
    std::vector<wxString> m_guids;       // by row
    std::map<wxString, bool> m_checked;  // the state last clicked, by guid
    bool m_first = true;
    bool m_forceSets = false;
    QuotaOffer m_offer;
    int m_pending = 0;  // set changes not yet applied by the worker
    bool m_leaving = false;
};

// ---- summary ----

class SummaryPage : public WizardPagePanel {
public:
    explicit SummaryPage(ConfigWizard* wizard)
        : WizardPagePanel(wizard, WizardPage::Summary, Text(20330, "Summary")) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        AddPageTop(this, sizer, "Your first backup");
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
        m_change->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { m_wizard->ChangeEncryption(); });
    }

    void Entered() override {
        m_quota->SetLabel(wxString::Format(
            "Storage: %s of %s used", gui::FormatByteSize(static_cast<std::int64_t>(m_used)),
            gui::FormatByteSize(static_cast<std::int64_t>(m_quotaBytes))));
        if (m_wizard->Host().selection) {
            m_sets->SetLabel("Reading the backup sets...");
            m_wizard->OffThread([this, selection = m_wizard->Host().selection] {
                const wxString lines = selection();
                return std::function<void()>([this, lines] {
                    m_sets->SetLabel(lines);
                    Layout();
                });
            });
        }
        m_encryption->SetLabel(KeySourceText(m_wizard->Choice().Current().source));
        m_encryption->Wrap(360);
        m_change->Show(m_wizard->CanChangeEncryption());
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
        AddPageTop(this, sizer, "The set-up is complete.");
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
    void Entered() override {
        // What the sets page found, once the page is on screen.
        const SetsVerdict& verdict = m_wizard->Verdict();
        wxString warning;
        if (verdict.overQuota) {
            warning = wxString::Format(
                Text(20357,
                     "The sets you chose need more storage than your account has: %s "
                     "backs up what fits, and the rest once there is room."),
                Product());
        } else if (verdict.nothingSelected) {
            warning = Text(20368, "Nothing is chosen for backup yet.");
        }
        ShowStatus(m_status, warning, !warning.empty(), 420);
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
        AddPageTop(this, sizer, "This computer took the place of an earlier one.", 0,
                   HelpLink(wizard, this, 100, Text(20322, "Help"), kHelpReplacing));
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
    if (Branding::GetFlag(5108)) {
        m_info = BuildInfoPanel();
        top->Add(m_info, 0, wxEXPAND);
        m_info->Hide();
    }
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

wxWindow* ConfigWizard::BuildInfoPanel() {
    auto* panel = new GreyGradientPanel(this, "info");
    panel->SetFont(GetFont().Smaller());
    if (const auto colour = Branding::GetColour(4080)) {
        panel->SetForegroundColour(wxColour(colour->red, colour->green, colour->blue));
    }
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* line = new wxPanel(panel, wxID_ANY, wxDefaultPosition, wxSize(-1, 1));
    line->SetBackgroundColour(wxColour(128, 130, 133));
    sizer->Add(line, 0, wxEXPAND);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* texts = new wxBoxSizer(wxVERTICAL);
    // The brand's templates around its texts; the text alone where it has no template.
    const auto filled = [](std::uint32_t form, std::uint32_t id, const wxString& fallback) {
        const wxString text = Text(id, fallback);
        const wxString formatted = Branding::FormatString(form, {text});
        return formatted.empty() ? text : formatted;
    };
    auto* bold = Label(panel, filled(20501, 20320, "Short of storage?"), "infotitle");
    bold->SetFont(bold->GetFont().Bold());
    texts->Add(bold, 0, wxALIGN_RIGHT);
    texts->Add(Label(panel, filled(20502, 20339, "See what more storage would cost."), "infotext"),
               0, wxALIGN_RIGHT);
    row->AddStretchSpacer(1);
    row->Add(texts, 0, wxALIGN_CENTER_VERTICAL | wxBOTTOM, 15);
    auto* button = new wxButton(panel, 182, Text(20503, "Info"), wxDefaultPosition, wxDefaultSize,
                                0, wxDefaultValidator, "infobutton");
    row->Add(button, 0, wxALIGN_CENTER_VERTICAL | wxALL, 3);
    sizer->Add(row, 1, wxEXPAND | wxLEFT | wxRIGHT, 14);
    panel->SetSizer(sizer);
    button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        if (m_current == WizardPage::Sets) {
            static_cast<SetsPage*>(Page(WizardPage::Sets))->OpenOffer();
        }
    });
    return panel;
}

void ConfigWizard::ShowInfoPanel(bool show) {
    if (m_info == nullptr || m_info->IsShown() == show) {
        return;
    }
    // The wizard keeps a fixed size: its limits move with the band, and its place stays; it
    // takes back the size it had without the band.
    wxSize size = GetSize();
    if (show) {
        m_infoHeight = m_info->GetBestSize().y;
    }
    size.y += show ? m_infoHeight : -m_infoHeight;
    SetMinSize(wxDefaultSize);
    SetMaxSize(size);
    SetMinSize(size);
    m_info->Show(show);
    SetSize(size);
    Layout();
}

void ConfigWizard::ShowHelp(int topic) {
    const wxString address = WizardHelpAddress(topic);
    if (address.empty()) {
        wxLogWarning("No help is installed for this page.");
    } else if (!gui::OpenAddress(address)) {
        wxLogWarning("The help page could not be opened.");
    }
}

ConfigWizard::~ConfigWizard() {
    m_worker.Stop();
    m_selection.reset();
}

void ConfigWizard::StartSelection() {
    if (Page(WizardPage::Sets) == nullptr) {
        return;
    }
    m_selection.reset();
    m_selectionLoaded = false;
    m_conditions.useSets = false;
    m_selection = std::make_unique<SelectionSession>();
    m_selection->Listen([this](const SelectionResult& result) { OnSelection(result); });
    m_selection->Start();
}

void ConfigWizard::OnSelection(const SelectionResult& result) {
    if (m_ended) {
        return;
    }
    if (result.kind == RequestKind::InitializeModel && !m_selectionLoaded) {
        m_selectionLoaded = true;
        UpdateUseSetsPage();
        if (m_scanning != nullptr) {
            m_scanning->OnLoadProgress(ScanningFilesDialog::kSelectionLoaded);
        }
        return;
    }
    if (auto* sets = dynamic_cast<SetsPage*>(Page(WizardPage::Sets))) {
        sets->OnSelection(result);
    }
}

void ConfigWizard::UpdateUseSetsPage() {
    const SelectionTotals totals = m_selection->Totals();
    m_conditions.useSets =
        SelectionPassesQuota(m_quota, m_quotaUsed, totals.files > 0 ? totals.bytes : 0);
}

void ConfigWizard::UpdateSetsPageChoice(const AccountStorage& storage) {
    m_quota = storage.quota;
    m_quotaUsed = storage.used;
    static_cast<SummaryPage*>(Page(WizardPage::Summary))->SetQuota(m_quota, m_quotaUsed);
    if (m_selection && m_selectionLoaded) {
        UpdateUseSetsPage();
    }
    if (m_current == WizardPage::Sets) {
        if (m_conditions.useSets) {
            Page(WizardPage::Sets)->Entered();
        } else {
            ShowPage(WizardPage::Summary);
        }
    }
}

bool ConfigWizard::CanChangeEncryption() const {
    const unsigned mask = m_outcome.mask;
    const bool single = mask == 0 || (mask & (mask - 1)) == 0;
    return !single && m_outcome.existingKeyHash.empty() && Page(WizardPage::Encryption) != nullptr;
}

void ConfigWizard::ChangeEncryption() {
    // The key choice as a page of its own, after which the summary (or the sets) come back.
    m_conditions.showEncryption = true;
    ShowPage(WizardPage::Encryption);
}

void ConfigWizard::OffThread(std::function<std::function<void()>()> work) {
    m_worker.Post([this, work = std::move(work)] {
        std::function<void()> show = work();
        CallAfter([this, show = std::move(show)] {
            if (!m_ended && show) {
                show();
            }
        });
    });
}

void ConfigWizard::BuildPages(const wxString& user, const wxString& password) {
    const auto add = [this](WizardPagePanel* page) {
        m_pages[page->Id()] = page;
        m_conditions.built.insert(page->Id());
        m_pageArea->GetSizer()->Add(page, 1, wxEXPAND);
    };
    add(new SignInPage(this, user, password));
    if (m_activationType == 4) {
        add(new KeylessSignInPage(this, user, password));
        add(new KeylessReplacePage(this));
        add(new DeviceKindPage(this));
    }
    if (m_activationType == 1) {
        add(new NetworkCredPage(this));
    }
    add(new ReplacePage(this));
    add(new RestorePage(this));
    add(new ExistingKeyPage(this));
    add(new EncryptionPage(this));
    add(new SeedingPage(this));
    add(new SetsPage(this));
    add(new SummaryPage(this));
    add(new FinalPage(this));
}

WizardPagePanel* ConfigWizard::Page(WizardPage page) const {
    const auto found = m_pages.find(page);
    return found == m_pages.end() ? nullptr : found->second;
}

bool ConfigWizard::Begin() {
    // The organisation's sign-on needs its name or host; read as the activation type is, once.
    const WizardPage first =
        OpeningPage(m_conditions, m_activationType == 1 && !StateSettings::GetSubdomain().empty() &&
                                      !OptionsSettings::GetAhost().empty());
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
    if ((id == WizardPage::Sets || id == WizardPage::Summary) && m_selection &&
        !m_selectionLoaded) {
        // Which of the two comes depends on what the selection adds up to.
        ScanningFilesDialog scanning(this, nullptr, {}, {}, [this] { m_cancelConfirmed = true; });
        m_scanning = &scanning;
        const int end = scanning.ShowModal();
        m_scanning = nullptr;
        if (end == ScanningFilesDialog::kAbandoned) {
            Close();
            return;
        }
        if (m_ended || !m_selectionLoaded) {
            return;
        }
        id = m_conditions.useSets ? WizardPage::Sets : WizardPage::Summary;
        page = Page(id);
    }
    for (auto& [other, panel] : m_pages) {
        if (other != id) {
            panel->Hide();
        }
    }
    m_current = id;
    // The brand's band belongs to the sets page of an account with a quota.
    ShowInfoPanel(id == WizardPage::Sets && m_quota != ~std::uint64_t{0});
    m_title->SetLabel(page->Title());
    m_subtitle->Hide();
    m_header->Layout();
    page->Show();
    page->Entered();
    m_pageArea->Layout();
    UpdateButtons();
}

void ConfigWizard::UpdateButtons() {
    // Both stay enabled, and Next and Back refuse while the wizard is busy: GTK draws a
    // button enabled again as disabled until the pointer crosses it. Back shows only where
    // there is a page to go back to.
    m_back->Show(PrevPage(m_current, m_conditions) != WizardPage::None);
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
    // Seeding writes the first backup to the disks: the main window opens instead.
    Finish(m_current == WizardPage::Seeding ? WizardEnd::OpenMainWindow : WizardEnd::StartBackup);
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
    if (m_applying) {
        return;
    }
    const EncryptionChoice& choice = m_choice.Current();
    if (choice.type == kEncryptionNotChosen) {
        ShowFinishError("No encryption key was chosen: go back and choose one.");
        return;
    }
    const pipe::EncryptionPipeMessage encryption(
        choice.type, choice.key, (m_policy.escrow & choice.source) != 0,
        (choice.source & (kKeySourceCustomFromTextbox | kKeySourceCustomFromFile)) != 0
            ? m_legacyKeys
            : std::vector<std::string>(),
        KeyHashBytes(m_outcome.existingKeyHash), m_loginEncryption);
    m_applying = true;
    SetBusy(true);
    auto storeError = std::make_shared<wxString>();
    auto seedWorkBefore = std::make_shared<bool>(false);
    const bool seeding = m_current == WizardPage::Seeding;
    ApplySteps steps;
    steps.sendEncryption = [this, encryption] { return SendToService(encryption); };
    steps.saveStore = [this, storeError, seedWorkBefore,
                       saveStore = m_host.saveStore](std::function<void(bool)> next) {
        OffThread([=] {
            const bool saved = saveStore && saveStore(*storeError);
            if (saved) {
                ImportQueuedSets();
                *seedWorkBefore = StateSettings::HasDataSeedWork();
            }
            return std::function<void()>([next, saved] { next(saved); });
        });
    };
    steps.recordSeeds = [this, seeding](std::function<void(bool)> next) {
        if (!seeding) {
            next(true);
            return;
        }
        // The service marks the disks and stores them as the targets (and clears "seedfull").
        static_cast<SeedingPage*>(Page(WizardPage::Seeding))->Record(std::move(next));
    };
    steps.markConfigured = [this, seeding, seedWorkBefore,
                            type = m_activationType](std::function<void(bool)> next) {
        OffThread([=] {
            // Without seeding no target is left from an earlier set-up.
            bool marked = seeding || (StateSettings::SetDataSeedTarget(wxArrayString()) &&
                                      StateSettings::SetSeedFull(false));
            if (marked && StateSettings::HasDataSeedWork() != *seedWorkBefore) {
                RegisterMyComputerNamespace();
            }
            marked = marked && StateSettings::SetFsScan(true) && StateSettings::SetSetScan(true) &&
                     StateSettings::SetConfigured(true) &&
                     StateSettings::Section()->SetInt("activationtype", type) &&
                     StateSettings::SetDataSeedNasUsed(wxArrayString()) &&
                     StateSettings::SetLastSuccessfulSeedTime(wxDateTime(std::time_t{0}));
            return std::function<void()>([next, marked] { next(marked); });
        });
    };
    ApplySetup(std::move(steps), [this, end, storeError](ApplyFailure failure) {
        m_applying = false;
        SetBusy(false);
        switch (failure) {
            case ApplyFailure::None:
                m_ended = true;
                m_selection.reset();
                Hide();
                if (m_host.finished) {
                    m_host.finished(end);
                }
                return;
            case ApplyFailure::Encryption:
                ShowFinishError(
                    "The backup service cannot be reached, so the encryption key was not set. "
                    "Make sure the service runs, then press Finish again.");
                return;
            case ApplyFailure::Store:
                ShowFinishError("The backup settings could not be saved: " + *storeError);
                return;
            case ApplyFailure::Seeds:
                return;  // the seeding page shows why; Finish may be pressed again
            case ApplyFailure::Settings:
                ShowFinishError(
                    "This computer could not be recorded as set up. Press Finish again.");
                return;
        }
    });
}

void ConfigWizard::ShowFinishError(const wxString& error) {
    if (auto* final = dynamic_cast<FinalPage*>(Page(m_current))) {
        final->ShowError(error);
    } else if (auto* restore = dynamic_cast<RestorePage*>(Page(m_current))) {
        restore->ShowError(error);
    }
}

void ConfigWizard::CancelSetup() {
    if (m_ended || m_applying) {
        return;
    }
    if (!m_cancelConfirmed &&
        Ask(this, wxString::Format("%s Setup", Product()),
            "The computer is not set up yet, so nothing will be backed up. Leave the set-up?",
            AlertBox::Icon::Warning) != wxID_YES) {
        return;
    }
    m_flow.Cancel();
    m_keyless.Cancel();
    m_ended = true;
    m_selection.reset();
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

// What a successful sign-in needs of the stores: the account's key policy as the service
// wrote it into conf.dat, this machine's id, and a random key in case the policy offers one.
struct ConfigWizard::AccountReads {
    wxString policy[4];
    wxString machineId;
    bool forceSets = false;
    QuotaOffer offer;
    std::uint32_t randomResult = 0;
    std::string randomKey;
};

void ConfigWizard::OnLoginResult(const pipe::LoginResultPipeMessage& login) {
    if (m_ended || login.result == kSignInPending || login.result == kSignInPendingToo) {
        return;
    }
    if (!SignInPageCurrent()) {
        return;  // nobody here asked
    }
    if (login.result != 0) {
        if (WizardPagePanel* page = Page(m_current)) {
            page->OnLoginResult(login.result);
        }
        return;
    }
    std::shared_ptr<pipe::LoginResultPipeMessage> copy(
        static_cast<pipe::LoginResultPipeMessage*>(login.Clone().release()));
    const bool personal = m_current == WizardPage::SignIn;
    OffThread([this, copy, personal] {
        auto reads = std::make_shared<AccountReads>();
        {
            // Closed before the import below writes the same file.
            ConfigDatabase config;
            const char* names[4] = {"userinfo.allowed_encryption_key_sources",
                                    "userinfo.prompt_save_encryption_key_sources",
                                    "userinfo.escrow_encryption_key_sources",
                                    "userinfo.forbid_key_sources_if_others_present"};
            for (int i = 0; i < 4; ++i) {
                bool forced = false;
                config.GetStringParam(names[i], reads->policy[i], forced);
            }
        }
        reads->machineId = RootSettings::GetMachineId();
        wxMemoryBuffer bytes;
        if (GenerateRandomBytes(0, 32, bytes) == EC_SUCCESS) {
            reads->randomKey.assign(static_cast<const char*>(bytes.GetData()), bytes.GetDataLen());
        } else {
            reads->randomResult = kNoRandomKey;
        }
        if (personal) {
            // A personal account has no partner or administrator of an earlier sign-in.
            StateSettings::SetPartnerName(wxString());
            StateSettings::SetAdminName(wxString());
            StateSettings::SetAdminEmail(wxString());
        }
        reads->forceSets = OptionsSettings::GetForceSets();
        ImportQueuedSets();
        reads->offer = CurrentQuotaOffer();
        return std::function<void()>([this, copy, reads] {
            // The page may have given up meanwhile (a lost connection).
            if (m_flow.Waiting() || m_keyless.Waiting() || m_networkCred.Asked()) {
                TakeLoginResult(*copy, *reads);
            }
        });
    });
}

void ConfigWizard::TakeLoginResult(const pipe::LoginResultPipeMessage& login,
                                   const AccountReads& reads) {
    m_loginEncryption = login.prevEncryptionType;
    m_machineId = reads.machineId;
    m_policy = ParseKeyPolicy(reads.policy[0], reads.policy[1], reads.policy[2], reads.policy[3]);
    m_outcome = ApplyKeyPolicy(m_policy, login, m_machineId, [&](std::string& key) {
        key = reads.randomKey;
        return reads.randomResult;
    });
    if (m_outcome.result == 0) {
        m_choice.Reset(m_outcome.choice);
        m_conditions.showEncryption = m_outcome.showEncryptionPage;
        // The account's key is proved on a page of its own before any new one is chosen.
        m_conditions.existingKey = !m_outcome.existingKeyHash.empty();
        m_conditions.newKey = false;
        if (m_conditions.existingKey) {
            m_conditions.showEncryption = true;
        }
        static_cast<EncryptionPage*>(Page(WizardPage::Encryption))->SetEscrowed(login.escrowedKeys);
        static_cast<SeedingPage*>(Page(WizardPage::Seeding))->SetSeedingMode(login.seedingMode);
        static_cast<SummaryPage*>(Page(WizardPage::Summary))
            ->SetQuota(login.quota, login.quotaUsed);
        m_quota = login.quota;
        m_quotaUsed = login.quotaUsed;
        if (auto* sets = dynamic_cast<SetsPage*>(Page(WizardPage::Sets))) {
            sets->SetAccount(reads.forceSets, reads.offer);
        }
        // The sign-in brought the account's sets into conf.dat: count them now.
        StartSelection();
    }
    if (WizardPagePanel* page = Page(m_current)) {
        page->OnLoginResult(m_outcome.result);
    }
}

bool ConfigWizard::SignInPageCurrent() const {
    switch (m_current) {
        case WizardPage::SignIn:
        case WizardPage::Replace:
        case WizardPage::KeylessSignIn:
        case WizardPage::KeylessReplace:
        case WizardPage::DeviceKind:
        case WizardPage::NetworkCred:
            return true;
        default:
            return false;
    }
}

void ConfigWizard::ShowKeyless(const KeylessFlow::Outcome& out) {
    auto* page = dynamic_cast<KeylessPage*>(Page(m_current));
    if (page == nullptr) {
        return;
    }
    if (out.step != KeylessFlow::Step::ChoosePartner) {
        page->Show(out);
        return;
    }
    SelectPartnerDialog chooser(this, m_keyless.Partners());
    const bool chosen = chooser.ShowModal() != SelectPartnerDialog::kCancelled;
    ShowKeyless(m_keyless.ChoosePartner(chosen ? chooser.Result() : wxString(),
                                        [this](const auto& m) { return SendToService(m); }));
}

void ConfigWizard::OnAccessToken(std::uint32_t result, const pipe::PartnerMap& partners) {
    if (!m_ended) {
        ShowKeyless(m_keyless.OnToken(result, partners,
                                      [this](const auto& m) { return SendToService(m); }));
    }
}

void ConfigWizard::OnUserResources(const pipe::UserResourcesResultPipeMessage& answer) {
    if (m_ended || !m_keyless.Waiting()) {
        return;
    }
    // This machine's id and edition, read on the worker; the answer waits for them.
    auto copy = std::make_shared<pipe::UserResourcesResultPipeMessage>(answer);
    OffThread([this, copy] {
        const wxString machineId = RootSettings::GetMachineId();
        const bool server = IsNotNtWorkstation();
        return std::function<void()>([this, copy, machineId, server] {
            ShowKeyless(m_keyless.OnResources(*copy, machineId, server,
                                              Page(WizardPage::KeylessReplace) != nullptr,
                                              [this](const auto& m) { return SendToService(m); }));
        });
    });
}

void ConfigWizard::OnDeviceActivated(std::uint32_t result) {
    if (!m_ended) {
        ShowKeyless(
            m_keyless.OnActivated(result, [this](const auto& m) { return SendToService(m); }));
    }
}

void ConfigWizard::OnPipeMessage(const pipe::PipeMessage& message) {
    if (!m_ended && message.id == pipe::PipeMessageId::QM_BEGIN_WEB_SIGN_IN &&
        m_current == WizardPage::NetworkCred) {
        static_cast<NetworkCredPage*>(Page(m_current))->OnWebSignInAddress(message.text);
    }
}

void ConfigWizard::OnNetworkCredAuthCode() {
    if (m_ended) {
        return;
    }
    if (m_current != WizardPage::NetworkCred || !m_networkCred.Waiting()) {
        wxLogWarning("Ignoring unexpected Web Auth token");
        return;
    }
    // Back from the browser: the wizard comes to the front.
    Raise();
    Show();
    static_cast<NetworkCredPage*>(Page(m_current))->OnAuthCode();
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

bool ConfigWizard::ConfirmKey(std::function<void()> saved) {
    if (m_choice.NeedsConfirmation()) {
        if (Ask(this, Text(1221, "Personal key"),
                "Keep your personal key safe. Without it nobody, not even the backup service, "
                "can restore your files.\n\nUse this key?",
                AlertBox::Icon::Warning, AlertBox::Buttons::OkCancel) != wxID_OK) {
            return false;
        }
    }
    m_choice.Confirmed();
    return OfferKeyFile(std::move(saved));
}

bool ConfigWizard::OfferKeyFile(std::function<void()> saved) {
    if (!m_choice.NeedsKeyFileOffer(m_policy.promptSave) ||
        Ask(this, Text(1213, "Save your key"),
            "Save the key to a file, so that you can restore your files on another "
            "computer?") != wxID_YES) {
        return true;  // asked again at the next confirmation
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
        return true;
    }
    // Written on the worker: the chosen place may be a slow or stalled disk.
    SetBusy(true);
    OffThread([this, path, bytes = KeyFileBytes(m_choice.Current().key),
               saved = std::move(saved)]() mutable {
        const platform::DWORD written = platform::replacePrivateFile(path.utf8_string(), bytes);
        return std::function<void()>([this, path, written, saved = std::move(saved)] {
            SetBusy(false);
            if (written == 0) {
                m_choice.KeyFileOffered();
                saved();
                return;
            }
            Ask(this, Text(1213, "Save your key"),
                wxString::Format("The key could not be saved to %s (error %u).", path,
                                 static_cast<unsigned>(written)),
                AlertBox::Icon::Error, AlertBox::Buttons::Ok);
            if (OfferKeyFile(saved)) {
                saved();
            }
        });
    });
    return false;
}

void ConfigWizard::SetKeyFileChooserForTesting(std::function<wxString()> chooser) {
    KeyFileChooser() = std::move(chooser);
}

}  // namespace brelloc::conf
