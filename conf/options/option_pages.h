// The options tab's pages. Each page shows its part of the model when built (and again with
// ShowModel, after a revert), turns every change of a control into the model's value at once,
// and calls `changed` so that the panel can tell the user what is unsaved. A control whose
// setting is locked is shown disabled and never changes the model.
#pragma once

#include <wx/panel.h>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "conf/options/tracked_value.h"
#include "gui/storeworker/store_worker.h"

class wxButton;
class wxCheckBox;
class wxComboBox;
class wxChoice;
class wxRadioButton;
class wxSlider;
class wxSpinCtrl;
class wxStaticBitmap;
class wxStaticText;
class wxTextCtrl;
class wxHyperlinkCtrl;
class wxListCtrl;
class wxListEvent;

namespace brelloc::conf {

class OptionsModel;
class TimeOfDayCtrl;

using ChangeCallback = std::function<void()>;

class SchedulePage : public wxPanel {
public:
    SchedulePage(wxWindow* parent, OptionsModel& model, ChangeCallback changed);
    void ShowModel();

    wxRadioButton* automatic;
    wxRadioButton* scheduled;
    wxSpinCtrl* maxLoad;
    wxSpinCtrl* minIdle;
    wxSpinCtrl* perDay;
    wxChoice* frequency;  // daily, weekly
    TimeOfDayCtrl* time;
    wxStaticText* dayLabel;
    wxChoice* day;  // from the locale's first day of the week
    wxSpinCtrl* interval;
    wxStaticText* intervalUnit;
    wxCheckBox* fallback;
    wxCheckBox* suspend;
    wxSpinCtrl* suspendAmount;
    wxChoice* suspendUnit;
    wxCheckBox* ignoreNla;
    wxCheckBox* onBattery;

private:
    void Enable();
    void StoreInterval();
    void StoreSuspend();

    OptionsModel& m_model;
    ChangeCallback m_changed;
    int m_firstWeekday = 0;  // 0 Sunday
};

class PerformancePage : public wxPanel {
public:
    PerformancePage(wxWindow* parent, OptionsModel& model, ChangeCallback changed,
                    std::function<void()> openBandwidthTest);
    void ShowModel();

    wxCheckBox* throttle;
    wxSlider* rate;
    wxStaticText* rateText;
    wxRadioButton* allDay;
    wxRadioButton* window;
    TimeOfDayCtrl* start;
    TimeOfDayCtrl* end;
    std::array<wxCheckBox*, 7> days;  // bit k: 0 Sunday .. 6 Saturday
    // Shown when the stored schedule has rules the controls cannot show.
    wxStaticText* hiddenRules;
    wxSlider* factor;
    wxButton* measure;  // the upload speed test

private:
    void Enable();
    void ShowRate();
    void ShowHiddenRules();
    // The controls as they stand become the model's schedule.
    void StoreSchedule();

    OptionsModel& m_model;
    ChangeCallback m_changed;
};

// Opens a folder of the local backup in the desktop's file manager; false when it could not.
using FolderOpener = std::function<bool(const wxString& folder)>;
// Tests: replaces the desktop's file manager (null: it again).
void SetFolderOpenerForTesting(FolderOpener opener);

class LocalBackupPage : public wxPanel {
public:
    // `purge` asks the service to delete the earlier versions kept in the local store;
    // `inSelection` tells whether a path is part of what is backed up (null: nothing is known);
    // `shareLogon` asks for the logon of a share (empty: one to be named) and gives the share
    // whose logon the service keeps now (empty: none). `disks` are the detected disks offered.
    LocalBackupPage(wxWindow* parent, OptionsModel& model, ChangeCallback changed,
                    std::function<void()> purge,
                    std::function<bool(const wxString&)> inSelection = {},
                    std::function<wxString(const wxString&)> shareLogon = {},
                    const std::vector<wxString>& disks = {});
    // The entry of the location's list that adds a network share (where shares are allowed).
    static const char* const kAddShare;
    void ShowModel();
    // The warning about the location shown: one the local backup cannot use, or one inside
    // what is backed up (which would back up its own copies); none while local backup is off.
    void UpdateLocationStatus();
    // The links to the store and archive folders of the location shown: each enabled only
    // while its folder exists and this user may enter it (looked for again whenever the page
    // is shown).
    void UpdateFolderLinks();
    // Opens the archive folder (`archive`) or the store folder.
    void OnExploreFolder(bool archive);
    wxString StoreFolder() const { return m_storeFolder; }
    wxString ArchiveFolder() const { return m_archiveFolder; }

    // A limit's row: its box, a whole number (digits only, at most 6) and its unit (MB, GB).
    struct SizeLimitRow {
        wxCheckBox* box = nullptr;
        wxTextCtrl* value = nullptr;
        wxChoice* unit = nullptr;
        // Bytes; -1 unless the box is ticked; an empty value is 0.
        std::int64_t Get() const;
        // Shows `bytes`: below 1 MiB no limit, the box unticked, the value empty, the unit GB.
        void Set(std::int64_t bytes);
    };

    // A folder on a disk of this computer (the detected disks listed), or a share.
    wxComboBox* location;
    wxCheckBox* enabled;
    SizeLimitRow archiveLimit;
    SizeLimitRow fileLimit;
    wxButton* purge;
    wxStaticText* locationStatus;
    // The notice's title when no location can be chosen (null otherwise), shown while the
    // location is empty.
    wxStaticText* noLocation = nullptr;
    wxHyperlinkCtrl* backupFolderLink;
    wxHyperlinkCtrl* archiveFolderLink;
    // The desktop's folder icon beside each link (null when the theme has none).
    wxStaticBitmap* backupFolderIcon = nullptr;
    wxStaticBitmap* archiveFolderIcon = nullptr;
    wxButton* shareLogon = nullptr;  // the logon of a share destination, with a hook for it

private:
    void Enable();
    // The add-share entry chosen: a share whose logon the service keeps becomes the location
    // (in place of a share added before); else the location stays.
    void OnAddShare();
    // A limit's controls changed: the model takes the row's bytes.
    void StoreLimit(const SizeLimitRow& row, Tracked<std::int64_t>& value);

