// The status program's application object.
//
// Start-up: refuse to run as root; read the switches ("/notray": no tray icon, the window
// alone; "/show": the window at once; "/d" is accepted and ignored); claim the program's
// per-user socket (a later copy tells the running one "show" and ends); create the status
// window, the tray icon (where the session has a tray) and the pipe client. The socket takes
// "show" and "close" from the user and root, "reinstall-close" (end a running backup, then the
// program) from root only.
//
// Everything follows the service's messages through StatusModel: the window, the tray icon's
// state and tooltip, the notices. A refresh timer runs every 250 ms while a job runs and once a
// minute otherwise (the texts say "5 minutes ago"), so that an idle program hardly wakes. The
// history is read on a thread of its own when the model asks for it.
//
// Exit: "Exit" in the tray menu, closing the window without a tray, the socket's requests, or
// SIGTERM.
//
// Threads: everything here runs on the GUI thread; the pipe client, the socket's listener and
// the history reader reach it only through queued events and CallAfter. The settings store,
// which the service writes throughout a backup, is read on the store worker, as the stores
// are: what the display and the service's record read is a snapshot the worker renews (at each
// connection and each backup's start and end), the notices' and the banner's settings are read
// with them. A user's own action (a menu, a button) may still read a setting where it acts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/timer.h>

#include "service/pipe/mau_answer.h"
#include "service/pipe/pipe_message.h"
#include "stat/panel/one_time_notices.h"
#include "stat/panel/status_model.h"

class StallProbe;
class wxDialog;
class wxUpdatePipeMessageEvent;
class wxPipeMessageEvent;
class wxServiceConnectionEvent;
class wxStatePipeMessageEvent;

namespace brelloc::gui {
class ServiceClient;
class StoreWorker;
}  // namespace brelloc::gui

namespace brelloc::pipe {
class PipeMessageBase;
}

namespace brelloc::conf {
class LoginDialog;
}

namespace platform {
class DesktopProgramListener;
}

namespace brelloc::stat {

class BackedFrame;
class BannerStrip;
class HistoryFrame;
class ProgramSocketThread;
class HistoryReader;
class ModalDialogs;
struct NoticeReads;
class StatusFrame;
class TrayIcon;

// A crash writes "<code>stat-<time>.dmp" into `folder` (the user's own; no box: the program is
// gone) and ends the program by its signal.
bool InstallStatusCrashHandler(const std::string& folder);

// The program's socket name: the code name and "stat".
std::string StatusProgramName();

// What a request on the program's socket gets from a sender of `senderUid`, with the program
// running as `ownUid`: 0 to carry it out, ERROR_ACCESS_DENIED (5), or ERROR_INVALID_FUNCTION
// (1) for a request the program does not know.
unsigned long DecideSocketRequest(const std::string& request, unsigned senderUid, unsigned ownUid);

class StatusApp : public wxApp {
public:
    using Launcher = std::function<bool(const std::vector<std::string>& argv)>;

    StatusApp();
    ~StatusApp() override;

    bool OnInit() override;
    int OnExit() override;

    // Ends the program: the windows close and the event loop ends. Open modal dialogs are
    // closed first (as cancelled), and the rest follows once they have returned.
    void Quit();
    // Queues a message for the service; false when not connected.
    bool SendPipeMessage(const pipe::PipeMessageBase& message);
    // The tray menu's and the window's commands (TrayCommand ids); `source` names where the
    // user gave it, for the log.
    void Command(int command, const char* source = "action button");
    void ShowStatusWindow();
    // The backed-up files and history windows: at most one of each, made when first asked.
    void ShowBackedFilesWindow();
    void ShowHistoryWindow();
    // The account renewal reminder: due now (`deferred` false: after the current handler) or
    // after a pause that a burst of messages restarts.
    void ScheduleRenewalNotice(bool deferred);
    // A backup started or ended: the notice when a removable drive it needs is absent (read on
    // the store worker).
    void CheckExternalDrives();
    // A request the program's socket took and allowed ("show", "close", "reinstall-close").
    void HandleSocketRequest(const std::string& request);
    // A click on the desktop notification of notice kind `kind`.
    void OnNoticeClicked(int kind);

    StatusFrame* Frame() const { return m_frame; }
    BackedFrame* BackedFiles() const { return m_backedFrame; }
    HistoryFrame* History() const { return m_historyFrame; }
    TrayIcon* Tray() const { return m_tray.get(); }
    const StatusModel& Model() const { return m_model; }
    const OneTimeNotices& Notices() const { return m_notices; }
    bool UpdateOffered() const { return m_updateOffered; }
    bool Connected() const { return m_model.Connected(); }
    int Connections() const { return m_connections; }
    // Under directory sign-on, the service's answer to whether this user is the machine
    // administrator user (asked at each connection); none before it, or for another account.
    const std::optional<pipe::MauAnswer>& Mau() const { return m_mau; }
    StallProbe& Probe() { return *m_probe; }
    // The wait before automatic registration is tried again; tests fire it.
    wxTimer& ActivationRetryTimer() { return m_activationRetry; }
    // The pause before the renewal reminder; tests fire it (Notify) instead of waiting.
    wxTimer& RenewalTimer() { return m_renewalTimer; }
    // Missing-drive checks asked for and not yet answered.
    int DriveChecksPending() const { return m_driveChecksPending; }
    bool Quitting() const { return m_quitting; }

