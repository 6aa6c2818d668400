/*
 * Gets the personal key that the account already uses, or records that the user wants a new one. A
 * typed key is checked and accepted within LeaveForward, which then returns true. A key file is
 * read on the worker: LeaveForward returns false, and the worker's answer makes sure that the page
 * and the choice still stand before it accepts the key and turns the page. Both ways end in Accept
 * or Refuse. The newKey condition in the wizard follows the selected button through Enabling,
 * because NextPage is given those conditions.
 */
#include "conf/wizard/existing_key_page.h"

#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "conf/wizard/alert_box.h"
#include "conf/wizard/wizard_page_parts.h"
#include "service/secrets/userkeys.h"

namespace brelloc::conf {

ExistingKeyPage::ExistingKeyPage(ConfigWizard* wizard)
    : WizardPagePanel(wizard, WizardPage::ExistingKey,
                      WizardText(PageTitleText(WizardPage::ExistingKey), "Your personal key")) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    AddPageTop(
        this, sizer,
        wxString::Format("Your account already encrypts its files with a personal key. Give %s the "
                         "same key, so that it can read and add to your backed-up files.",
                         WizardProduct()));
    auto* grid = new wxFlexGridSizer(2, 7, 10);
    grid->AddGrowableCol(1);
    m_typed = new wxRadioButton(this, 100, WizardText(1207, "Type the key:"), wxDefaultPosition,
                                wxDefaultSize, wxRB_GROUP, wxDefaultValidator, "typekey");
    m_text = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxSize(-1, 60),
                            wxTE_MULTILINE, wxDefaultValidator, "existingtext");
    grid->Add(m_typed, 0, wxALIGN_TOP);
    grid->Add(m_text, 1, wxEXPAND);
    m_fromFile =
        new wxRadioButton(this, 101, WizardText(1208, "Load it from a file:"), wxDefaultPosition,
                          wxDefaultSize, 0, wxDefaultValidator, "filekey");
    grid->Add(m_fromFile, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 2);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    m_path = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0,
                            wxDefaultValidator, "existingfile");
    m_browse = new wxButton(this, 102, WizardText(1209, "Browse..."), wxDefaultPosition,
                            wxDefaultSize, 0, wxDefaultValidator, "browse");
    row->Add(m_path, 1, wxALIGN_CENTER_VERTICAL);
    row->Add(m_browse, 0, wxLEFT, 6);
    grid->Add(row, 1, wxEXPAND);
    sizer->Add(grid, 0, wxEXPAND);
    sizer->AddSpacer(20);
    m_newKey = new wxRadioButton(this, 103, WizardText(1205, "Choose a new key"), wxDefaultPosition,
                                 wxDefaultSize, 0, wxDefaultValidator, "newkey");
    sizer->Add(m_newKey, 0, wxEXPAND | wxBOTTOM, 7);
    m_warning = PageLabel(this,
                          WizardText(1206,
                                     "With a new key, the files backed up with the old one can "
                                     "only be restored with the old key."),
                          "warning");
    m_warning->Wrap(540);
    sizer->Add(m_warning, 0, wxEXPAND | wxLEFT, 20);
    m_status = PageLabel(this, wxString(), "status");
    sizer->Add(m_status, 0, wxEXPAND | wxTOP, 8);
    SetSizer(sizer);
    for (wxRadioButton* radio : {m_typed, m_fromFile, m_newKey}) {
        radio->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { Enabling(); });
    }
    m_browse->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Browse(); });
    m_typed->SetValue(true);
    // SetValue raises no event, so the first state is set by hand. This runs during construction,
    // so the wizard's conditions and buttons must already be usable when it creates the page.
    Enabling();
}

void ExistingKeyPage::Entered() {
    m_loading = false;
    // The condition and the buttons belong to the wizard, so each visit brings them in line with
    // this page's selection.
    Enabling();
}

