/*
 * Shows the program's options as tabs over one shared model and saves what the user changes. Pages
 * edit the model and report back through OnChanged, which sets the Save and Undo buttons and the
 * status line. Apply sends the model through the pipe and the mobile rules through the selection
 * session; answers arrive later in OnPipeMessage and OnSelectionResult, which gather failures in
 * m_failed and redraw the status with ShowReport. Pages are made when first opened, so code
 * reaching for a page tests its pointer or asks m_pages to make it. The model is loaded before the
 * first page is built, and the listeners are attached after the widgets they update.
 */
#include "conf/options/options_panel.h"

#include <wx/button.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <filesystem>

#include "conf/controls/tabbed_view.h"
#include "conf/options/bandwidth_measure.h"
#include "conf/options/error_dialog.h"
#include "conf/options/local_backup_disks.h"
#include "conf/options/mobile_rules_panel.h"
#include "conf/options/option_pages.h"
#include "conf/options/pipe_listener.h"
#include "conf/options/proxy_dialog.h"
#include "conf/options/quota_dialogs.h"
#include "conf/options/share_check_dialog.h"
#include "conf/selection/selection_session.h"
#include "conf/startup/elevation.h"
#include "gui/widgets/alert_box.h"
#include "platform/desktopsocket.h"
#include "platform/errors.h"
#include "platform/locations.h"
#include "platform/sharedlibrary.h"
#include "platform/volumes.h"
#include "service/branding/branding.h"
#include "service/pipe/pipe_message.h"
#include "service/selection/backup_filesystem.h"
#include "service/settings/optionssettings.h"

