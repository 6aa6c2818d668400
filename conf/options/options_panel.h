// The options tab: the pages (schedule, performance, local backup, networks, preferences) over
// one model read from the settings store, with Save and Undo. What is unsaved shows as such until
// saved; a save writes only what the user changed and may change, and its outcome is shown:
// what failed is named, and a request to the service counts as saved only once the service
// answered it with success (its answer arrives as a pipe message event on the application).
//
// Threads: the GUI thread only.
#pragma once

#include <wx/panel.h>

#include <memory>
#include <string>

#include "conf/options/network_rules_editor.h"
#include "conf/options/options_model.h"

class wxButton;
class wxStaticText;

namespace brelloc::pipe {
class PipeMessage;
}

namespace brelloc::conf {

// Asks the user's running status program to end and start again (after a change of the
// language); nothing when none runs.
void RestartStatusProgram();

class BandwidthTestDialog;
class ErrorDialog;
class LocalBackupPage;
class MobileRulesPanel;
class NetworkConnections;
class SelectionSession;
struct SelectionResult;
class NetworksPage;
class NotificationsPage;
class PerformancePage;
class PipeListener;
class PreferencesPage;
class ProxyDialog;
class SchedulePage;
class ShareCheckDialog;
class TabbedView;

class OptionsPanel : public wxPanel {
public:
    enum PageId {
        kSchedulePage = 100,
        kNotificationsPage = 101,
        kPerformancePage = 102,
        kPreferencesPage = 103,
        kLocalBackupPage = 104,
        kMobileRulesPage = 105,
        kNetworksPage = 106,
    };

    // `send` queues a request for the service (false when it cannot). `selection`: the main
    // window's file selection, whose store holds the mobile network rules and whose model follows
    // a change of what is left out by default; not owned, outlives the panel.
    OptionsPanel(wxWindow* parent, PipeSender send, SelectionSession* selection = nullptr);
    ~OptionsPanel() override;

    bool IsModified() const { return m_model.IsModified() || HasNetworkRuleChanges(); }
    bool HasNetworkRuleChanges() const;
    // Saves what changed; the report is shown on the panel.
    SaveReport Apply();
    // Every control back to what is stored.
    void Revert();
    // The proxy settings, as its button opens them (modal); `modal` false shows the dialog
    // without waiting (tests).
    ProxyDialog* OpenProxyDialog(bool modal = true);
    // The upload speed test, as its button opens it.
    BandwidthTestDialog* OpenBandwidthTest(bool modal = true);
    // A network share's logon, checked by the service.
    ShareCheckDialog* OpenShareCheck(bool modal = true);
    // A failure's code, with the way to the proxy settings for an administrator.
    ErrorDialog* OpenErrorDialog(std::int32_t code, bool modal = true);

    OptionsModel& Model() { return m_model; }
    TabbedView& Pages() { return *m_pages; }
    // The pages, each made when its tab is first opened or here.
    NotificationsPage& Notifications();
    SchedulePage& Schedule();
    PerformancePage& Performance();
    LocalBackupPage& LocalBackup();
    NetworksPage& Networks();
    PreferencesPage& Preferences();
    // Null when the page is not shown (no mobile connection manager, or not enabled).
    MobileRulesPanel* MobileRules();
    NetworkRulesEditor& NetworkRules() { return m_rules; }
    wxButton* SaveButton() const { return m_save; }
    wxButton* UndoButton() const { return m_undo; }
    // What the panel tells of unsaved changes and of the last save.
    wxString StatusText() const;
    // The help page of the page shown (the branding's help site and the page's own part).
    wxString GetHelpAddress() const;
    // Asks, then has the service delete the earlier versions in the local store.
    void PurgeArchive();
    // Whether `path` is part of what the file selection backs up (the selection loaded).
    bool IsInBackupSelection(const wxString& path) const;
    // The local backup page's warning about its location again (the selection changed).
    void UpdateLocationStatus();
    // The destination share's logon the user chose (empty share: none), in place of one chosen
    // before; the save sends it.
    void KeepLocalBackupShareLogon(const NetworkShareCredentialStore::Logon& logon);

private:
    // A previewed "graylist" changed: the file selection follows it.
    void FollowGraylistPreview();
    void OnChanged();
    void OnPipeMessage(const pipe::PipeMessage& message);
    // The dialog in `slot`, made anew by `make`; shown modally (then gone) or left open.
    template <class Dialog, class Make>
    Dialog* OpenDialog(Dialog*& slot, bool modal, Make make);
    void ShowReport(const SaveReport& report);
    void OnSelectionResult(const SelectionResult& result);
    wxWindow* MakeNotifications(wxWindow* parent);
    wxWindow* MakeSchedule(wxWindow* parent);
    wxWindow* MakePerformance(wxWindow* parent);
    wxWindow* MakeLocalBackup(wxWindow* parent);
    wxWindow* MakeNetworks(wxWindow* parent);
    wxWindow* MakePreferences(wxWindow* parent);
    wxWindow* MakeMobileRules(wxWindow* parent);

    PipeSender m_send;
    OptionsModel m_model;
    TabbedView* m_pages;
    // Null until made.
    NotificationsPage* m_notifications = nullptr;
    SchedulePage* m_schedule = nullptr;
    PerformancePage* m_performance = nullptr;
    LocalBackupPage* m_localBackup = nullptr;
    NetworksPage* m_networks = nullptr;
    PreferencesPage* m_preferences = nullptr;
    wxButton* m_save;
    wxButton* m_undo;
    wxStaticText* m_status;
    ProxyDialog* m_proxyDialog = nullptr;
    BandwidthTestDialog* m_bandwidthDialog = nullptr;
    ShareCheckDialog* m_shareDialog = nullptr;
    ErrorDialog* m_errorDialog = nullptr;
    std::vector<wxString> m_failed;  // of the last save, answers included
    std::unique_ptr<PipeListener> m_listener;
    // Looked up from the start, for the networks page whenever it is made; goes before the
    // pages (the panel's children), which it answers.
    std::unique_ptr<NetworkConnections> m_connections;
    SelectionSession* m_selection;
    int m_selectionListener = 0;
    NetworkRulesEditor m_rules;
    MobileRulesPanel* m_mobileRules = nullptr;
    bool m_mobileRulesShown = false;  // a tab of the panel
    bool m_rulesRead = false;         // the editor holds the stored rules
    bool m_rulesPending = false;      // sent to the store, its answer awaited
    bool m_rulesLocked = false;       // the user may not change the rules
};

// Whether a mobile connection manager is installed: 0 none, 1 one too old for the rules, 2 one
// that follows them. On Linux the manager is ModemManager, found by its bus service's file.
int MobileConnectionManagerState();
// Tests: the file that stands for the manager's bus service.
void SetMobileManagerServiceFileForTesting(const std::string& file);

}  // namespace brelloc::conf
