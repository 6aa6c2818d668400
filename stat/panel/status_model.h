// The status program's model of the service: the service's state as its messages leave it, the
// summary of the last jobs, the tray icon's state and the notices to show, and what the status
// window shows for all of it (DescribePanel).
//
// The program feeds it the pipe client's events in their order (OnConnection, OnState,
// OnMessage) and takes the notices and window requests they raised; the window and the tray
// draw DescribePanel's view. The settings it reads come in as a PanelSettings snapshot, and the
// time as an argument, so that tests script both.
//
// Threads: the GUI thread only. Nothing throws but bad_alloc.
#pragma once

#include <wx/datetime.h>
#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "service/pipe/service_state.h"
#include "stat/panel/last_jobs.h"
#include "stat/settings/stat_settings.h"

namespace brelloc::stat {

enum PanelState {
    kPanelNone = 0,
    kPanelIdle = 1,
    kPanelOverdue = 2,
    kPanelNotConfigured = 3,
    kPanelBackingUp = 4,
    kPanelRestoring = 5,
    kPanelSuspended = 6,
    kPanelCredentialsExpired = 7,
    kPanelPurging = 8,
    kPanelPasswordChange = 9,
};

enum TrayState { kTrayNormal = 0, kTrayAttention = 1, kTrayBusy = 2 };

// The brand's pictures of the button bar.
constexpr int kResellerPicture = 3044;
constexpr int kBrandPicture = 3048;
constexpr int kSeedingPicture = 3051;

// What the detail link under the message does.
enum LinkKind {
    kLinkNone = 0,
    kLinkHistory = 1,   // the history window
    kLinkSchedule = 2,  // the configuration program's schedule
    kLinkSignIn = 3,    // sign in again, then back up
    kLinkSeeding = 5,   // finish seeding
};

// Notice kinds: what a click on the notice does.
enum NoticeKind {
    kNoticeNone = 0,
    kNoticeFirstBackup = 1,
    kNoticeBackupStarted = 2,
    kNoticeClientUpdated = 3,
    kNoticeUpdateDownloading = 4,
    kNoticeRenewal = 5,
    kNoticeUpdate = 6,
    kNoticeDriveMissing = 7,
    kNoticeConfigure = 9,  // the machine is not set up: the configuration program
};

// A notice of kind kNoticeNone shows nothing: it takes the one on the desktop away.
struct Notice {
    int kind = kNoticeNone;
    wxString title;
    wxString message;
    int icon = 0;  // 0 none, 1 information, 2 warning
};

// The settings the display reads, as they are when it is drawn.
struct PanelSettings {
    bool configured = false;
    bool credentialsExpired = false;
    bool credentialsExpiredShow = true;  // the window has not asked about them yet
    bool passwordChangeRequired = false;
    bool suspended = false;
    bool automatic = true;
    bool advancedView = false;
    bool progressNotices = true;  // options "progress"
    // The service's estimate of a first backup, in seconds (-1: none).
    std::int64_t initialBackupEstimate = -1;
    bool notify = false;  // options "notify": show the window when a backup ends
    bool showInternalRestores = false;
    std::int64_t warningDays = 7;
    std::int64_t scheduledInterval = 0;  // days
    bool fileStatesInitialized = true;
    // Scheduling: the automatic interval (minutes, 120..1440), whether an administrator forced
    // the automatic mode, and the fixed schedule's next time (invalid while automatic).
    std::int32_t automaticInterval = 1440;
    bool automaticForced = false;
    bool scheduleEditable = true;  // the user may change the schedule (an administrator)
    FixedSchedule fixedSchedule;
    // The suspension: hours (-1 until resumed by hand) from when it began.
    std::int32_t suspendHours = 6;
    wxDateTime suspendedDate;
    // Restores: a route is open, and nothing keeps them closed ("configured" aside).
    bool restoreRouteOpen = true;
    bool dataSeedWork = false;  // any of the seeding lists holds something
    bool seedFull = false;      // state "seedfull"
    bool seeding = false;       // the first backup goes to a shipped disk
    // The account's expiry: days of warning (branding number, -1 none), the date, the renewal.
    std::int64_t expiryWarningDays = -1;
    wxDateTime accountExpiration;
    std::int32_t renewalType = 0;
    bool localBackupUserEnabled = false;
    bool showLocalBackup = true;
    bool showDeletes = true;
    std::int32_t dataRetentionDays = 30;
    // The tray menu's: the service's load (options "pelkfactor") and whether it is fixed, the
    // web sharing page, and the account entry's label (empty without one).
    int throttle = 100;
    bool throttleForced = false;
    wxString webSharingUrl;
    wxString accountLinkLabel;
    // The reseller's logo file for the header, where the options name one that is there.
    wxString headerLogo;
    // The button bar's picture (a brand image id, 0 for none): the reseller's mark while its
    // branding or ingredient notice is on, else the brand's own where it asks for one.
    int barPicture = 0;
    // How the machine was registered (state "activationtype": 0 or 4 through a sign-in form,
    // 2 automatically, 3 assisted).
    int activationType = 0;
    // The locale's short date and time of day as strftime patterns.
    wxString dateFormat = "%x";
    wxString timeFormat = "%X";

