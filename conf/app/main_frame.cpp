/*
 * Builds the configuration program's main window and keeps it current: the tabs, the row below
 * them and the status bar. The constructor wires the parts together around one selection session,
 * which the Sets and Files tabs, the quota figures and the closing guard share. After that, timers
 * drive the window: one refreshes the selection's figures, one the worker's phase, and one waits
 * for the Restore tab to become idle. The service's state comes in through ShowStatus and is
 * merged with the worker's phase in Display. Closing runs through the guard, whose callbacks ask,
 * save, start the first backup and request a rescan.
 */
#include "conf/app/main_frame.h"

#include <algorithm>

#include <wx/accel.h>
#include <wx/button.h>
#include <wx/datetime.h>
#include <wx/dcclient.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/utils.h>

#include "conf/account/account_links.h"
#include "conf/app/conf_app.h"
#include "conf/app/help_address.h"
#include "conf/app/main_tabs.h"
#include "conf/app/welcome_panel.h"
#include "conf/closing/closing_guard.h"
#include "conf/closing/save_checks.h"
#include "conf/closing/tab_changes.h"
#include "conf/closing/window_place.h"
#include "conf/controls/background_panel.h"
#include "conf/controls/busy_animation.h"
#include "conf/controls/segmented_gauge.h"
#include "conf/controls/skinned_button.h"
#include "conf/controls/tabbed_view.h"
#include "conf/files/files_panel.h"
#include "conf/options/options_panel.h"
#include "conf/quota/quota_area.h"
#include "conf/quota/quota_display.h"
#include "conf/restore/restore_panel.h"
#include "conf/seeding/seed_dialogs.h"
#include "conf/selection/selection_session.h"
#include "conf/sets/sets_panel.h"
#include "conf/shelldialogs/other_user_box.h"
#include "conf/startup/elevation.h"
#include "conf/wizard/alert_box.h"
#include "conf/worker/background_worker.h"
#include "gui/address/address.h"
#include "gui/history/history_panel.h"
#include "gui/storeworker/store_worker.h"
#include "gui/widgets/hyperlink.h"
#include "gui/widgets/skinfonts.h"
#include "platform/directory.h"
#include "platform/systemstate.h"
#include "service/branding/branding.h"
#include "service/settings/statesettings.h"