bool ExistingKeyPage::LeaveForward() {
    // Written before any return, so that the route onward rests on the current selection.
    ConditionsNewKey(m_newKey->GetValue());
    if (m_newKey->GetValue()) {
        return true;
    }
    // A read is still running and turns the page itself when it succeeds; a second one would
    // compete with it.
    if (m_loading) {
        return false;
    }
    const wxString hash = m_wizard->PolicyOutcome().existingKeyHash;
    if (m_typed->GetValue()) {
        std::string key;
        const wxString text = m_text->GetValue();
        // There is one field and no repeat, so the text serves as its own confirmation, and any
        // error is reported as an empty key.
        if (KeyFromText(text, text, key) != TypedKeyError::None) {
            Refuse(ExistingKeyError::EmptyText, m_text);
            return false;
        }
        // The check comes before anything is stored, so a wrong key leaves the wizard's choice and
        // legacy keys as they were.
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
    ShowPageStatus(m_status, "Reading the key file...", false, 540);
    // The path and hash are copied into the closure, so the worker needs neither the controls nor
    // the wizard's policy data, and this call may return before it is done.
    m_wizard->OffThread([this, file = path.utf8_string(), hash] {
        std::string key;
        std::string legacy;
        std::string cut;
        std::vector<std::string> legacyKeys;
        // Stands unless the file loads; then the hash check decides. Legacy keys are collected
        // only for a key that passed.
        ExistingKeyError error = ExistingKeyError::Unreadable;
        if (LoadUserKeyFile(file, &key, &legacy, &cut)) {
            error = CheckExistingKey(key, hash);
        }
        if (error == ExistingKeyError::None) {
            AddLegacyKeysFromFile(legacyKeys, file);
        }
        return std::function<void()>([this, error, key, legacyKeys] {
            // Cleared before the early returns; otherwise a wrong key or a changed choice would
            // leave LeaveForward refusing to go on and the wizard busy.
            m_loading = false;
            m_wizard->SetBusy(false);
            ShowPageStatus(m_status, wxString(), false, 540);
            // Switching to another button during the read also drops the result, so it cannot
            // overrule the newer choice.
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

void ExistingKeyPage::ConditionsNewKey(bool newKey) {
    m_wizard->MutableConditions().newKey = newKey;
}

void ExistingKeyPage::Enabling() {
    m_text->Enable(m_typed->GetValue());
    m_path->Enable(m_fromFile->GetValue());
    m_browse->Enable(m_fromFile->GetValue());
    // A warning only for the choice it warns of.
    m_warning->SetForegroundColour(m_newKey->GetValue() ? wxColour(170, 20, 20)
                                                        : wxColour(150, 150, 150));
    m_warning->Refresh();
    // Set before UpdateButtons, so that whatever the buttons draw from the conditions is current.
    ConditionsNewKey(m_newKey->GetValue());
    m_wizard->UpdateButtons();
}

void ExistingKeyPage::Browse() {
    wxFileDialog chooser(this, WizardText(1220, "Choose the key file"), wxString(), wxString(),
                         "*.*", wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (chooser.ShowModal() == wxID_OK) {
        m_path->ChangeValue(chooser.GetPath());
        m_path->SetInsertionPoint(0);
    }
}

void ExistingKeyPage::Refuse(ExistingKeyError error, wxWindow* focus) {
    Ask(this, WizardText(1202, "Your personal key"), ExistingKeyErrorText(error),
        AlertBox::Icon::Warning, AlertBox::Buttons::Ok);
    // Focus is set after the message, so that the user ends up in the field to correct.
    focus->SetFocus();
}

void ExistingKeyPage::Accept(unsigned source, std::string key) {
    const KeyPolicyOutcome& outcome = m_wizard->PolicyOutcome();
    // Set comes first because the two calls below mark the choice it stores. Confirmed takes the
    // place of the ConfirmKey step that EncryptionPage goes through.
    m_wizard->Choice().Set(source, std::move(key), kEncryptionPersonal, outcome.urlKey,
                           outcome.randomKey);
    // The account's own key: nothing to confirm, and its file exists already.
    m_wizard->Choice().Confirmed();
    m_wizard->Choice().KeyFileOffered();
}

}  // namespace brelloc::conf
