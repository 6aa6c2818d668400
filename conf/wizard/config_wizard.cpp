/*
 * Leads the user through setting up a machine, one page at a time in a window of constant size.
 * The sign-in answer and the selection's totals fill m_conditions, NextPage and PrevPage choose
 * the way from it, and ShowPage makes the change. The service's answers enter through the On...
 * methods; slow store work goes through OffThread to a single worker and returns to the GUI
 * thread. Finish applies the collected choices as a chain of steps, then tells the host. m_busy,
 * m_applying and m_ended keep out clicks and late answers, so code that acts on either must test
 * them.
 */
#include "conf/wizard/config_wizard.h"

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
#include "conf/wizard/device_kind_page.h"
#include "conf/wizard/encryption_page.h"
#include "conf/wizard/existing_key_page.h"
#include "conf/wizard/final_page.h"
#include "conf/wizard/keyless_page.h"
#include "conf/wizard/keyless_replace_page.h"
#include "conf/wizard/keyless_sign_in_page.h"
#include "conf/wizard/network_cred_page.h"
#include "conf/wizard/partner_dialog.h"
#include "conf/wizard/quota_offer.h"
#include "conf/wizard/replace_page.h"
#include "conf/wizard/restore_page.h"
#include "conf/wizard/seeding_page.h"
#include "conf/wizard/sets_page.h"
#include "conf/wizard/sign_in_page.h"
#include "conf/wizard/sign_on_dialogs.h"
#include "conf/wizard/summary_page.h"
#include "conf/wizard/wizard_page_parts.h"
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

// Empty unless a test filled it; a filled one answers OfferKeyFile in place of the file dialog.
// Being a function's static, it is made at its first use.
std::function<wxString()>& KeyFileChooser() {
    static std::function<wxString()> chooser;
    return chooser;
}

// Sets queued (by the command line or an administrator) while the machine was not set up join
// the selection, as the service's own set-up does: at the sign-in, so that the sets page counts
// them, and again at the end for those queued since. On the worker.
void ImportQueuedSets() {
    // Where the sets are forced, the queued ones are not taken over, but the queue is emptied all
    // the same.
    if (!OptionsSettings::GetForceSets()) {
        ImportEnqueuedBackupSets();
    }
    ClearEnqueuedBackupSets();
}

}  // namespace

// Each segment of the band takes two colours, and there is one stop more than there are segments.
// Six colours give three segments with stops 0, 33, 66 and 100; five lose the last and give 0, 50,
// 100; a single colour is doubled into a plain band; none gives white to light grey.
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
    // Added by itself because the division rounds down: three segments of 33 would end at 99.
    stops.push_back(100);
}

// The parent is looked up by name, so the wizard must have made its "pagearea" panel before it
// builds a page. The page stays hidden until ShowPage picks it.
WizardPagePanel::WizardPagePanel(ConfigWizard* wizard, WizardPage id, const wxString& title)
    : wxPanel(wizard->FindWindow("pagearea"), wxID_ANY),
      m_wizard(wizard),
      m_id(id),
      m_title(title) {
    Hide();
}