    // Tests: the program's dialogs are handed to this in place of their modal run, which ends
    // with what it answers.
    std::function<int(wxDialog&)> showModalForTesting;
    // Tests: the arguments in place of the command line, and the programs the actions start.
    void SetArgumentsForTesting(std::vector<wxString> arguments);
    void SetLauncherForTesting(Launcher launcher) { m_launcher = std::move(launcher); }

private:
    void OnConnection(wxServiceConnectionEvent& event);
    void OnState(wxStatePipeMessageEvent& event);
    void OnMessage(wxPipeMessageEvent& event);
    void ReinstallClose();
    // Sends `id` for what the user asked, the action showing `label` meanwhile.
    void Act(const wxString& label, pipe::PipeMessageId id);
    void WindowClosed();
    void Refresh();
    // Refresh after the events queued now: a burst of the service's messages (thousands a
    // second while a job sends small files) is drawn once.
    void RefreshSoon();
    // The display's settings read again on the store worker, then drawn.
    void ReadSettings();
    void TakeModelRequests();
    void ReloadHistory();
    // The one-time notices of the last jobs as they are now (at every reload and every idle
    // minute), their settings read on the store worker; the dialogs due are shown one after the
    // other.
    void CheckNotices();
    void NoticesRead(NoticeReads& reads);
    // The banner strip: the file the worker read again when the service recorded a newer one,
    // the quota texts or the next campaign's message.
    void UpdateBanner(NoticeReads& reads);
    // At each connection: the client's version against the last run's.
    void CheckClientVersion();
    // The service offers a newer client (QM_MANUAL_UPDATE_AVAILABLE with `version`).
    void OfferUpdate(std::uint64_t version);
    // Asks the service to download the offered version; once per offer.
    void RequestUpdateDownload();
    // An update the service downloaded and offers to install (QM_UPDATE, or the manual install
    // QM_MANUAL_UPDATE_INSTALL): installed through the service, asked about, or left.
    void OnUpdateAvailable(wxUpdatePipeMessageEvent& event);
    // Asks the service to install `version`; `command` is what the log names on a failure.
    void RequestUpdateInstall(std::uint64_t version, const wxString& command);
    // The service's answer to that request.
    void UpdateInstallAnswered(std::uint32_t result);
    // The restore button and the tray's restore entry: the configuration program's tab, its
    // view of the backed-up versions, or the web restore pages as the options say.
    void OpenRestore();
    // The tray's web restore entry and the window's account link.
    void OpenWebRestorePage();
    void OpenWebLink();
    // Automatic registration of an unconfigured machine at start-up, where the options ask for
    // it: the configuration program started, and again on a timer for the automatic kind.
    // False when nothing was started.
    bool StartAutomaticRegistration();
    bool AutomaticRegistrationEligible() const;
    void ArmActivationRetry(int attempt);
    void RetryAutomaticRegistration();
    // The reminder that the machine is not set up, as many times as the setting allows.
    void ShowNotConfiguredNotice();
    // Expired credentials: the configuration program signs in again if the user agrees.
    void AskToRenewCredentials();
    // The link under the window's message, of LinkKind `kind`.
    void OnDetailLink(int kind);
    // A backup the user asked for, unless the mobile network's rules forbid it or the user
    // declines their question.
    void StartBackup();
    // The sign-in of expired credentials in this program, a backup once it succeeded.
    void SignInThenBackUp();
    std::function<bool(const pipe::PipeMessageBase&)> Sender();
    void ShowRenewalNotice();
    // The account's page for more storage or a renewal, or a mail to the administrator.
    void OpenAccountLink();
    void ShowAlert(const Alert& alert);
    int RunModal(wxDialog& dialog);
    bool StartProgram(const std::string& name, const std::vector<std::string>& arguments);
    bool WindowHidden() const;

    std::vector<wxString> m_arguments;
    bool m_argumentsGiven = false;
    bool m_noTray = false;
    bool m_showAtStart = false;
    PanelSettings m_settings;
    StatusModel m_model;
    std::unique_ptr<platform::DesktopProgramListener> m_listener;
    std::unique_ptr<ProgramSocketThread> m_socketThread;
    std::unique_ptr<HistoryReader> m_historyReader;
    bool m_historyAgain = false;
    std::unique_ptr<gui::ServiceClient> m_client;
    std::unique_ptr<StallProbe> m_probe;
    std::unique_ptr<TrayIcon> m_tray;
    StatusFrame* m_frame = nullptr;
    BackedFrame* m_backedFrame = nullptr;
    HistoryFrame* m_historyFrame = nullptr;
    wxTimer m_refresh;
    bool m_refreshQueued = false;
    wxTimer m_renewalTimer;
    wxTimer m_activationRetry;
    wxTimer m_showTimer;  // the window after the service went during a followed backup
    int m_activationAttempts = 0;
    bool m_seedingDialogOpen = false;  // the seeding error's question
    std::unique_ptr<gui::StoreWorker> m_worker;
    int m_driveChecksPending = 0;
    OneTimeNotices m_notices;
    std::unique_ptr<BannerStrip> m_banner;
    std::uint64_t m_offeredUpdateVersion = 0;
    bool m_updateOffered = false;
    bool m_updateInstallAsked = false;  // the automatic install was asked for in this run
    wxString m_updateInstallCommand;    // of the last install asked for
    wxDialog* m_updateDialog = nullptr;
    bool m_noticeAttention = false;
    wxDateTime m_lastNoticeCheck;
    int m_connections = 0;
    std::optional<pipe::MauAnswer> m_mau;
    bool m_quitting = false;
    bool m_ended = false;    // the windows are gone and the loop was told to end
    bool m_restart = false;  // asked to start again once ended
    std::unique_ptr<ModalDialogs> m_modalDialogs;
    conf::LoginDialog* m_login = nullptr;  // the sign-in shown, which takes the login results
    Launcher m_launcher;
};

}  // namespace brelloc::stat