namespace brelloc::conf {

void RestartStatusProgram() {
    // The user's own status program, where one runs (one not running starts in the new
    // language anyway). It answers at once and ends: a short wait.
    const std::string program = platform::productCodeName() + "stat";
    // ERROR_FILE_NOT_FOUND is taken to mean that no status program runs for this user, so it
    // passes silently; other failures are logged and the caller goes on.
    if (!platform::sendDesktopProgramRequest(platform::effectiveUserId(), program,
                                             platform::kRestartRequest, 5000) &&
        platform::GetLastError() != platform::ERROR_FILE_NOT_FOUND) {
        wxLogWarning("The status program was not restarted (error %u)",
                     static_cast<unsigned>(platform::GetLastError()));
    }
}

namespace {

// Returned by reference to one static string, so a path set for testing replaces the default for
// later lookups in this process.
std::string& ManagerServiceFile() {
    static std::string file =
        "/usr/share/dbus-1/system-services/org.freedesktop.ModemManager1.service";
    return file;
}

}  // namespace

// Gives 2 when the service file exists and 0 otherwise. The error_code overload does not throw, so
// a path that cannot be examined counts as absent and the Mobile tab is left out.
int MobileConnectionManagerState() {
    std::error_code error;
    return std::filesystem::exists(ManagerServiceFile(), error) ? 2 : 0;
}

// Call it before building a panel: the constructor looks for the file once, when it decides
// whether to add the Mobile tab.
void SetMobileManagerServiceFileForTesting(const std::string& file) {
    ManagerServiceFile() = file;
}

OptionsPanel::OptionsPanel(wxWindow* parent, PipeSender send, SelectionSession* selection)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "options"),
      m_send(std::move(send)),
      m_selection(selection),
      m_rules(wxLocale::GetLanguageCanonicalName(wxLocale::GetSystemLanguage())) {
    SetBackgroundColour(*wxWHITE);
    m_model.Load();
    // The networks page may not exist when the connections change; it is then simply skipped.
    m_connections = std::make_unique<NetworkConnections>([this] {
        if (m_networks != nullptr) {
            m_networks->ShowConnections();
        }
    });
    // Each page is made when first opened: the tab opens at the cost of the page it shows. A
    // page made later shows the model as it stands, so what is saved stays what the user
    // changed, and a locked value shows locked whenever its page is made.
    m_pages = new TabbedView(this, 5, 100);
    m_pages->AddLazyPage(
        kNotificationsPage, "Notifications",
        [this](wxWindow* parent) { return MakeNotifications(parent); },
        "Warnings, marks on files and the service's log");
    m_pages->AddLazyPage(
        kSchedulePage, "Schedule", [this](wxWindow* parent) { return MakeSchedule(parent); },
        "When backups run");
    m_pages->AddLazyPage(
        kPerformancePage, "Performance",
        [this](wxWindow* parent) { return MakePerformance(parent); },
        "How much of the network backups take");
    if (OptionsSettings::GetShowLocalBackup()) {
        m_pages->AddLazyPage(
            kLocalBackupPage, "Local backup",
            [this](wxWindow* parent) { return MakeLocalBackup(parent); },
            "A copy of your backups on this computer");
    }
    // Without a selection session the state is 0, so the block below can use m_selection without a
    // null test.
    const int manager =
        m_selection != nullptr && GetEnableMobileRulesTab() ? MobileConnectionManagerState() : 0;
    if (manager != 0) {
        if (manager == 1 && GetMobileUpgradeWarn()) {
            MobileUpgradeDialog warning(this);
            warning.ShowModal();
        }
        // The rules live in conf.dat, which only administrators may write. Until the store is
        // read there is no list to edit: a list saved then would replace the stored one.
        m_rulesLocked = GetLockUserNetworkRules() || IsProcessUnelevated();
        // A session that has already loaded has its rules taken now; otherwise they come with the
        // InitializeModel result in OnSelectionResult, and m_rulesRead stays false until then.
        if (m_selection->Loaded()) {
            m_rules.Reset(m_selection->NetworkRules());
            m_rulesRead = true;
        }
        m_mobileRulesShown = true;
        m_pages->AddLazyPage(
            kMobileRulesPage, "Mobile",
            [this](wxWindow* parent) { return MakeMobileRules(parent); },
            "Backups and restores over mobile connections");
    }
    m_pages->AddLazyPage(
        kNetworksPage, "Networks", [this](wxWindow* parent) { return MakeNetworks(parent); },
        "Networks and the proxy");
    m_pages->AddLazyPage(
        kPreferencesPage, "Preferences",
        [this](wxWindow* parent) { return MakePreferences(parent); }, "How the program behaves");

    m_save = new wxButton(this, wxID_SAVE, "Save", wxDefaultPosition, wxDefaultSize, 0,
                          wxDefaultValidator, "save");
    m_undo = new wxButton(this, wxID_UNDO, "Undo changes", wxDefaultPosition, wxDefaultSize, 0,
                          wxDefaultValidator, "undo");
    m_status = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                wxST_ELLIPSIZE_END, "status");
    auto* bottom = new wxBoxSizer(wxHORIZONTAL);
    bottom->Add(m_status, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 10);
    bottom->Add(m_undo, 0, wxRIGHT, 6);
    bottom->Add(m_save);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_pages, 1, wxEXPAND | wxALL, 10);
    sizer->Add(bottom, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
    SetSizer(sizer);
    m_save->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Apply(); });
    m_undo->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Revert(); });
    const int stored = OptionsSettings::Section() != nullptr
                           ? OptionsSettings::Section()->GetInt("optionspaneltab", 0, true)
                           : 0;
    // The first page is made only here, after the buttons and the status label: a page's change
    // callback leads to OnChanged, which uses all three.
    m_pages->SelectTab(stored);
    m_listener = std::make_unique<PipeListener>(
        [this](const pipe::PipeMessage& message) { OnPipeMessage(message); });
    // The returned handle is kept because the destructor needs it to end the listening.
    if (m_selection != nullptr) {
        m_selectionListener = m_selection->Listen(
            [this](const SelectionResult& result) { OnSelectionResult(result); });
    }
    // Gives the buttons and the status line their first state.
    OnChanged();
}

