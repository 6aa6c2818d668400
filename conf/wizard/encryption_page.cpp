/*
 * Offers the key sources that the account's policy allows and turns the selected one into the
 * wizard's encryption choice. SetEscrowed rebuilds the choices for other machines, Entered shows
 * or hides each choice by the policy mask, and LeaveForward reads the shown button that is
 * selected. The result goes through Choose, which stores it and asks the wizard to confirm. A key
 * file takes a longer path: LeaveForward returns false, ReadKeyFile loads the file on the worker,
 * and its answer calls Choose and then MoveOn. Refresh has to follow a selection or visibility
 * changed in code.
 */
#include "conf/wizard/encryption_page.h"

#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/hyperlink.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "conf/controls/wrap_label.h"
#include "conf/wizard/wizard_page_parts.h"
#include "service/secrets/userkeys.h"

namespace brelloc::conf {

namespace {

// The page's width less the radio's box and the margins.
constexpr int kChoiceWidth = 558;

}  // namespace

EncryptionPage::EncryptionPage(ConfigWizard* wizard)
    : WizardPagePanel(wizard, WizardPage::Encryption,
                      WizardText(PageTitleText(WizardPage::Encryption), "Encryption key")) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    AddPageTop(this, sizer, "Choose the key that protects your backed-up files.",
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
        // Only the first button carries wxRB_GROUP; the later ones join its group, so selecting
        // one clears the others.
        auto* radio = new wxRadioButton(this, wxID_ANY, s.label, wxDefaultPosition, wxDefaultSize,
                                        first ? wxRB_GROUP : 0, wxDefaultValidator, s.name);
        first = false;
        WrapLabelToWidth(radio, kChoiceWidth);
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
            auto* row = new wxBoxSizer(wxHORIZONTAL);
            m_file = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0,
                                    wxDefaultValidator, "keyfile");
            row->Add(m_file, 1, wxALIGN_CENTER_VERTICAL);
            m_browse = new wxButton(this, 102, WizardText(1209, "Browse..."), wxDefaultPosition,
                                    wxDefaultSize, 0, wxDefaultValidator, "browse");
            row->Add(m_browse, 0, wxLEFT, 6);
            sizer->Add(row, 0, wxEXPAND | wxLEFT | wxTOP, 20);
            m_file->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { Pick(kKeySourceCustomFromFile); });
            m_browse->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Browse(); });
        }
    }
    // One choice for each other machine of the account whose key was kept, filled at the
    // sign-in.
    m_others = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_others, 0, wxEXPAND);
    m_status = PageLabel(this, wxString(), "status");
    sizer->Add(m_status, 0, wxEXPAND | wxTOP, 8);
    SetSizer(sizer);
}

void EncryptionPage::Entered() {
    // Each source is tested as a bit of the mask: as an illustration, a mask of 5 shows sources 1
    // and 4, while source 2 gives 5 & 2 = 0 and is hidden. Visibility is settled before the
    // selection and Refresh below, as both read it.
    const unsigned mask = m_wizard->PolicyOutcome().mask;
    for (auto& [source, radio] : m_radios) {
        radio->Show((mask & source) != 0);
    }
    if (m_customHelp != nullptr) {
        m_customHelp->Show((mask & kKeySourceCustomFromTextbox) != 0);
    }
    for (const Other& other : m_otherRadios) {
        other.radio->Show((mask & kKeySourceEscrowOthers) != 0);
    }
    const EncryptionChoice& current = m_wizard->Choice().Current();
    // The count check comes first because operator[] would insert a null button for a source
    // without one, such as kKeySourceEscrowOthers. A source that the policy no longer allows is
    // not selected again.
    if (m_radios.count(current.source) != 0 && (mask & current.source) != 0) {
        m_radios[current.source]->SetValue(true);
    }
    for (const Other& other : m_otherRadios) {
        // The other machines share this one source, so the stored key tells which button was
        // chosen.
        if (current.source == kKeySourceEscrowOthers && other.key == current.key &&
            other.radio->IsShown()) {
            other.radio->SetValue(true);
        }
    }
    ShowPageStatus(m_status, wxString(), false, 400);
    Refresh();
    Layout();
}

bool EncryptionPage::LeaveForward() {
    unsigned source = 0;
    // Hidden buttons are skipped, since one can still be selected from before the policy hid it.
    for (auto& [bit, radio] : m_radios) {
        if (radio->IsShown() && radio->GetValue()) {
            source = bit;
        }
    }
    std::string key;
    for (const Other& other : m_otherRadios) {
        if (other.radio->IsShown() && other.radio->GetValue()) {
            source = kKeySourceEscrowOthers;
            key = other.key;
        }
    }
    // Personal is the starting type, and the default key is the one case that changes it;
    // administrator, random and kept keys therefore go out as personal.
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
                // The false argument makes the match ignore case, so an id of "ab12" finds a
                // machine id of "AB12". SetEscrowed uses the same test to leave this machine out
                // of the other choices.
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
    // A new sign-in brings a new table: the choices of the last one go.
    for (const Other& other : m_otherRadios) {
        // The pointers in m_otherRadios dangle from here until the clear below, so nothing may use
        // them in between.
        other.radio->Destroy();
    }
    m_otherRadios.clear();
    m_others->Clear();
    const wxString& machine = m_wizard->MachineId();
    for (const auto& [id, entry] : keys) {
        if (id.IsSameAs(machine, false)) {
            continue;
        }
        const wxString& name = entry.first;
        auto* radio = new wxRadioButton(
            this, wxID_ANY, WizardFormat(8009, {name}, "Use the key kept for " + name),
            wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "escrowother");
        // A machine's name may be long.
        WrapLabelToWidth(radio, kChoiceWidth);
        radio->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { Refresh(); });
        m_others->Add(radio, 0, wxTOP, 4);
        // The key is stored next to its button, so LeaveForward need not look the machine up
        // again. Its bytes are copied by range, so a zero byte in the middle does not cut it
        // short.
        m_otherRadios.push_back({radio, std::string(entry.second.begin(), entry.second.end())});
    }
    Layout();
}