namespace brelloc::conf {

namespace {

constexpr int kGaugeWidth = 160;
constexpr int kRestoreTickMs = 100;
constexpr int kQuotaTickMs = 250;
// Fields 0 to 2 hold the state's text, the busy animation and the gauge; the figures start after
// them.
constexpr int kFirstQuotaField = 3;
constexpr int kEmptyFieldWidth = 8;
constexpr int kFieldPadding = 20;
constexpr int kGripWidth = 20;  // the size grip at the last field's end
// At one look per 100 ms this is 600 looks; after that the folder is opened whether or not the tab
// is idle.
constexpr int kRestoreWaitMs = 60000;
// The worker's phase is looked at more often while the selection loads.
constexpr int kPhaseTickMs = 250;
constexpr int kLoadedPhaseTickMs = 350;
// The worker's progress index at which the dots after the phase's text move on.
constexpr int kScanningPhase = 4;
const wxSize kDefaultSize(960, 600);
const wxSize kMinimumSize(550, 150);

// The tabs' requests go through the application's connection to the service.
bool SendToService(const pipe::PipeMessageBase& message) {
    // Looked up at each call; with no ConfApp running the message counts as not sent.
    auto* app = dynamic_cast<ConfApp*>(wxTheApp);
    return app != nullptr && app->SendPipeMessage(message);
}

}  // namespace

// The order matters: the session comes before the tabs that take it, the expiry row before the
// first visibility update that reads m_expired, and the status bar, gauge and closing guard before
// the first ShowStatus and before events can reach the handlers that use them.
MainFrame::MainFrame(const wxString& title, TabId startTab)
    : wxFrame(nullptr, wxID_ANY, title, wxDefaultPosition, kDefaultSize) {
    InitSkinFonts();
    SetName("mainframe");
    SetBackgroundColour(*wxWHITE);
    m_tabs = new TabbedView(this);
    m_tabs->SetSkinStyle(TabbedView::kMainTabs);
    const wxString product =
        Branding::GetText(1002).empty() ? wxString("Backup") : Branding::GetText(1002);
    const TabsShown shown = ReadTabsShown();
    const auto add = [this](TabId id, wxWindow* page) { AddTab(id, page); };
    if (shown.welcome) {
        m_welcome = new WelcomePanel(m_tabs, product);
        add(TabId::Welcome, m_welcome);
    }
    // The window owns the selection's session; it goes after the tabs that listen to it.
    auto* selection = new SelectionSession();
    // Changes stay pending until Save or the closing question's "Yes".
    selection->HoldChangesUntilSave();
    SetClientObject(selection);
    // A selection the administrator forces is shown, never changed here.
    // The Sets tab locks itself under "forcesets": its sets and their files still show.
    auto* sets = new SetsPanel(m_tabs, *selection);
    add(TabId::Sets, sets);
    auto* files = new FilesPanel(m_tabs, *selection, {}, SendToService);
    files->Enable(!shown.filesForced);
    add(TabId::Files, files);
    // Started once both selection tabs are built on the session and changes are already held back
    // until Save.
    selection->Start();
    auto* options = new OptionsPanel(m_tabs, SendToService, selection);
    m_options = options;
    add(TabId::Options, options);
    add(TabId::History, new gui::HistoryPanel(m_tabs, SendToService));
    // Restores may be left to the account's site, wait while a seeding disk is prepared, and
    // for the first backup.
    if (shown.restore) {
        m_restore = new RestorePanel(m_tabs, SendToService);
        add(TabId::Restore, m_restore);
    }
    // Below the tabs: the quota area, and for a user outside the admin group the way to the
    // rights that the shared settings need.
    m_quota = ReadQuotaAccount();
    auto* bottom = new wxBoxSizer(wxHORIZONTAL);
    wxSizer* expiry = CreateExpiryRow();
    // The web restore link takes the expiry notice's place, so the two are not shown together.
    if (expiry == nullptr) {
        m_webRestoreLink = CreateWebRestoreLink(this, SendToService);
        if (m_webRestoreLink != nullptr) {
            expiry = new wxBoxSizer(wxHORIZONTAL);
            expiry->Add(m_webRestoreLink, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 4);
        }
    }
    // With a limit, the quota column takes the row's spare width. Without one, the spacer below
    // does, which keeps the buttons at the right edge in both cases.
    if (m_quota.Limited()) {
        auto* column = new wxBoxSizer(wxVERTICAL);
        m_quotaArea = new QuotaArea(this, m_quota.UsedKnown());
        m_quotaArea->Hide();  // until a tab that shows it
        column->Add(m_quotaArea, 0, wxEXPAND);
        if (expiry != nullptr) {
            column->Add(expiry, 0, wxTOP, 3);
        }
        bottom->Add(column, 1, wxEXPAND | wxRIGHT, 10);
        m_account = CreateAccountButton(this, SendToService);
        if (m_account != nullptr) {
            m_account->Hide();  // with the quota area
            bottom->Add(m_account, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 25);
        }
    } else {
        if (expiry != nullptr) {
            bottom->Add(expiry, 0, wxALIGN_CENTER_VERTICAL);
        }
        bottom->AddStretchSpacer();
    }
    if (IsProcessUnelevated()) {
        auto* link = new wxHyperLink;
        const wxString label = Branding::GetText(1612);
        link->Create(this, wxID_ANY,
                     label.empty() ? wxString("Change settings for every user") : label,
                     "adminlink");
        link->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ExplainAdministratorRights(); });
        bottom->Add(link, 0, wxALIGN_BOTTOM | wxBOTTOM, 3);
        m_adminLink = link;
    }
    const wxString saveLabel = Branding::GetText(1325);
    const wxString cancelLabel = Branding::GetText(1326);
    m_save = new wxButton(this, wxID_ANY, saveLabel.empty() ? wxString("&Save") : saveLabel,
                          wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "save");
    m_cancel = new wxButton(this, wxID_ANY, cancelLabel.empty() ? wxString("Cancel") : cancelLabel,
                            wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "cancel");
    // Both go through the closing guard: Save as the answer "Yes" does, Cancel as the window's
    // close does.
    m_save->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { m_closing->SaveAndClose(); });
    // It changes state only as the tabs' changes come and go, never under the pointer after a
    // click (a save under way keeps the changes until it ends; a second click saves nothing
    // again): GTK would draw it disabled until the pointer crosses it.
    m_save->Bind(wxEVT_UPDATE_UI, [this](wxUpdateUIEvent& event) {
        const auto* app = dynamic_cast<ConfApp*>(wxTheApp);
        // The first backup keeps Save enabled even when no tab has changes, since saving is what
        // starts it.
        event.Enable(!m_closing->ChangedTabs().empty() ||
                     (app != nullptr && app->FirstBackupAtSave()));
    });
    m_cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Close(); });
    // The Save label's marked letter, with Alt and with Alt+Shift.
    if (const auto key = SaveAcceleratorKey(m_save->GetLabel())) {
        const int id = m_save->GetId();
        // Both entries carry the Save button's id but arrive as a menu event, so the frame handles
        // that event itself, with the same call as the click.
        wxAcceleratorEntry keys[] = {{wxACCEL_ALT, static_cast<int>(*key), id},
                                     {wxACCEL_ALT | wxACCEL_SHIFT, static_cast<int>(*key), id}};
        SetAcceleratorTable(wxAcceleratorTable(2, keys));
        Bind(
            wxEVT_MENU, [this](wxCommandEvent&) { m_closing->SaveAndClose(); }, id);
    }
    // Help and the support link share one place: the link is tried when the brand offers no help.
    if (HelpAvailable()) {
        const wxString label = Branding::GetText(20363);
        m_help = new wxButton(this, wxID_ANY, label.empty() ? wxString("Help") : label,
                              wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "help");
        m_help->Bind(wxEVT_BUTTON, [this, options](wxCommandEvent&) {
            const wxString address = HelpAddress(CurrentTab(), options->Pages().GetSelection());
            // An empty address opens nothing and gives no warning; the warning is for an address
            // that failed to open.
            if (!address.empty() && !gui::OpenAddress(address)) {
                wxLogWarning("The help page could not be opened.");
            }
        });
        bottom->Add(m_help, 0, wxALIGN_BOTTOM | wxLEFT, 8);
    } else if (wxHyperLink* support = CreateSupportLink(this)) {
        bottom->Add(support, 0, wxALIGN_BOTTOM | wxLEFT, 8);
    }
    for (wxButton* button : {m_save, m_cancel}) {
        bottom->Add(button, 0, wxALIGN_BOTTOM | wxLEFT, 8);
    }
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_tabs, 1, wxEXPAND);
    sizer->Add(bottom, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP | wxBOTTOM, 7);
    SetSizer(sizer);
    RestoreWindowPlace(*this, ReadWindowPlace(), kDefaultSize, kMinimumSize);

    // The service's state, the busy animation and its gauge; then the selection against the
    // quota (the quota, the selection's size, the space left, the file count).
    // The figures' fields take what their texts need; the state's text the rest.
    std::vector<int> widths = {-1, 24, kGaugeWidth + 12};
    // One field fewer than StatusFieldWidths returns is added to the three fixed ones: 5 entries
    // make 3 + 5 - 1 = 7 fields, with the figures in 3 to 6. ShowSelectionFigures sets new widths
    // only when its count equals this one.
    widths.resize(widths.size() + StatusFieldWidths(m_quota).size() - 1, kEmptyFieldWidth);
    auto* bar = new CustomStatusBar(this, static_cast<int>(widths.size()));
    SetStatusBar(bar);
    bar->SetStatusWidths(static_cast<int>(widths.size()), widths.data());
    bar->SetBusyField(1);
    m_busy = &bar->Busy();
    m_selection = selection;
    // The figures are polled, not pushed: ShowSelectionFigures returns early while the totals stay
    // the same.
    m_quotaTimer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { ShowSelectionFigures(); });
    m_quotaTimer.Start(kQuotaTickMs);
    m_gauge = new SegmentedGauge(bar, kGaugeWidth);
    m_gauge->SetRange(kGaugeRange);
    m_gauge->AddSegment(wxColour(31, 95, 168));
    m_gauge->AddSegment(wxColour(140, 182, 230));
    bar->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        PlaceStatusControls();
        // Lets the status bar handle its own resizing too.
        event.Skip();
    });
    m_restoreWait.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { OpenRestoreWhenReady(); });
    m_closing = std::make_unique<ClosingGuard>(*this);
    m_closing->Add(SelectionChanges(*selection));
    m_closing->Add(OptionsChanges(*options));
    m_closing->SetBeforeSave([this] {
        // Taken before the save, because afterwards the changes no longer count as unsaved.
        // m_selectionSaved adds a selection that was saved earlier in this window's life.
        m_savingSelection = m_selectionSaved || m_selection->HasUnsavedChanges();
        const SelectionTotals totals = m_selection->Totals();
        return AskBeforeSave(
            this, QuestionsBeforeSave(m_selection->Loaded(), totals.files, totals.bytes, m_quota));
    });
    m_closing->SetOnSaved([this] {
        auto* app = dynamic_cast<ConfApp*>(wxTheApp);
        if (app == nullptr) {
            return;
        }
        // The configured state is read before StartFirstBackup runs, so the message speaks of the
        // state before that start.
        if (m_savingSelection && StateSettings::GetConfigured()) {
            TellAlreadySetUp(this);
        }
        app->StartFirstBackup();
    });
    m_closing->SetOnClose([this, options](bool byUser) {
        // Stored first, while the window, its tab and its options page are still as the user left
        // them; OnClosing may open a dialog.
        StoreWindowPlace(
            CurrentWindowPlace(*this, m_tabs->GetSelection(), options->Pages().GetSelection()));
        OnClosing(byUser);
    });
    m_selectionListener = selection->Listen([this](const SelectionResult& result) {
        // Stays set once a save succeeded, so a later result without a save does not lose the
        // rescan request in OnClosing.
        m_selectionSaved = m_selectionSaved || result.saved;
        if (result.kind == RequestKind::InitializeModel) {
            m_phaseTimer.Start(kLoadedPhaseTickMs);
        }
    });
    // The figures are read on the store worker so that the window need not wait for them.
    // CallAfter brings them back to the window's thread, which alone touches m_seeding; until then
    // it is empty and OnClosing suggests nothing.
    m_reader = std::make_unique<gui::StoreWorker>();
    m_reader->Post([this] {
        // The suggestion is optional: a history this user cannot read only leaves it out.
        wxLogNull quiet;
        const SeedSuggestionInput figures = ReadSeedSuggestionInput(0);
        CallAfter([this, figures] { m_seeding = figures; });
    });
    m_tabs->Bind(wxEVT_TABVIEW_CHANGED, [this](wxCommandEvent& event) {
        UpdateQuotaAreaVisibility();
        UpdateStatusText();
        if (event.GetId() == static_cast<int>(TabId::Welcome) && m_welcome != nullptr) {
            m_welcome->RefreshLogo();
        }
        event.Skip();
    });
    m_phaseTimer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { UpdateStatusText(); });
    m_phaseTimer.Start(kPhaseTickMs);
    m_tabs->Bind(wxEVT_TABVIEW_CHANGING, [this](TabViewChangingEvent& event) {
        // A refused user is told why and the current tab stays. The vetoed event is not skipped,
        // so handling ends here.
        if (event.GetId() == static_cast<int>(TabId::Restore) && !RestoreAllowedOrTell()) {
            event.Veto();
            return;
        }
        event.Skip();
    });
    // A directory account's restores are its machine administrator user's: anyone else starts
    // on the welcome tab, told nothing until they ask for Restore.
    if (startTab == TabId::Restore && RestoreRefused()) {
        startTab = TabId::Welcome;
    }
    // Goes straight to the tab view: a refused Restore start was already replaced above, so no
    // message appears while the window opens.
    m_tabs->SelectTab(static_cast<int>(startTab));
    UpdateQuotaAreaVisibility();
    ShowStatus(StatusView{"Connecting to the backup service", true, 0.0f, 0.0f});
    PlaceStatusControls();
}