// The session is not owned here and its callback holds this panel's address, so the panel must
// stop listening before it goes.
OptionsPanel::~OptionsPanel() {
    if (m_selection != nullptr) {
        m_selection->Unlisten(m_selectionListener);
    }
}

// Without the Mobile tab the rules never count as changed, so Apply does not write a list the user
// could not see.
bool OptionsPanel::HasNetworkRuleChanges() const {
    return m_mobileRulesShown && m_rules.IsModified();
}

// Page() makes the page if needed, and MakeNotifications then fills m_notifications, so the
// pointer must be read after the call. The accessors for the other tabs work the same way.
NotificationsPage& OptionsPanel::Notifications() {
    m_pages->Page(kNotificationsPage);
    return *m_notifications;
}

SchedulePage& OptionsPanel::Schedule() {
    m_pages->Page(kSchedulePage);
    return *m_schedule;
}

PerformancePage& OptionsPanel::Performance() {
    m_pages->Page(kPerformancePage);
    return *m_performance;
}

LocalBackupPage& OptionsPanel::LocalBackup() {
    // Page() gives null when the tab was not added. The second test keeps a later call from making
    // another hidden page in place of the one already held.
    if (m_pages->Page(kLocalBackupPage) == nullptr && m_localBackup == nullptr) {
        // Not a tab here: made for who asks, never shown.
        MakeLocalBackup(m_pages)->Hide();
    }
    return *m_localBackup;
}

NetworksPage& OptionsPanel::Networks() {
    m_pages->Page(kNetworksPage);
    return *m_networks;
}

PreferencesPage& OptionsPanel::Preferences() {
    m_pages->Page(kPreferencesPage);
    return *m_preferences;
}

// Null when the Mobile tab was not added, so callers must test the result.
MobileRulesPanel* OptionsPanel::MobileRules() {
    if (m_mobileRulesShown) {
        m_pages->Page(kMobileRulesPage);
    }
    return m_mobileRules;
}

wxWindow* OptionsPanel::MakeNotifications(wxWindow* parent) {
    return m_notifications = new NotificationsPage(parent, m_model, [this] { OnChanged(); });
}

wxWindow* OptionsPanel::MakeSchedule(wxWindow* parent) {
    return m_schedule = new SchedulePage(parent, m_model, [this] { OnChanged(); });
}

wxWindow* OptionsPanel::MakePerformance(wxWindow* parent) {
    return m_performance = new PerformancePage(
               parent, m_model, [this] { OnChanged(); }, [this] { OpenBandwidthTest(); });
}

wxWindow* OptionsPanel::MakeLocalBackup(wxWindow* parent) {
    return m_localBackup = new LocalBackupPage(
               parent, m_model, [this] { OnChanged(); }, [this] { PurgeArchive(); },
               [this](const wxString& path) { return IsInBackupSelection(path); },
               [this](const wxString& share) {
                   // The page gets the share's name back while the whole logon goes into the
                   // model. An empty share changes no stored logon and is returned as it is.
                   const NetworkShareCredentialStore::Logon logon =
                       AskLocalBackupShareLogon(this, m_send, share);
                   KeepLocalBackupShareLogon(logon);
                   return logon.share;
               },
               LocalBackupDisks(platform::readMountTable()));
}

void OptionsPanel::KeepLocalBackupShareLogon(const NetworkShareCredentialStore::Logon& logon) {
    if (logon.share.empty()) {
        return;
    }
    // One destination: a share chosen before gives way.
    NetworkShareCredentialStore& logons = m_model.localBackup.shareLogons;
    // Emptying the store first also covers the same share chosen again: its old logon goes and the
    // new one takes its place. With one share held and another chosen, only the new one remains.
    for (const wxString& held : logons.GetShares()) {
        logons.Remove(held);
    }
    logons.Add(logon);
    OnChanged();
}

