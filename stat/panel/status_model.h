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
#include <memory>
#include <optional>
#include <vector>

#include "service/pipe/service_state.h"
#include "stat/panel/last_jobs.h"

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
    kNoticeBackupEnded = 8,
};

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
    bool passwordChangeRequired = false;
    bool suspended = false;
    bool automatic = true;
    bool advancedView = false;
    bool progressNotices = true;  // options "progress"
    bool notify = false;          // options "notify": show the window when a backup ends
    bool showInternalRestores = false;
    std::int64_t warningDays = 7;
    std::int64_t scheduledInterval = 0;  // days
    bool fileStatesInitialized = true;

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
    wxString trayText;  // the tray icon's tooltip
    int percent = -1;   // of the running job, -1 when none
};

// The tray state panel state `panel` asks for, or `current` when it leaves it as it is.
int TrayStateFor(int panel, std::int32_t lastResult, int current);
bool IsBackupOverdue(const LastJobs& jobs, const PanelSettings& settings, const wxDateTime& now);
PanelView DescribePanel(const pipe::ServiceState& status, bool connected, const LastJobs& jobs,
                        const PanelSettings& settings, const wxDateTime& now);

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
    bool m_historyReload = true;
    int m_tray = kTrayAttention;  // until the service is heard
    std::vector<Notice> m_notices;
    std::optional<bool> m_windowRequest;
};

}  // namespace brelloc::stat