    // From the settings store (machine and user layers).
    static PanelSettings Read();
};

// What the service's record reads ("configured", "showinternalrestores") from a settings
// snapshot that outlives it: the program renews the snapshot off the GUI thread, since the
// service writes the store throughout a backup.
class PanelStateSettings : public pipe::ServiceStateSettings {
public:
    explicit PanelStateSettings(const PanelSettings& settings) : m_settings(settings) {}
    bool GetConfigured() const override { return m_settings.configured; }
    bool GetShowInternalRestores() const override { return m_settings.showInternalRestores; }

private:
    const PanelSettings& m_settings;
};

struct PanelView {
    int state = kPanelNone;
    bool busy = false;
    wxString title;
    wxString statusLine;  // the activity beside the throbber while a job runs
    wxString progress;    // "42%", shown beside the status line when not empty
    wxString lineOneLabel;
    wxString lineOneDetail;
    wxString lineTwoLabel;
    wxString lineTwoDetail;
    wxString message;
    wxString actionLabel;
    bool actionEnabled = true;
    wxString trayText;         // the tray icon's tooltip
    int percent = -1;          // of the running job, -1 when none
    bool titleAlert = false;   // the title in red (the account expired)
    bool lineOneLink = false;  // the first row's label opens the backed-up files
    bool lineTwoGrey = false;  // the second row's figure is not known yet
    wxString linkText;         // the detail link under the message, hidden when empty
    int linkKind = kLinkNone;  // what it does
    wxString notice;           // the account-expiry line, hidden when empty
    bool restoreEnabled = true;
    bool helpTopicShown = false;   // the link to help on a running job
    bool resultHelpShown = false;  // the link to help on the last result
    bool manifestLine = false;     // the status line is the one of fetching the file list
    wxString headerLogo;           // the reseller's logo file, empty for the brand's logo
    int barPicture = 0;            // the button bar's picture, a brand image id (0: none)
    bool seedingPicture = false;   // the seeding picture beside it
};

// The brand's taglines (texts 1900, 1901... up to the first missing one), each with its weight
// (numbers 6900, 6901...; 100 where the brand has none). Without any text: one empty entry,
// and a weight total of 0, so that nothing is drawn.
struct Tagline {
    wxString text;
    int weight = 100;
};
struct Taglines {
    std::vector<Tagline> entries{Tagline{}};
    int weightTotal = 0;
};
Taglines LoadTaglines();
// The tagline of a backup: drawn by weight with `draw` (0 <= draw < weightTotal) when `drawn`
// and there is a weight to draw from, else the first.
const wxString& PickTagline(const Taglines& taglines, bool drawn, int draw);

// The texts of a running job's activity that the model chooses rather than the service's
// record: the tagline of this backup (the line while its size is worked out), and which of
// the two lines of fetching the file list is due.
struct ActivityTexts {
    wxString tagline;
    bool manifestFirst = true;
};

// Bits per second over the newest samples of `ring` covering `spanMs` (0 without samples or
// time); the slot written next is left out once the ring has wrapped.
double RecentRate(const pipe::SampleRing& ring, std::uint32_t spanMs);

// The tray state panel state `panel` asks for, or `current` when it leaves it as it is.
int TrayStateFor(int panel, std::int32_t lastResult, int current);
bool IsBackupOverdue(const LastJobs& jobs, const PanelSettings& settings, const wxDateTime& now);
PanelView DescribePanel(const pipe::ServiceState& status, bool connected, const LastJobs& jobs,
                        const PanelSettings& settings, const wxDateTime& now,
                        const ActivityTexts& activity = {});

class StatusModel {
public:
    explicit StatusModel(std::shared_ptr<const pipe::ServiceStateSettings> settings);

