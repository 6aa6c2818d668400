// The configuration program's main window: the tabbed view (Welcome, Sets, Files, Options,
// History, Restore), and the status bar that follows the service (a line of text, the busy
// animation and the progress gauge). The tabs' contents belong to their own folders.
#pragma once

#include <wx/frame.h>
#include <wx/timer.h>

#include <memory>
#include <optional>

#include "conf/app/status_view.h"
#include "conf/closing/after_save.h"
#include "conf/quota/quota_display.h"
#include "conf/scancache/scan_cache.h"
#include "conf/seeding/seeding_logic.h"
#include "conf/startup/switches.h"

class wxButton;
class wxSizer;
class wxHyperLink;
class wxStaticText;

namespace brelloc::gui {
class StoreWorker;
}

namespace brelloc::pipe {
struct MauAnswer;
}

namespace brelloc::conf {

class Throbber;
class ClosingGuard;
class OptionsPanel;
class QuotaArea;
class RestorePanel;
class SelectionSession;
class SegmentedGauge;
class TabbedView;
class WelcomePanel;

class MainFrame : public wxFrame {
public:
    MainFrame(const wxString& title, TabId startTab);
    ~MainFrame() override;

    // The Restore tab is refused (with the box saying why) to a user other than a directory
    // account's machine administrator user, whether clicked, asked for or opened at an item.
    void SelectTab(TabId tab);
    // A tab asked for from outside (a switch, a later copy's hand-over): Schedule is the Options
    // tab at its schedule page, whichever page was used last.
    void ShowStartTab(StartTab tab);
    // The restore tab at the item `path` (a folder, or a file's row in the folder that holds
    // it), once the tab has read the backups' times.
    void OpenRestoreAt(const wxString& path);
    // The folder the restore tab was last asked to open; empty while it waits for the tab.
    const wxString& RestoreOpenedAt() const { return m_restoreOpened; }
    TabId CurrentTab() const;
    // A backup ended: the Restore tab comes when the options allow it and there is now a file
    // to restore.
    void AddRestoreTabWhenDue();
    // The service's state in the status bar; while the Sets or Files tab shows, what the
    // selection's worker does takes its place until the worker is idle again.
    void ShowStatus(const StatusView& view);

    TabbedView& Tabs() { return *m_tabs; }
    // The Welcome tab's page; null when the options leave it out.
    WelcomePanel* Welcome() const { return m_welcome; }
    SegmentedGauge& Gauge() { return *m_gauge; }
    Throbber& Busy() { return *m_busy; }
    const StatusView& Shown() const { return m_shown; }
    ClosingGuard& Closing() { return *m_closing; }
    // The quota area below the tabs (null with an unlimited quota), and whether it shows.
    QuotaArea* Quota() const { return m_quotaArea; }
    bool QuotaAreaShown() const { return m_quotaAreaShown; }
    // The link for a user outside the admin group (null for an administrator), and the box it
    // opens: how to get the rights the shared settings need.
    wxWindow* AdministratorLink() const { return m_adminLink; }
    void ExplainAdministratorRights();
    // The selection was saved into the configuration since the window opened.
    bool SelectionSaved() const { return m_selectionSaved; }
    // Save (what changed in the tabs, then the window closes; enabled only with unsaved
    // changes) and Cancel (closes the window, asking about unsaved changes).
    wxButton* SaveButton() const { return m_save; }
    wxButton* CancelButton() const { return m_cancel; }
    // Opens the help site at the tab's page (null when the brand names no help).
    wxButton* HelpButton() const { return m_help; }
    // Restores from the account's web site (null when not available, or while the expiry
    // notice takes its place).
    wxHyperLink* WebRestoreLink() const { return m_webRestoreLink; }
    // The way to more storage (null without one, or with an unlimited quota); shown with the
    // quota area.
    wxButton* AccountButton() const { return m_account; }
    // The notice that the account ends soon or has ended (null when none is due), and the link
    // that renews it (null without one).
    wxStaticText* ExpiryNoticeText() const { return m_expiryNotice; }
    wxHyperLink* RenewalLink() const { return m_renewalLink; }

private:
    // The service's refusal of the restores to this user (a directory account's are its machine
    // administrator user's); null when they are allowed.
    const pipe::MauAnswer* RestoreRefused() const;
    // True when allowed; otherwise the box says why.
    bool RestoreAllowedOrTell();
    void AddTab(TabId id, wxWindow* page);
    void PlaceStatusControls();
    // The worker's phase read again (a timer's tick, a tab change); the status bar follows.
    void UpdateStatusText();
    void Display();
    void OpenRestoreWhenReady();
    // The selection's figures against the quota in the status bar, when they changed.
    void ShowSelectionFigures();
    // The quota area follows the tab: on Sets and Files, and on every tab when over quota.
    void UpdateQuotaAreaVisibility();
    // The close goes through: the window's place is kept, and a saved selection is rescanned
    // (and may call for the seeding suggestion).
    void OnClosing(bool byUser);
    // The expiry notice and its renewal link in a row; null when no notice is due.
    wxSizer* CreateExpiryRow();

    TabbedView* m_tabs;
    Throbber* m_busy;  // the status bar's
    SegmentedGauge* m_gauge;
    StatusView m_shown;
    StatusView m_serviceView;  // the service's state, as last given
    wxString m_phase;          // the worker's phase as shown; empty while idle
    int m_dots = 1;            // the run of dots while a scan has found nothing yet
    wxTimer m_phaseTimer;
    RedrawThrottle m_phaseThrottle;           // a slow status bar is redrawn less often
    std::unique_ptr<ClosingGuard> m_closing;  // asks before unsaved changes go
    RestorePanel* m_restore = nullptr;        // null until there is something to restore
    OptionsPanel* m_options;
    WelcomePanel* m_welcome = nullptr;  // null when the options leave the tab out
    SelectionSession* m_selection;      // the window's client object
    QuotaAccount m_quota;
    RedrawThrottle m_quotaThrottle;
    SelectionTotals m_figuresOf;
    bool m_figuresShown = false;
    QuotaArea* m_quotaArea = nullptr;
    bool m_quotaAreaShown = false;
    bool m_overQuota = false;
    bool m_expired = false;  // the quota area stays hidden on every tab
    wxButton* m_save = nullptr;
    wxButton* m_cancel = nullptr;
    wxButton* m_help = nullptr;
    wxHyperLink* m_webRestoreLink = nullptr;
    wxButton* m_account = nullptr;
    wxStaticText* m_expiryNotice = nullptr;
    wxHyperLink* m_renewalLink = nullptr;
    wxWindow* m_adminLink = nullptr;
    int m_selectionListener = 0;
    bool m_selectionSaved = false;
    bool m_savingSelection = false;              // the save under way keeps a changed selection
    std::unique_ptr<gui::StoreWorker> m_reader;  // the seeding figures, read off the GUI thread
    std::optional<SeedSuggestionInput> m_seeding;
    wxTimer m_quotaTimer;
    wxString m_restoreFolder;  // to open once the restore tab is ready
    wxString m_restoreItem;    // the file whose row it selects there
    wxString m_restoreOpened;
    wxTimer m_restoreWait;
    int m_restoreWaited = 0;
};

}  // namespace brelloc::conf