wxWindow* OptionsPanel::MakeNetworks(wxWindow* parent) {
    return m_networks = new NetworksPage(
               parent, *m_connections, [this] { OpenProxyDialog(); }, [this] { OpenShareCheck(); });
}

wxWindow* OptionsPanel::MakePreferences(wxWindow* parent) {
    return m_preferences = new PreferencesPage(parent, m_model, [this] { OnChanged(); });
}

// Two locks meet here: m_rulesLocked lasts as long as the panel, while the one for unread rules is
// lifted by OnSelectionResult once they arrive.
wxWindow* OptionsPanel::MakeMobileRules(wxWindow* parent) {
    // Read-only until the rules were read, however late the page is made.
    return m_mobileRules = new MobileRulesPanel(parent, m_rules, m_rulesLocked || !m_rulesRead,
                                                [this] { OnChanged(); });
}

// Saving may end after this returns: the report holds only the failures known at once, and later
// ones are added to m_failed as answers come in.
SaveReport OptionsPanel::Apply() {
    SaveReport report = m_model.Save(m_send);
    if (m_performance != nullptr) {
        // What is stored now may be a schedule the page shows whole.
        m_performance->ShowModel();
    }
    // Changes can exist only if the Mobile tab was added, which needs a session, so m_selection is
    // not null here. The pending flag is set before the request so that an answer is recognised
    // however soon it comes.
    if (HasNetworkRuleChanges()) {
        m_rulesPending = true;
        m_selection->PutNetworkRules(m_rules.Rules());
    }
    // Replaces the list from the save before, so old failures do not linger in the status line.
    m_failed = report.failed;
    ShowReport(report);
    if (m_model.preferences.languageChanged) {
        RestartStatusProgram();
        gui::Ask(this, "Language",
                 "The status program starts again in the new language; this window shows it the "
                 "next time it opens.",
                 gui::AlertBox::Icon::Information, gui::AlertBox::Buttons::Ok);
    }
    return report;
}

void OptionsPanel::OnSelectionResult(const SelectionResult& result) {
    // What is backed up may have changed: the local backup's location is checked against it.
    UpdateLocationStatus();
    if (result.kind == RequestKind::InitializeModel && m_mobileRulesShown) {
        m_rules.Reset(result.networkRules);
        m_rulesRead = true;
        if (m_mobileRules != nullptr) {
            m_mobileRules->ShowRules();
            // Lifts the lock for unread rules but keeps the one set by policy or by missing
            // rights.
            m_mobileRules->SetLocked(m_rulesLocked);
        }
        OnChanged();
    } else if (result.kind == RequestKind::PutNetworkRules && m_rulesPending) {
        // Cleared before ShowReport runs, which would otherwise still say "Saving...". A result
        // that arrives with no save pending is ignored by the test above.
        m_rulesPending = false;
        if (result.saved) {
            // What the store holds now; edits made since stay unsaved.
            m_rules.MarkStored(result.networkRules);
        } else {
            // Added to the failures Apply already found, so both show. The rules are not marked as
            // stored, so the edits can be saved again.
            m_failed.push_back("the mobile network rules");
        }
        ShowReport(SaveReport{m_failed, {}});
    }
}

// Puts back the stored values first and then has the pages already made read them again; the other
// order would leave the old edits on screen. Answers still awaited from a save are not cancelled,
// so the status may go on saying "Saving...".
void OptionsPanel::Revert() {
    m_model.Revert();
    FollowGraylistPreview();
    if (m_mobileRulesShown) {
        m_rules.Revert();
    }
    if (m_mobileRules != nullptr) {
        m_mobileRules->ShowRules();
    }
    // Pages still to make show the model as reverted when they are.
    if (m_notifications != nullptr) {
        m_notifications->ShowModel();
    }
    if (m_schedule != nullptr) {
        m_schedule->ShowModel();
    }
    if (m_performance != nullptr) {
        m_performance->ShowModel();
    }
    if (m_localBackup != nullptr) {
        m_localBackup->ShowModel();
    }
    if (m_preferences != nullptr) {
        m_preferences->ShowModel();
    }
    // Must come before OnChanged, which shows m_failed: the failures belonged to edits that are
    // now gone.
    m_failed.clear();
    OnChanged();
}