void EncryptionPage::Browse() {
    wxString path;
    if (KeyFileOpener()) {
        path = KeyFileOpener()();
    } else {
        wxFileDialog chooser(this, WizardText(1220, "Choose a key file"), wxString(), wxString(),
                             "*.*", wxFD_OPEN | wxFD_FILE_MUST_EXIST);
        if (chooser.ShowModal() == wxID_OK) {
            path = chooser.GetPath();
        }
    }
    if (!path.empty()) {
        // ChangeValue sends no text event, unlike SetValue, so the choice is selected by the
        // explicit Pick. An empty path, as after a cancelled dialog, leaves the field as it was.
        m_file->ChangeValue(path);
        m_file->SetInsertionPoint(0);
        Pick(kKeySourceCustomFromFile);
    }
}

// Returns a reference to one static function shared by all pages, so assigning through it replaces
// the dialog for later Browse calls until it is set empty again.
std::function<wxString()>& EncryptionPage::KeyFileOpener() {
    static std::function<wxString()> opener;
    return opener;
}

bool EncryptionPage::Choose(unsigned source, std::string key, std::uint32_t type) {
    const KeyPolicyOutcome& outcome = m_wizard->PolicyOutcome();
    // The policy's own keys are handed over with every choice, since the URL and random sources
    // reach this point with an empty key.
    m_wizard->Choice().Set(source, std::move(key), type, outcome.urlKey, outcome.randomKey);
    return m_wizard->ConfirmKey([this] { MoveOn(); });
}

void EncryptionPage::MoveOn() {
    // The confirmation may end after the user has left the page; turning the page then would pull
    // them away from where they are.
    if (m_wizard->Current() == Id()) {
        m_wizard->ShowPage(NextPage(Id(), m_wizard->Conditions()));
    }
}

void EncryptionPage::ReadKeyFile(const std::string& file) {
    m_wizard->SetBusy(true);
    ShowPageStatus(m_status, "Reading the key file...", false, 400);
    // The worker closure touches no controls, as wx wants those used on the main thread; it
    // returns a second closure that carries the results and does the work on the page. The path
    // and keys are captured by value because this call may have returned by then.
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
            // Released before the checks, so that the early returns cannot leave the wizard busy.
            m_wizard->SetBusy(false);
            ShowPageStatus(m_status, wxString(), false, 400);
            if (m_wizard->Current() != Id()) {
                return;  // the user went elsewhere meanwhile
            }
            if (!read) {
                ShowPageStatus(m_status, "The key file cannot be read.", true, 400);
                return;
            }
            // Assigned, not appended: legacy keys from an earlier file or typed text are dropped.
            m_wizard->LegacyKeys() = legacyKeys;
            if (Choose(kKeySourceCustomFromFile, key, kEncryptionPersonal)) {
                MoveOn();
            }
        });
    });
}

void EncryptionPage::Pick(unsigned source) {
    // A hidden button is left alone, because selecting it would clear a visible choice without
    // showing another in its place.
    if (m_radios.count(source) != 0 && m_radios[source]->IsShown()) {
        m_radios[source]->SetValue(true);
        // SetValue raises no radio event, so the handler's work is done by hand.
        Refresh();
    }
}

// Hides wxWindow::Refresh inside this class: a plain Refresh() here lines the fields up with the
// buttons and is not a repaint request.
void EncryptionPage::Refresh() {
    m_browse->Show(m_radios[kKeySourceCustomFromFile]->IsShown());
    // The key fields stay enabled while their choice is on offer, even unselected, so that typing
    // in the first can select it through Pick. Tying them to the selection alone would block that.
    m_text->Enable(m_radios[kKeySourceCustomFromTextbox]->GetValue() ||
                   m_radios[kKeySourceCustomFromTextbox]->IsShown());
    m_confirm->Enable(m_text->IsEnabled());
    m_text->Show(m_radios[kKeySourceCustomFromTextbox]->IsShown());
    m_confirm->Show(m_radios[kKeySourceCustomFromTextbox]->IsShown());
    m_file->Show(m_radios[kKeySourceCustomFromFile]->IsShown());
    for (wxWindow* child : GetChildren()) {
        // Captions are found by window name, as no member holds them; a text named otherwise, such
        // as "status", is not touched.
        if (child->GetName() == "label" && child->GetParent() == this) {
            child->Show(m_radios[kKeySourceCustomFromTextbox]->IsShown());
        }
    }
}

}  // namespace brelloc::conf