    // `windowHidden`: whether the status window is hidden or iconised (notices are shown only
    // then); `hasTray`: whether a tray icon exists (no notices, no tray state without one).
    void OnConnection(bool connected, const PanelSettings& settings);
    void OnState(const pipe::StatePipeMessage& message, const PanelSettings& settings,
                 bool windowHidden, bool hasTray);
    void OnMessage(const pipe::PipeMessage& message, const PanelSettings& settings,
                   bool windowHidden, bool hasTray, const wxDateTime& now);
    // A reload of the summary (LoadLastJobs) replaces the kept one.
    void SetLastJobs(const LastJobs& jobs) { m_jobs = jobs; }

    PanelView View(const PanelSettings& settings, const wxDateTime& now) const;
    // `view` was drawn at `now`: while it shows the file list being fetched, its two lines
    // take turns, one every kManifestLineMs (the service's own message brings back the first).
    void ViewDrawn(const PanelView& view, const wxDateTime& now);
    static constexpr int kManifestLineMs = 5000;

    // The brand's taglines, and what tells whether to draw one at a backup's start rather than
    // take the first (Scroll Lock; nothing by default).
    void SetTaglines(Taglines taglines);
    void SetTaglineKey(std::function<bool()> held) { m_taglineKey = std::move(held); }
    const wxString& CurrentTagline() const { return m_currentTagline; }
    // The user asked for a job to start or stop: the action shows `label`, disabled, until the
    // service's next start or end of a job (or the connection changes).
    void NoteActing(const wxString& label) { m_actingLabel = label; }

    const pipe::ServiceState& Status() const { return m_status; }
    const LastJobs& Jobs() const { return m_jobs; }
    bool Connected() const { return m_connected; }
    // The tray state messages left (busy while a job runs, normal after it ends)...
    int Tray() const { return m_tray; }
    // ...and the one to show with `view`: the idle states decide between normal and attention.
    int TrayFor(const PanelView& view) const;
    // The notices raised since the last call, oldest first.
    std::vector<Notice> TakeNotices();
    // Whether a message asked for the window to be shown (true) or hidden (false); cleared by
    // the call.
    std::optional<bool> TakeWindowRequest();
    // A reload of the history is due (a connection, a finished job, the history changed).
    bool TakeHistoryReload();
    // The service went while a backup was followed with "notify" on: the window is to show
    // kShowAfterLossMs later (a service that restarts at once is back by then). Cleared by the
    // call.
    bool TakeShowAfterLoss();
    static constexpr int kShowAfterLossMs = 4000;
    // A backup this program asked for is running or about to.
    bool BackupRequested() const { return m_backupRequested; }
    void NoteBackupRequested() { m_backupRequested = true; }

private:
    void SetTray(int state, bool hasTray);
    void Raise(const Notice& notice) { m_notices.push_back(notice); }

    pipe::ServiceState m_status;
    LastJobs m_jobs;
    bool m_connected = false;
    bool m_backupRequested = false;
    bool m_firstFileNoticeShown = false;
    bool m_historyReload = true;
    int m_tray = kTrayAttention;  // until the service is heard
    std::vector<Notice> m_notices;
    std::optional<bool> m_windowRequest;
    bool m_showAfterLoss = false;
    Taglines m_taglines;
    std::function<bool()> m_taglineKey;
    wxString m_currentTagline;
    bool m_manifestFirst = true;
    std::optional<wxDateTime> m_manifestLineSince;
    std::optional<wxString> m_actingLabel;
};

}  // namespace brelloc::stat