    OptionsModel& m_model;
    ChangeCallback m_changed;
    std::function<bool(const wxString&)> m_inSelection;
    std::function<wxString(const wxString&)> m_shareLogon;
    wxString m_addedShare;  // the share entry added here, replaced by the next
    // The configured location is neither a detected disk nor one choice among others: the
    // enable box stays as it is (local backup cannot be turned on there).
    bool m_onlyUnlistedLocation = false;
    wxStaticText* m_noLocationText = nullptr;
    wxString m_directoryName;  // of the store folder, as the service names it
    wxString m_machineName;
    wxString m_storeFolder;  // of the location shown; empty when it has none
    wxString m_archiveFolder;
};

// This machine's network connections but the loopback, in the kernel's order, looked up on a
// worker of their own (the lookup asks the kernel and the network manager, which takes a good
// part of a second). The options tab starts the lookup when it is built, so that its networks
// page, made when first opened, finds the list in.
class NetworkConnections : public wxEvtHandler {
public:
    struct Row {
        wxString interfaceName;
        wxString connectionId;            // empty: the connection cannot be told apart
        std::uint32_t interfaceType = 0;  // IANA ifType
        wxString networkName;             // the network manager's name of the connection
        wxString networkDescription;      // the wireless network's name, where it has one
        wxString adapterDescription;      // what carries the connection (its driver)
    };
    // `answered` runs on the GUI thread after each lookup's answer (null: nothing to tell).
    explicit NetworkConnections(std::function<void()> answered = {});
    ~NetworkConnections() override;
    // Looks the connections up again; Rows follow when the worker answers.
    void LookUp();
    // True from LookUp until its answer is in.
    bool Loading() const { return m_lookups > 0; }
    const std::vector<Row>& Rows() const { return m_rows; }

private:
    // On the worker.
    static std::vector<Row> Find();

    std::function<void()> m_answered;
    std::vector<Row> m_rows;
    int m_lookups = 0;
    gui::StoreWorker m_worker;  // last: stopped first
};

// The networks page: the proxy button and the list of `connections` (which outlive the page):
// a report list with a check box a row, a ticked one being one backups may use, and the
// network's name and description, the adapter's name and description and its kind (hidden
// column) in columns. A tick is written at once; a failed write is shown and the tick goes back.
// A connection whose kind the administrator restricted ("net_iftype") shows unticked and stays
// so.
class NetworksPage : public wxPanel {
public:
    NetworksPage(wxWindow* parent, NetworkConnections& connections, std::function<void()> openProxy,
                 std::function<void()> openShareCheck);
    // The list again from the connections' last answer.
    void ShowConnections();
    // True while the connections are being looked up.
    bool Loading() const { return m_connections.Loading(); }

    wxButton* proxyButton;
    wxButton* shareButton;
    wxListCtrl* list;
    wxStaticText* problem;

    enum Column {
        kCheckColumn,
        kNetworkColumn,
        kDescriptionColumn,
        kAdapterColumn,
        kAdapterDescriptionColumn,
        kTypeColumn
    };

private:
    // The row's box was ticked (`use`) or unticked by the user.
    void OnToggled(long row, bool use);

    bool m_showing = false;  // ShowConnections ticks the boxes, not the user

    NetworkConnections& m_connections;
    std::vector<NetworkConnections::Row> m_rows;  // as the list shows them
};

// The switches of PreferenceOptions::Rows() a page shows, by the row's setting name.
class PreferenceBoxes {
public:
    // Null for a row another page shows.
    wxCheckBox* Box(const char* name) const;
    std::vector<wxCheckBox*> boxes;  // PreferenceOptions::Rows() order, of this page's rows

protected:
    // Adds the boxes of the rows whose `notifications` is `notifications` to `sizer`.
    void AddBoxes(wxWindow* parent, wxSizer* sizer, OptionsModel& model, bool notifications,
                  const ChangeCallback& changed);
    void ShowBoxes(OptionsModel& model);
};

// The notifications page: the backup marks on files, the warning before the account is full
// or ends (and how many days ahead), and how much the service logs.
class NotificationsPage : public wxPanel, public PreferenceBoxes {
public:
    NotificationsPage(wxWindow* parent, OptionsModel& model, ChangeCallback changed);
    void ShowModel();

    wxSpinCtrl* warningDays;
    wxRadioButton* normalLog;
    wxRadioButton* debugLog;
    wxRadioButton* customLog;
    wxTextCtrl* logMask;  // the custom choice's regular expression of loggers

private:
    void Enable();
    void OnLogChoice(int choice);

    OptionsModel& m_model;
    ChangeCallback m_changed;
};

class PreferencesPage : public wxPanel, public PreferenceBoxes {
public:
    PreferencesPage(wxWindow* parent, OptionsModel& model, ChangeCallback changed);
    void ShowModel();

    wxCheckBox* autoLogin;
    // Ticked, it leaves the backup commands out of file menus too.
    wxCheckBox* disableNse;
    // The programs' language: the computer's first, then the brand's languages by name.
    wxChoice* language;
    // The language code of each entry of `language`.
    std::vector<wxString> languageCodes;

private:
    OptionsModel& m_model;
};

}  // namespace brelloc::conf