ConfigWizard::ConfigWizard(WizardHost host, const wxString& user, const wxString& password,
                           int activationType)
    : wxDialog(nullptr, wxID_ANY, wxString::Format("%s Setup", WizardProduct()), wxDefaultPosition,
               wxDefaultSize, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxFULL_REPAINT_ON_RESIZE),
      m_host(std::move(host)),
      m_activationType(activationType) {
    SetName("wizard");
    auto* top = new wxBoxSizer(wxVERTICAL);

    m_header = new GradientPanel(this, "header");
    std::vector<wxColour> brand;
    // The colours are read up to the first gap, twenty at most: a brand with 4050, 4051 and 4053
    // gives two.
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
    m_configureFirst = new wxButton(this, 180, WizardText(20286, "Configure first"));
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
    // Without this flag m_info stays null, and ShowInfoPanel then does nothing.
    if (Branding::GetFlag(5108)) {
        m_info = BuildInfoPanel();
        top->Add(m_info, 0, wxEXPAND);
        m_info->Hide();
    }
    Bind(wxEVT_CLOSE_WINDOW, &ConfigWizard::OnClose, this);
    // The Escape key must not stand for the Cancel button here.
    SetEscapeId(wxID_NONE);

    m_conditions.activationType = activationType;
    BuildPages(user, password);
    const wxSize size(620, 460);
    // Minimum and maximum are the same, which keeps the user from resizing the window;
    // ShowInfoPanel has to move both.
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
        const wxString text = WizardText(id, fallback);
        const wxString formatted = Branding::FormatString(form, {text});
        return formatted.empty() ? text : formatted;
    };
    auto* bold = PageLabel(panel, filled(20501, 20320, "Short of storage?"), "infotitle");
    bold->SetFont(bold->GetFont().Bold());
    texts->Add(bold, 0, wxALIGN_RIGHT);
    texts->Add(
        PageLabel(panel, filled(20502, 20339, "See what more storage would cost."), "infotext"), 0,
        wxALIGN_RIGHT);
    row->AddStretchSpacer(1);
    row->Add(texts, 0, wxALIGN_CENTER_VERTICAL | wxBOTTOM, 15);
    auto* button = new wxButton(panel, 182, WizardText(20503, "Info"), wxDefaultPosition,
                                wxDefaultSize, 0, wxDefaultValidator, "infobutton");
    row->Add(button, 0, wxALIGN_CENTER_VERTICAL | wxALL, 3);
    sizer->Add(row, 1, wxEXPAND | wxLEFT | wxRIGHT, 14);
    panel->SetSizer(sizer);
    button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        // The button sits on the band, outside the pages. Only while the sets page is current does
        // a click mean something, and the cast relies on that page being there.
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
        // Remembered, so that hiding takes off exactly what showing added even if the band's best
        // size has changed in between.
        m_infoHeight = m_info->GetBestSize().y;
    }
    size.y += show ? m_infoHeight : -m_infoHeight;
    // The old minimum has to go first, as the new maximum lies below it when the band is hidden:
    // with a band 40 high, a minimum of 500 would meet a maximum of 460.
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
    // First of all, because the jobs hold a pointer to this wizard; what they have already posted
    // to it is dropped with the window.
    m_worker.Stop();
    m_selection.reset();
}

void ConfigWizard::StartSelection() {
    if (Page(WizardPage::Sets) == nullptr) {
        return;
    }
    // A second sign-in may be for another account, so the earlier session goes and its result is
    // forgotten. With m_selectionLoaded false, ShowPage waits for the new count.
    m_selection.reset();
    m_selectionLoaded = false;
    m_conditions.useSets = false;
    m_selection = std::make_unique<SelectionSession>();
    // Before Start, so that the first result cannot be missed.
    m_selection->Listen([this](const SelectionResult& result) { OnSelection(result); });
    m_selection->Start();
}

void ConfigWizard::OnSelection(const SelectionResult& result) {
    if (m_ended) {
        return;
    }
    // The first result of this kind says that the selection is loaded: it settles which page comes
    // and lets the scanning dialog, if one is open, end. Later results go to the sets page.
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

// Needs a live m_selection: OnSelection is called by one, and UpdateSetsPageChoice tests for it.
void ConfigWizard::UpdateUseSetsPage() {
    const SelectionTotals totals = m_selection->Totals();
    // With no files selected the size counts as 0, whatever the byte total says.
    m_conditions.useSets =
        SelectionPassesQuota(m_quota, m_quotaUsed, totals.files > 0 ? totals.bytes : 0);
}

void ConfigWizard::UpdateSetsPageChoice(const AccountStorage& storage) {
    m_quota = storage.quota;
    m_quotaUsed = storage.used;
    static_cast<SummaryPage*>(Page(WizardPage::Summary))->SetQuota(m_quota, m_quotaUsed);
    // Before the selection is loaded its totals mean nothing yet; OnSelection then makes the
    // choice with the quota stored above.
    if (m_selection && m_selectionLoaded) {
        UpdateUseSetsPage();
    }
    // The user may be looking at the sets page when the quota changes: it is entered anew if it is
    // still called for, else the summary replaces it.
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
    // A mask with one bit or none offers no choice. Taking 1 away flips the lowest set bit and
    // those below it: 4 & 3 is 0, so 4 is single, while 6 & 5 is 4, so 6 is not.
    const bool single = mask == 0 || (mask & (mask - 1)) == 0;
    return !single && m_outcome.existingKeyHash.empty() && Page(WizardPage::Encryption) != nullptr;
}

void ConfigWizard::ChangeEncryption() {
    // The key choice as a page of its own, after which the summary (or the sets) come back.
    m_conditions.showEncryption = true;
    ShowPage(WizardPage::Encryption);
}

// Runs `work` on the worker and the function it returns on the GUI thread. `work` must leave
// windows alone and put what touches them into that function, which may be empty. Once the wizard
// has ended the function is dropped, so nothing that has to happen may depend on it. Jobs run one
// after another, in the order posted.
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
        // The page area owns the panels as their parent window; m_pages only points to them.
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
    // From here on the pages are built for every activation type, as is the sign-in page above, so
    // other methods cast the result of Page() for them without a null test. The pages of types 1
    // and 4 need the test, or a check of m_current.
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
    // Nothing is shown and the host's `finished` is not called, so the caller has to act on the
    // false.
    if (first == WizardPage::None) {
        return false;
    }
    Show();
    ShowPage(first);
    return true;
}