// The reader stops before the members go, as its job calls back into this window. The session is
// the window's client object, which wxWidgets deletes in a base class after this body, so
// unlistening still reaches a live object.
MainFrame::~MainFrame() {
    m_phaseTimer.Stop();
    m_reader->Stop();
    m_selection->Unlisten(m_selectionListener);
}

// Returns null when there is no notice, and the caller may then use the place for another link. A
// notice that says expired also sets m_expired, which keeps the quota area hidden on all tabs.
wxSizer* MainFrame::CreateExpiryRow() {
    const ExpiryNotice notice = CurrentExpiryNotice();
    if (!notice.shown) {
        return nullptr;
    }
    m_expired = notice.expired;
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    m_expiryNotice = new wxStaticText(this, wxID_ANY, notice.text, wxDefaultPosition, wxDefaultSize,
                                      0, "expirynotice");
    m_expiryNotice->SetForegroundColour(*wxRED);
    row->Add(m_expiryNotice, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
    m_renewalLink = CreateRenewalLink(this, SendToService);
    if (m_renewalLink != nullptr) {
        row->Add(m_renewalLink, 0, wxALIGN_CENTER_VERTICAL);
    }
    return row;
}

// The area shows on the Sets and Files tabs, and on the others while over the quota; expiry
// overrides both. This method and ShowSelectionFigures call each other, and that ends because each
// stores its new state (m_quotaAreaShown, m_overQuota) before the call, so the nested call finds
// no change.
void MainFrame::UpdateQuotaAreaVisibility() {
    if (m_quotaArea != nullptr) {
        const TabId tab = CurrentTab();
        const bool show = (tab == TabId::Sets || tab == TabId::Files || m_overQuota) && !m_expired;
        if (show != m_quotaAreaShown) {
            m_quotaAreaShown = show;
            m_quotaArea->Show(show);
            if (m_account != nullptr) {
                m_account->Show(show);
            }
            // Without this the unchanged totals would make ShowSelectionFigures return early. If
            // its throttle skips the call below, the next quota tick catches up.
            m_figuresShown = false;  // the status bar's fields change with it
            Layout();
            ShowSelectionFigures();
        }
    }
    // The notice is small beside the quota area, larger alone.
    const int points = m_quotaAreaShown ? 8 : 11;
    // Either may be null: there may be no notice, or a notice without a renewal link. Comparing
    // sizes first avoids a new layout at each tab change.
    for (wxWindow* window :
         {static_cast<wxWindow*>(m_expiryNotice), static_cast<wxWindow*>(m_renewalLink)}) {
        if (window != nullptr && window->GetFont().GetPointSize() != points) {
            wxFont font = window->GetFont();
            font.SetPointSize(points);
            window->SetFont(font);
            Layout();
        }
    }
}

void MainFrame::ExplainAdministratorRights() {
    const wxString product =
        Branding::GetText(1002).empty() ? wxString("Backup") : Branding::GetText(1002);
    Ask(this, "Administrator rights", AdministratorHowTo(product, wxGetUserId()),
        AlertBox::Icon::Information, AlertBox::Buttons::Ok);
}

// Runs after the window's place is stored. Without a saved selection there is nothing to tell the
// service and no seeding to suggest.
void MainFrame::OnClosing(bool byUser) {
    if (!m_selectionSaved) {
        return;
    }
    // The service reads the selection again at its next backup; what every change saved
    // meanwhile is already in the configuration.
    if (!RequestRescan(wxDateTime::Now())) {
        wxLogWarning(
            "The backup service was not asked to look at the changed selection again: "
            "it does at its next full scan.");
    }
    // The suggestion needs a user who is there to answer, the reader's figures and a loaded
    // selection whose size is known.
    if (!byUser || !m_seeding || !m_selection->Loaded()) {
        return;
    }
    SeedSuggestionInput input = *m_seeding;
    // A negative total is raised to 0 first: -1 cast to unsigned would become 18446744073709551615
    // bytes.
    input.selectedBytes =
        static_cast<std::uint64_t>(std::max<std::int64_t>(m_selection->Totals().bytes, 0));
    SuggestSeedingIfSlow(this, input);
}

// A status bar does not place child controls itself, so this runs after each resize and each
// change of widths. The gauge's field is 12 wider than the gauge, hence the 6 on its left; the
// height is centred.
void MainFrame::PlaceStatusControls() {
    auto* bar = static_cast<CustomStatusBar*>(GetStatusBar());
    bar->PlaceBusy();
    wxRect field;
    if (bar->GetFieldRect(2, field)) {
        m_gauge->SetSize(field.x + 6, field.y + (field.height - SegmentedGauge::kBarHeight - 2) / 2,
                         kGaugeWidth, SegmentedGauge::kBarHeight + 2);
    }
}

// Null means allowed, and that includes having no answer yet. The pointer leads into the
// application's own answer, so use it at once and do not keep it.
const pipe::MauAnswer* MainFrame::RestoreRefused() const {
    const auto* app = dynamic_cast<ConfApp*>(wxTheApp);
    return app != nullptr && app->Mau() && app->Mau()->refused ? &*app->Mau() : nullptr;
}

bool MainFrame::RestoreAllowedOrTell() {
    const pipe::MauAnswer* refused = RestoreRefused();
    if (refused == nullptr) {
        return true;
    }
    TellOtherUser(this, refused->name);
    return false;
}

void MainFrame::AddTab(TabId id, wxWindow* page) {
    const TabBrand brand = BrandOfTab(id);
    m_tabs->AddPage(static_cast<int>(id), brand.label, page, brand.tooltip, brand.image);
}

// The tab settings are read again at each call until the tab exists; calls after that change
// nothing.
void MainFrame::AddRestoreTabWhenDue() {
    if (m_restore != nullptr || !ReadTabsShown().restore) {
        return;
    }
    // The last tab: it goes at the end of the row.
    m_restore = new RestorePanel(m_tabs, SendToService);
    AddTab(TabId::Restore, m_restore);
}

// A refusal shows its message and leaves the tab as it was. Nothing is returned, so callers
// compare CurrentTab() afterwards.
void MainFrame::SelectTab(TabId tab) {
    if (tab == TabId::Restore && CurrentTab() != TabId::Restore && !RestoreAllowedOrTell()) {
        return;
    }
    m_tabs->SelectTab(static_cast<int>(tab));
}

void MainFrame::ShowStartTab(StartTab tab) {
    if (tab == StartTab::None) {
        return;
    }
    const TabId target = TabForStart(tab, CurrentTab());
    if (m_tabs->Button(static_cast<int>(target)) == nullptr) {
        return;  // the options leave it out
    }
    SelectTab(target);
    // The selected tab is checked again, since the schedule page matters only if Options really
    // came up.
    if (tab == StartTab::Schedule && CurrentTab() == TabId::Options) {
        m_options->Pages().SelectTab(OptionsPanel::kSchedulePage);
    }
}

// Called by the quota timer and after the quota area appears or goes. It does nothing until the
// selection is loaded or while the figures shown are still those of the current totals.
void MainFrame::ShowSelectionFigures() {
    if (!m_selection->Loaded()) {
        return;
    }
    const SelectionTotals totals = m_selection->Totals();
    if (m_figuresShown && totals == m_figuresOf) {
        return;
    }
    const std::uint32_t began = static_cast<std::uint32_t>(platform::GetTickCount64());
    // Checked before the totals are remembered: a skipped run leaves them marked as not shown, so
    // a later tick tries again. Ran at the end reports how long this run took.
    if (m_quotaThrottle.Skip(began)) {
        return;
    }
    m_figuresShown = true;
    m_figuresOf = totals;
    if (m_quotaArea != nullptr) {
        const QuotaFigures figures = ComputeQuotaFigures(m_quota, totals.bytes);
        m_quotaArea->ShowFigures(figures);
        // Over the quota the area shows on every tab.
        if (figures.overQuota != m_overQuota) {
            m_overQuota = figures.overQuota;
            UpdateQuotaAreaVisibility();
        }
    }
    const std::vector<wxString> fields =
        StatusFields(m_quota, totals.files, totals.bytes, m_quotaAreaShown);
    wxStatusBar* bar = GetStatusBar();
    std::vector<int> widths = {-1, 24, kGaugeWidth + 12};
    bool changed = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const int field = kFirstQuotaField + static_cast<int>(i);
        // Only texts that differ are written, which spares the bar needless redrawing.
        if (bar->GetStatusText(field) != fields[i]) {
            SetStatusText(fields[i], field);
            changed = true;
        }
        widths.push_back(fields[i].empty() ? kEmptyFieldWidth
                                           : bar->GetTextExtent(fields[i]).x + kFieldPadding);
    }
    // A last text 60 pixels wide gets 60 + 20 padding + 20 for the grip = 100.
    widths.back() += kGripWidth;
    // wxStatusBar expects as many widths as it has fields. New widths also move the gauge's field,
    // so the controls are placed again.
    if (changed && static_cast<int>(widths.size()) == bar->GetFieldsCount()) {
        bar->SetStatusWidths(static_cast<int>(widths.size()), widths.data());
        PlaceStatusControls();
    }
    m_quotaThrottle.Ran(began, static_cast<std::uint32_t>(platform::GetTickCount64()));
}