// Keeps at most one dialog of a kind in its slot: opening another destroys the one held. A modal
// dialog is run, destroyed and its slot cleared, so the result is null; a modeless one stays in
// the slot and is returned.
template <class Dialog, class Make>
Dialog* OptionsPanel::OpenDialog(Dialog*& slot, bool modal, Make make) {
    if (slot != nullptr) {
        slot->Destroy();
    }
    slot = make();
    if (modal) {
        slot->ShowModal();
        slot->Destroy();
        slot = nullptr;
        return nullptr;
    }
    slot->Show();
    return slot;
}

ProxyDialog* OptionsPanel::OpenProxyDialog(bool modal) {
    return OpenDialog(m_proxyDialog, modal, [this] {
        return new ProxyDialog(this, m_model.proxy, [this] {
            // The proxy's values are saved with the dialog's OK, the password sent with them.
            SaveReport report;
            // Only the proxy's values go out here; changes made on the pages still wait for Apply.
            m_model.proxy.Save(m_send, report);
            m_failed = report.failed;
            ShowReport(report);
        });
    });
}

BandwidthTestDialog* OptionsPanel::OpenBandwidthTest(bool modal) {
    return OpenDialog(m_bandwidthDialog, modal, [this] {
        return new BandwidthTestDialog(this, m_send,
                                       [this](std::int32_t code) { OpenErrorDialog(code); });
    });
}

ErrorDialog* OptionsPanel::OpenErrorDialog(std::int32_t code, bool modal) {
    return OpenDialog(m_errorDialog, modal, [this, code] {
        std::function<void()> openProxy;
        // With the proxy type locked the function stays empty, so the error dialog gets no way to
        // open proxy settings the user cannot change.
        if (!m_model.proxy.type.Locked()) {
            openProxy = [this] { OpenProxyDialog(); };
        }
        return new ErrorDialog(this, code, std::move(openProxy));
    });
}

ShareCheckDialog* OptionsPanel::OpenShareCheck(bool modal) {
    return OpenDialog(m_shareDialog, modal, [this] { return new ShareCheckDialog(this, m_send); });
}

wxString OptionsPanel::StatusText() const {
    return m_status->GetLabel();
}

// A folder counts when it is marked itself or only partly selected, so either flag is enough.
// Until the session has loaded the answer is false, which is why OnSelectionResult has the
// location checked again.
bool OptionsPanel::IsInBackupSelection(const wxString& path) const {
    return m_selection != nullptr && m_selection->Loaded() &&
           (m_selection->Checks().GetFlags(path) & (kSelPartial | kSelMarked)) != 0;
}

void OptionsPanel::UpdateLocationStatus() {
    if (m_localBackup != nullptr) {
        m_localBackup->UpdateLocationStatus();
    }
}

void OptionsPanel::PurgeArchive() {
    if (gui::Ask(
            this, "Delete earlier versions",
            "Delete the earlier versions kept in the local backup? The latest version of every "
            "file stays.") != wxID_YES) {
        return;
    }
    m_failed.clear();
    // An empty sender is tested before it is called, and both cases give the same failure text. A
    // successful send means only that the request went out; no result of the deletion is awaited
    // here.
    if (!m_send || !m_send(pipe::PipeMessage(pipe::PipeMessageId::QM_BEGIN_PURGE_ARCHIVE))) {
        m_failed.push_back(
            "the deletion of earlier versions (the backup service is not reachable)");
    }
    ShowReport(SaveReport{m_failed, {}});
}