// Makes `id` the current page; an id that was not built leaves everything as it is. For the sets
// and the summary the call may block in a modal dialog until the selection is loaded, and may then
// show the other of the two.
void ConfigWizard::ShowPage(WizardPage id) {
    WizardPagePanel* page = Page(id);
    if (page == nullptr) {
        return;
    }
    if ((id == WizardPage::Sets || id == WizardPage::Summary) && m_selection &&
        !m_selectionLoaded) {
        // Which of the two comes depends on what the selection adds up to.
        ScanningFilesDialog scanning(this, nullptr, {}, {}, [this] { m_cancelConfirmed = true; });
        // Set only while the dialog is on this stack frame; OnSelection uses it to report the
        // load, which ends the wait.
        m_scanning = &scanning;
        const int end = scanning.ShowModal();
        m_scanning = nullptr;
        // A leave already confirmed in the scanning dialog has set m_cancelConfirmed, so the close
        // reaches CancelSetup without a second question.
        if (end == ScanningFilesDialog::kAbandoned) {
            Close();
            return;
        }
        // Other events ran during the modal wait, so the wizard may have ended meanwhile.
        if (m_ended || !m_selectionLoaded) {
            return;
        }
        // A request for the summary can thus turn into the sets page, and the other way round,
        // according to the totals just counted.
        id = m_conditions.useSets ? WizardPage::Sets : WizardPage::Summary;
        page = Page(id);
    }
    for (auto& [other, panel] : m_pages) {
        if (other != id) {
            panel->Hide();
        }
    }
    // Set before Entered and UpdateButtons: the buttons are worked out from m_current, and the
    // page's own code may ask for it.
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
    // On the sign-in and replace pages, having no next page does not mean that the set-up is
    // complete, so "Next >" stays there.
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
    // A host without a send function counts as a service that cannot be reached.
    return m_host.send && m_host.send(message);
}