// A new request replaces one still waiting and starts its wait from zero. A path that is not on
// the disk counts as a file, even if it was a folder when it was backed up.
void MainFrame::OpenRestoreAt(const wxString& path) {
    SelectTab(TabId::Restore);
    if (CurrentTab() != TabId::Restore) {
        return;  // refused
    }
    const platform::DWORD attributes = platform::GetFileAttributesW(path.wc_str());
    const bool isFolder = attributes != platform::INVALID_FILE_ATTRIBUTES &&
                          (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
    m_restoreFolder = RestoreFolderFor(path, isFolder);
    // A file's row is selected in its folder; a file gone from the disk is what one restores.
    m_restoreItem = isFolder ? wxString() : path;
    m_restoreOpened.clear();
    m_restoreWaited = 0;
    OpenRestoreWhenReady();
}

// Called once directly and then by the timer until the tab is idle or the wait is used up. A
// non-empty m_restoreFolder marks a pending request; clearing it ends the wait at the latest on
// the next tick.
void MainFrame::OpenRestoreWhenReady() {
    if (m_restoreFolder.empty()) {
        m_restoreWait.Stop();
        return;
    }
    // The tab reads the backups' times first; a tab that never gets them stops the wait.
    if (m_restore == nullptr) {
        m_restoreFolder.clear();
        return;
    }
    if (!m_restore->Idle() && m_restoreWaited < kRestoreWaitMs) {
        m_restoreWaited += kRestoreTickMs;
        if (!m_restoreWait.IsRunning()) {
            m_restoreWait.Start(kRestoreTickMs);
        }
        return;
    }
    m_restoreWait.Stop();
    m_restore->OpenFolder(m_restoreFolder, m_restoreItem);
    m_restoreOpened = m_restoreFolder;
    m_restoreFolder.clear();
}

TabId MainFrame::CurrentTab() const {
    // Pages are added under their TabId's value, so the selection converts straight back.
    return static_cast<TabId>(m_tabs->GetSelection());
}

void MainFrame::ShowStatus(const StatusView& view) {
    // The service's view is kept apart from the worker's phase, so either can change and Display
    // merges the two anew.
    m_serviceView = view;
    Display();
}

void MainFrame::Display() {
    const StatusView view = WithWorkerPhase(m_serviceView, m_phase);
    m_shown = view;
    if (GetStatusBar()->GetStatusText(0) != view.text) {
        SetStatusText(view.text, 0);
    }
    if (view.busy) {
        m_busy->Start();
    } else {
        m_busy->Stop();
    }
    m_gauge->SetSegmentValue(0, view.sent);
    m_gauge->SetSegmentValue(1, view.prepared);
}

// Called on phase ticks and tab changes. On tabs other than Sets and Files the phase is empty, so
// leaving them removes the worker's phase from the display.
void MainFrame::UpdateStatusText() {
    const auto began = static_cast<std::uint32_t>(platform::GetTickCount64());
    if (m_phaseThrottle.Skip(began)) {
        return;
    }
    const TabId tab = CurrentTab();
    wxString phase;
    if (tab == TabId::Sets || tab == TabId::Files) {
        const BackgroundWorker& worker = m_selection->Worker();
        // Read once, so that the text and the dots' step below follow the same phase even if the
        // worker moves on meanwhile.
        const int index = worker.progressIndex;
        phase = WorkerPhaseText(index, worker.scanCounter, m_dots);
        if (index == kScanningPhase) {
            // The dots advance once per run that gets past the throttle, so the text changes while
            // scanning even if the counter stands still.
            m_dots = NextDots(m_dots);
        }
    }
    if (phase != m_phase) {
        m_phase = phase;
        Display();
    }
    m_phaseThrottle.Ran(began, static_cast<std::uint32_t>(platform::GetTickCount64()));
}

}  // namespace brelloc::conf