// Joins a common first part with one chosen by the open tab: on the Schedule tab, text 21140 is
// followed by text 21148. Tabs without a case of their own keep 21147.
wxString OptionsPanel::GetHelpAddress() const {
    std::uint32_t part = 21147;  // the options in general: notifications, mobile rules
    switch (m_pages->GetSelection()) {
        case kSchedulePage:
            part = 21148;
            break;
        case kPerformancePage:
            part = 21149;
            break;
        case kLocalBackupPage:
            part = 21150;
            break;
        case kPreferencesPage:
            part = 21151;
            break;
        case kNetworksPage:
            part = 21153;
            break;
        default:
            break;
    }
    return Branding::GetText(21140) + Branding::GetText(part);
}

void OptionsPanel::FollowGraylistPreview() {
    if (m_model.preferences.graylistPreviewed && m_selection != nullptr) {
        // Cleared before the request is scheduled, so one preview gives one request however often
        // OnChanged runs. Without a session the flag stays set.
        m_model.preferences.graylistPreviewed = false;
        m_selection->Schedule(SelectionRequest(RequestKind::ApplyGraylist));
    }
}

void OptionsPanel::OnChanged() {
    // The file selection's counts follow the box before it is saved.
    FollowGraylistPreview();
    const bool modified = IsModified();
    m_save->Enable(modified);
    m_undo->Enable(modified);
    ShowReport(SaveReport{m_failed, {}});
}

// The order of the tests is the order of importance: failures hide "Saving...", which hides the
// warning about the schedule, which hides the plain note on unsaved changes.
void OptionsPanel::ShowReport(const SaveReport& report) {
    wxString text;
    if (!report.failed.empty()) {
        text = "Not saved: ";
        for (std::size_t i = 0; i < report.failed.size(); ++i) {
            // The comma goes before each entry but the first: failures "a" and "b" read "Not
            // saved: a, b".
            text += (i == 0 ? "" : ", ") + report.failed[i];
        }
        m_status->SetForegroundColour(wxColour(176, 0, 0));
    } else if (m_model.AwaitingResults() || m_rulesPending) {
        text = "Saving...";
        m_status->SetForegroundColour(*wxBLACK);
    } else if (m_model.throttle.ReplacesHiddenSchedule()) {
        text = "Unsaved changes: saving replaces the stored bandwidth schedule.";
        m_status->SetForegroundColour(wxColour(176, 0, 0));
    } else if (IsModified()) {
        text = "You have unsaved changes.";
        m_status->SetForegroundColour(*wxBLACK);
    } else {
        text = "All changes are saved.";
        m_status->SetForegroundColour(wxColour(0, 110, 0));
    }
    m_status->SetLabel(text);
    // The buttons follow the changes and not the text, so after a failure Save stays available as
    // long as something is still unsaved.
    m_save->Enable(IsModified());
    m_undo->Enable(IsModified());
    Layout();
}

void OptionsPanel::OnPipeMessage(const pipe::PipeMessage& message) {
    if (message.id == pipe::PipeMessageId::QM_NETWORK_STATUS) {
        // Connections came or went: the list follows.
        m_connections->LookUp();
        return;
    }
    // Results that come while the model awaits none are left alone.
    if (message.id != pipe::PipeMessageId::QM_REQUEST_RESULT || !m_model.AwaitingResults()) {
        return;
    }
    SaveReport report;
    m_model.OnRequestResult(static_cast<std::uint32_t>(message.value), message.int1, report);
    if (m_localBackup != nullptr) {
        // A location the service took has a store now.
        m_localBackup->ShowModel();
    }
    // Appended, not replaced, because a save can bring several results: one failure found by Apply
    // and one from a later answer are shown together. Apply starts the list afresh.
    m_failed.insert(m_failed.end(), report.failed.begin(), report.failed.end());
    ShowReport(SaveReport{m_failed, {}});
}

}  // namespace brelloc::conf