void ConfigWizard::Next() {
    WizardPagePanel* page = Page(m_current);
    // The page is asked last, so its checks and questions run only when the wizard is free to move
    // on. A page that refuses stays current.
    if (page == nullptr || m_busy || m_ended || !page->LeaveForward()) {
        return;
    }
    // Worked out after LeaveForward, because leaving a page may change the conditions the order
    // depends on.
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

// Applies the choices in a chain: the key to the service, the store, the seed disks, then the
// configured marks. The call returns before the chain has ended; `end` reaches the host only if
// each step succeeded. After a failure the wizard stays open and Finish can be pressed again.
void ConfigWizard::Finish(WizardEnd end) {
    if (m_applying) {
        return;
    }
    const EncryptionChoice& choice = m_choice.Current();
    // Checked before anything is sent, so nothing has changed when this is refused.
    if (choice.type == kEncryptionNotChosen) {
        ShowFinishError("No encryption key was chosen: go back and choose one.");
        return;
    }
    // `escrow` and `source` are bit masks: with an escrow mask of 6, a source of 4 sets the flag
    // and a source of 1 does not. The legacy keys go along only with a key typed in or read from a
    // file; otherwise the list is empty.
    const pipe::EncryptionPipeMessage encryption(
        choice.type, choice.key, (m_policy.escrow & choice.source) != 0,
        (choice.source & (kKeySourceCustomFromTextbox | kKeySourceCustomFromFile)) != 0
            ? m_legacyKeys
            : std::vector<std::string>(),
        KeyHashBytes(m_outcome.existingKeyHash), m_loginEncryption);
    m_applying = true;
    SetBusy(true);
    // The steps run on after Finish has returned, so what one passes to another cannot be a local:
    // the store step fills both of these on the worker, and later ones read them.
    auto storeError = std::make_shared<wxString>();
    auto seedWorkBefore = std::make_shared<bool>(false);
    const bool seeding = m_current == WizardPage::Seeding;
    ApplySteps steps;
    steps.sendEncryption = [this, encryption] { return SendToService(encryption); };
    steps.saveStore = [this, storeError, seedWorkBefore,
                       saveStore = m_host.saveStore](std::function<void(bool)> next) {
        OffThread([=] {
            const bool saved = saveStore && saveStore(*storeError);
            // The queued sets join only a selection that was saved. Whether there is seed work is
            // noted now, before the next steps change the targets, for markConfigured to compare.
            if (saved) {
                ImportQueuedSets();
                *seedWorkBefore = StateSettings::HasDataSeedWork();
            }
            // `next` is handed back and not called here, so the chain goes on in the GUI thread,
            // where the pages may be touched.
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
            // Registered anew only when the answer changed, for example from true to false because
            // the targets of an earlier set-up were just cleared.
            if (marked && StateSettings::HasDataSeedWork() != *seedWorkBefore) {
                RegisterMyComputerNamespace();
            }
            // Each write runs only if those before it succeeded, so the configured mark is not
            // stored without both scan flags. After a failure the earlier writes stay, and the
            // next Finish repeats them all.
            marked = marked && StateSettings::SetFsScan(true) && StateSettings::SetSetScan(true) &&
                     StateSettings::SetConfigured(true) &&
                     StateSettings::Section()->SetInt("activationtype", type) &&
                     StateSettings::SetDataSeedNasUsed(wxArrayString()) &&
                     StateSettings::SetLastSuccessfulSeedTime(wxDateTime(std::time_t{0}));
            return std::function<void()>([next, marked] { next(marked); });
        });
    };
    ApplySetup(std::move(steps), [this, end, storeError](ApplyFailure failure) {
        // Cleared first, whatever the outcome, so that a failed Finish can be tried again.
        m_applying = false;
        SetBusy(false);
        switch (failure) {
            case ApplyFailure::None:
                // Set before the window is hidden and the host called, so that answers still
                // arriving are ignored. The host comes last, and nothing of the wizard is touched
                // after it.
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
    // No leaving while the choices are applied: OffThread drops its continuations once m_ended is
    // set, which would break the chain off between two steps.
    if (m_ended || m_applying) {
        return;
    }
    // Skipped when the user has already confirmed, as in the scanning dialog. Any answer but Yes
    // keeps the wizard open.
    if (!m_cancelConfirmed &&
        Ask(this, wxString::Format("%s Setup", WizardProduct()),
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
    // A close that can be refused becomes a cancel with its question, and CancelSetup only hides
    // the window. A forced close, or one after the end, is left to the default handling.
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
    // 0 when randomKey was made, else the error that TakeLoginResult passes to ApplyKeyPolicy
    // along with an empty key.
    std::uint32_t randomResult = 0;
    std::string randomKey;
};

void ConfigWizard::OnLoginResult(const pipe::LoginResultPipeMessage& login) {
    // A pending result is no answer yet; the page goes on waiting for the final one.
    if (m_ended || login.result == kSignInPending || login.result == kSignInPendingToo) {
        return;
    }
    if (!SignInPageCurrent()) {
        return;  // nobody here asked
    }
    // A failure needs nothing from the stores, so the page hears of it at once.
    if (login.result != 0) {
        if (WizardPagePanel* page = Page(m_current)) {
            page->OnLoginResult(login.result);
        }
        return;
    }
    // The message belongs to the caller and may be gone by the time the worker runs, so the job
    // keeps a clone. A clone has the type of its original, which makes the cast valid.
    std::shared_ptr<pipe::LoginResultPipeMessage> copy(
        static_cast<pipe::LoginResultPipeMessage*>(login.Clone().release()));
    // Read here because m_current belongs to the GUI thread and may have changed before the job
    // runs.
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
        // A failure does not stop the sign-in: it is kept, and matters only if the policy turns
        // out to ask for this key.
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

// Takes over a successful sign-in on the GUI thread: the policy decides on the key first, and only
// if it raises no error do the pages, the quota and the selection follow. In either case the page
// that asked is told the policy's result, not the service's.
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
        // An account that already has a key keeps the encryption page in the way, even where the
        // policy alone would have left it out.
        if (m_conditions.existingKey) {
            m_conditions.showEncryption = true;
        }
        static_cast<EncryptionPage*>(Page(WizardPage::Encryption))->SetEscrowed(login.escrowedKeys);
        static_cast<SeedingPage*>(Page(WizardPage::Seeding))->SetSeedingMode(login.seedingMode);
        static_cast<SummaryPage*>(Page(WizardPage::Summary))
            ->SetQuota(login.quota, login.quotaUsed);
        // Stored before StartSelection, whose result OnSelection weighs against this quota.
        m_quota = login.quota;
        m_quotaUsed = login.quotaUsed;
        if (auto* sets = dynamic_cast<SetsPage*>(Page(WizardPage::Sets))) {
            sets->SetAccount(reads.forceSets, reads.offer);
        }
        // The sign-in brought the account's sets into conf.dat: count them now.
        StartSelection();
    }
    // Last, because the page may move on at once, and NextPage then reads the conditions set
    // above.
    if (WizardPagePanel* page = Page(m_current)) {
        page->OnLoginResult(m_outcome.result);
    }
}

// The pages that can have asked for a sign-in. On any other page OnLoginResult drops the answer.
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
    // Null when the user is no longer on a page of the keyless sign-in; the outcome is then
    // dropped.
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
    // The choice leads to a new outcome, which is shown by this same method. A cancelled chooser
    // hands the flow an empty name, so the flow decides what follows.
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
    // Reading the id and the edition here would make the GUI thread wait on a store, so the answer
    // is copied and goes to the flow afterwards.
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
    // A code can arrive after the user has left the page or the wait was given up; it must not
    // bring the wizard to the front.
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
        // The sign-in page is built for every activation type, so Page() is not null here.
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

// True means the caller may move on now. False means either that the user refused the key, and
// `saved` is never called, or that the key file is being written, and `saved` moves on later. A
// caller must therefore not treat false as a plain refusal.
bool ConfigWizard::ConfirmKey(std::function<void()> saved) {
    if (m_choice.NeedsConfirmation()) {
        if (Ask(this, WizardText(1221, "Personal key"),
                "Keep your personal key safe. Without it nobody, not even the backup service, "
                "can restore your files.\n\nUse this key?",
                AlertBox::Icon::Warning, AlertBox::Buttons::OkCancel) != wxID_OK) {
            return false;
        }
    }
    // Recorded also where no question was needed, before the key file is offered.
    m_choice.Confirmed();
    return OfferKeyFile(std::move(saved));
}

bool ConfigWizard::OfferKeyFile(std::function<void()> saved) {
    if (!m_choice.NeedsKeyFileOffer(m_policy.promptSave) ||
        Ask(this, WizardText(1213, "Save your key"),
            "Save the key to a file, so that you can restore your files on another "
            "computer?") != wxID_YES) {
        return true;  // asked again at the next confirmation
    }
    wxString path;
    if (KeyFileChooser()) {
        path = KeyFileChooser()();
    } else {
        wxFileDialog chooser(this, "Select a file", wxStandardPaths::Get().GetDocumentsDir(),
                             wxString::Format("%s key.key", WizardProduct()), "*.*",
                             wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
        if (chooser.ShowModal() == wxID_OK) {
            path = chooser.GetPath();
        }
    }
    // Choosing no file does not hold the user up. KeyFileOffered is not called, so the offer can
    // come again.
    if (path.empty()) {
        return true;
    }
    // Written on the worker: the chosen place may be a slow or stalled disk.
    SetBusy(true);
    // The bytes are made here, in the GUI thread that owns m_choice; the worker gets a copy.
    // `mutable` lets the job move `saved` on into its result.
    OffThread([this, path, bytes = KeyFileBytes(m_choice.Current().key),
               saved = std::move(saved)]() mutable {
        const platform::DWORD written = platform::replacePrivateFile(path.utf8_string(), bytes);
        return std::function<void()>([this, path, written, saved = std::move(saved)] {
            SetBusy(false);
            // 0 is success. Only then is the offer marked as done, and `saved` continues what the
            // false below held up.
            if (written == 0) {
                m_choice.KeyFileOffered();
                saved();
                return;
            }
            Ask(this, WizardText(1213, "Save your key"),
                wxString::Format("The key could not be saved to %s (error %u).", path,
                                 static_cast<unsigned>(written)),
                AlertBox::Icon::Error, AlertBox::Buttons::Ok);
            // The user is asked again after a failure. True now means no further file is wanted,
            // and since the first caller was already told false, `saved` has to be called here.
            // False means another write has begun, which will call it.
            if (OfferKeyFile(saved)) {
                saved();
            }
        });
    });
    // Not a refusal: the write is under way, and `saved` carries on from there.
    return false;
}

void ConfigWizard::SetKeyFileChooserForTesting(std::function<wxString()> chooser) {
    KeyFileChooser() = std::move(chooser);
}

}  // namespace brelloc::conf
