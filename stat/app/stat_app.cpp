/*
 * Runs the desktop status program: a window, a tray icon and a connection to the backup service,
 * held together by one application object on the GUI thread. Service messages are fed to the
 * status model, and Refresh turns the model and the settings snapshot into one view for the window
 * and the tray. Slow reads go to the store worker or a thread of their own and come back through
 * CallAfter, so the shared members change on the GUI thread. User actions from the window and the
 * menu meet in Command, which messages the service, opens a window or starts a sibling program.
 * Quit closes open dialogs one by one before the windows go, and OnExit then stops the readers
 * before the settings they use are shut down.
 */
#include "stat/app/stat_app.h"

#include <wx/dirdlg.h>
#include <wx/log.h>
#include <wx/modalhook.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "conf/wizard/login_dialog.h"
#include "gui/account/login_token.h"
#include "gui/address/address.h"
#include "gui/address/error_help.h"
#include "gui/format/display_format.h"
#include "gui/serviceclient/service_client.h"
#include "gui/storeworker/store_worker.h"
#include "gui/widgets/alert_box.h"
#include "gui/widgets/stall_probe.h"
#include "platform/console.h"
#include "platform/crashdump.h"
#include "platform/desktopsocket.h"
#include "platform/errors.h"
#include "platform/locations.h"
#include "platform/sharedlibrary.h"
#include "platform/userprocess.h"
#include "service/branding/branding.h"
#include "service/db/history_store.h"
#include "service/helpers/mau_check.h"
#include "service/pipe/pipe_events.h"
#include "service/results/errorcodes.h"
#include "service/settings/brandeddefaults.h"
#include "service/settings/cachesettings.h"
#include "service/settings/cancellablethread.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"
#include "service/settings/schedulingsettings.h"
#include "service/settings/settingsaccess.h"
#include "service/settings/statesettings.h"
#include "stat/app/status_frame.h"
#include "stat/banner/banner_strip.h"
#include "stat/mobilerules/mobile_rules.h"
#include "stat/panel/external_drives.h"
#include "stat/panel/renewal_notice.h"
#include "stat/panel/update_offer.h"
#include "stat/panel/version_check.h"
#include "stat/settings/stat_settings.h"
#include "stat/tray/tray_icon.h"
#include "stat/windows/backed_files.h"
#include "stat/windows/stat_dialogs.h"

namespace brelloc::stat {

namespace {

// The two periods of the one refresh timer, chosen in Refresh by whether the view is busy: four
// draws a second while work is shown, one a minute otherwise. The same ticks also pace the notice
// checks, so the idle period bounds how late such a check can come.
constexpr int kBusyRefreshMs = 250;
constexpr int kIdleRefreshMs = 60000;
// Ids above wxID_HIGHEST stay clear of the toolkit's stock ids. The handlers in OnInit are bound
// per id, so each timer needs its own; the refresh timer has none here and is bound by the id it
// reports.
constexpr int kRenewalTimerId = wxID_HIGHEST + 300;
constexpr int kActivationRetryTimerId = wxID_HIGHEST + 301;
constexpr int kShowTimerId = wxID_HIGHEST + 302;
// The administrators' group: they may change machine settings such as the suspension.

wxString ProductName() {
    // A brand without text 1002 still needs a name for titles and messages, hence the plain
    // fallback.
    const wxString name = Branding::GetText(1002);
    return name.empty() ? wxString("Backup") : name;
}

// SIGTERM takes the same way out as the menu's exit, so open dialogs are closed first and OnExit
// still runs. The cast gives null when there is no application object of this type, and the signal
// is then ignored.
void OnTerminate(int) {
    // Runs from the event loop (the toolkit's signal pipe), not in the signal's context.
    if (auto* app = dynamic_cast<StatusApp*>(wxTheApp)) {
        app->Quit();
    }
}

}  // namespace

// The modal dialogs open in the program, innermost last. They live on the stack of whoever
// opened them, owned by one of the program's windows: an end asked for while one is open
// (SIGTERM, the installer's request, a close without a tray) closes them first, and the
// windows go only once the last has returned. None opens once the end was asked for.
class ModalDialogs : public wxModalDialogHook {
public:
    // Registered for the object's whole life, so it also sees dialogs that do not go through
    // StatusApp::RunModal, such as the folder selector. OnExit drops it.
    explicit ModalDialogs(StatusApp& app) : m_app(app) { Register(); }
    ~ModalDialogs() override { Unregister(); }

    bool Empty() const { return m_open.empty(); }
    // Needs a non-empty list, which Quit checks with Empty() before it calls. It ends one dialog
    // per call; Exit then asks for the next step.
    void EndInnermost() {
        wxDialog* innermost = m_open.back();
        // Enter lists a dialog before its modal loop begins, so a listed dialog need not be modal
        // yet, and EndModal is meant for one that is.
        if (innermost->IsModal()) {
            innermost->EndModal(wxID_CANCEL);
        }
    }

protected:
    // The toolkit calls this at the start of ShowModal. Any result other than wxID_NONE becomes
    // ShowModal's result without the dialog being shown, and Exit is not called for it, which is
    // why the dialog is listed after the check and not before.
    int Enter(wxDialog* dialog) override {
        if (m_app.Quitting()) {
            return wxID_CANCEL;
        }
        m_open.push_back(dialog);
        return wxID_NONE;
    }
    // Unwinds nested dialogs one at a time. With two open, Quit ends the inner one, its Exit
    // queues Quit again, that call ends the outer one, and the Quit queued by the second Exit
    // finds the list empty and takes the windows down.
    void Exit(wxDialog* dialog) override {
        std::erase(m_open, dialog);
        if (m_app.Quitting()) {
            // Its own loop has ended: the next step runs in the loop around it.
            m_app.CallAfter([app = &m_app] { app->Quit(); });
        }
    }

private:
    StatusApp& m_app;
    std::vector<wxDialog*> m_open;
};

// What the notices and the banner strip read from the settings store and the disk, on the
// store worker.
struct NoticeReads {
    // Filled on the worker and then handed over whole, so the two threads do not use it at the
    // same time. A banner without a value means that the strip keeps the one it holds.
    NoticeInputs inputs;
    std::optional<DynamicBanner> banner;
    BannerEnvironment environment;
    BannerQuota quota;
};

// Hears the program's socket and hands each allowed request to the GUI thread.
class ProgramSocketThread : public CancellableThread {
public:
    explicit ProgramSocketThread(platform::DesktopProgramListener& listener)
        : m_listener(listener) {}

protected:
    // Waits without a time limit, so the thread ends through its cancel event, which shows as an
    // aborted wait or in TestDestroy. Any other failed wait drops that one request and goes back
    // to listening.
    ExitCode Body() override {
        const unsigned self = platform::effectiveUserId();
        for (;;) {
            std::string request;
            uid_t sender = 0;
            if (!m_listener.Accept(GetCancelEvent(), platform::INFINITE, &request, &sender)) {
                if (platform::GetLastError() == platform::ERROR_OPERATION_ABORTED ||
                    TestDestroy()) {
                    return nullptr;
                }
                continue;
            }
            // Judged on this thread, from the sender's user id that came with the request, so a
            // refused request does not reach the GUI thread at all.
            const unsigned long code = DecideSocketRequest(request, sender, self);
            if (code == 0) {
                // The text is copied into the function because this pass of the loop, and its
                // string, may be over before the GUI thread gets to it. The application is looked
                // up again at that moment for the same reason.
                wxTheApp->CallAfter([request] {
                    if (auto* app = dynamic_cast<StatusApp*>(wxTheApp)) {
                        app->HandleSocketRequest(request);
                    }
                });
            }
            // Sent without waiting for the GUI thread: 0 tells the sender that the request was
            // accepted, not that the window has already been shown or closed.
            m_listener.Answer(static_cast<platform::DWORD>(code));
        }
    }

private:
    platform::DesktopProgramListener& m_listener;
};

// Reads the last jobs from the service's history once, then hands them to the GUI thread.
class HistoryReader : public CancellableThread {
public:
    // The callback runs on this reader's thread, so it has to bring the result over to the GUI
    // thread itself, as the one in ReloadHistory does. The previous summary is given by value and
    // serves as the starting point and the fallback.
    HistoryReader(LastJobs previous, std::function<void(LastJobs)> done)
        : m_previous(std::move(previous)), m_done(std::move(done)) {}

protected:
    ExitCode Body() override {
        wxLogNull quiet;  // a state.dat this user may not read gives the summary it had
        const auto folder = platform::serviceDataDir();
        StoredLastBackup stored;
        stored.time = StateSettings::GetLastSuccessfulBackupTime();
        // Starts from the previous summary, so a missing state.dat leaves the jobs as they were;
        // the two manifest fields below are replaced in either case.
        LastJobs jobs = m_previous;
        std::error_code error;
        if (std::filesystem::exists(folder / "state.dat", error)) {
            HistoryStore history(wxString::FromUTF8((folder / "state.dat").string()));
            jobs = LoadLastJobs(history, m_previous, stored);
        }
        const ManifestSummary manifest = ReadManifestSummary();
        jobs.manifestHasBackups = manifest.hasBackups;
        jobs.manifestLatestBackup = manifest.latestBackupTime;
        // A cancelled reader keeps its result to itself: whoever cancelled it is no longer waiting
        // for the callback.
        if (!TestDestroy()) {
            m_done(std::move(jobs));
        }
        return nullptr;
    }

private:
    LastJobs m_previous;
    std::function<void(LastJobs)> m_done;
};

// The result tells whether the handler was installed. A folder that cannot be created is passed
// over here, since it may exist already, and the installation alone decides the answer.
bool InstallStatusCrashHandler(const std::string& folder) {
    platform::CrashDumpSettings settings;
    settings.folder = folder;
    settings.prefix = platform::productCodeName();
    settings.program = "stat";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return platform::installCrashDumpHandler(settings) != 0;
}

std::string StatusProgramName() {
    return platform::productCodeName() + "stat";
}

// Gives 0 for an allowed request, else the error to answer with. For a program of user 1000, a
// show request from 1000 or from root (0) gives 0 and one from 1001 is denied. A reinstall close
// from 1000 is denied even though it is the same user, and from 0 it gives 0. An unknown text is
// an invalid function whoever sends it.
unsigned long DecideSocketRequest(const std::string& request, unsigned senderUid, unsigned ownUid) {
    if (request == platform::kShowRequest || request == platform::kCloseRequest ||
        request == platform::kRestartRequest) {
        return senderUid == ownUid || senderUid == 0 ? 0 : platform::ERROR_ACCESS_DENIED;
    }
    if (request == platform::kReinstallCloseRequest) {
        return senderUid == 0 ? 0 : platform::ERROR_ACCESS_DENIED;
    }
    return platform::ERROR_INVALID_FUNCTION;
}

// The record reads "configured" from the program's snapshot of the settings, never from the
// store on the GUI thread.
StatusApp::StatusApp()
    : m_model(std::make_shared<PanelStateSettings>(m_settings)),
      m_refresh(this),
      m_renewalTimer(this, kRenewalTimerId),
      m_activationRetry(this, kActivationRetryTimerId),
      m_showTimer(this, kShowTimerId) {}

// Defined here rather than inline because the owning pointers can destroy their objects only where
// those types are complete, and ModalDialogs, ProgramSocketThread and HistoryReader are defined in
// this source.
StatusApp::~StatusApp() = default;

// Has to come before OnInit, which reads the command line when nothing was given. The separate
// flag makes an empty list count as given too.
void StatusApp::SetArgumentsForTesting(std::vector<wxString> arguments) {
    m_arguments = std::move(arguments);
    m_argumentsGiven = true;
}

// The order carries weight: brand and defaults before the settings, settings before the snapshot,
// window and tray before the service's events, and handlers before the client starts. A false
// return ends the program without a main loop, and the toolkit does not call OnExit then.
bool StatusApp::OnInit() {
    if (platform::effectiveUserId() == 0) {
        std::fputs(
            "The status program does not run as root: it starts with the desktop user's "
            "session.\n",
            stderr);
        return false;
    }
    if (!m_argumentsGiven) {
        for (int i = 1; i < argc; ++i) {
            m_arguments.push_back(argv[i]);
        }
    }
    // Compared without regard to case; an argument that matches neither is ignored.
    for (const wxString& argument : m_arguments) {
        if (argument.CmpNoCase("/notray") == 0) {
            m_noTray = true;
        } else if (argument.CmpNoCase("/show") == 0) {
            m_showAtStart = true;
        }
    }
    // The log goes to standard error (the session's journal): a message box would wait for a
    // click in a program that mostly sits in the panel.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    Branding::Load();
    // The brand's version and code name, as the service has them: the version check and the
    // update offer compare with this version.
    InitBrandedSettingsDefaults();
    // OnExit shuts these four down in the reverse order, after the threads that read them have
    // ended.
    OptionsSettings::Init();
    StateSettings::Init();
    CacheSettings::Init();
    SchedulingSettings::Init();
    SetAppName(ProductName() + " Status");

    m_listener = std::make_unique<platform::DesktopProgramListener>();
    // The socket doubles as the check for a running copy: a name already taken means that one is
    // serving this user. It is done before any window, icon or connection is made, so a second
    // start leaves nothing to undo on screen.
    if (!m_listener->Listen(StatusProgramName())) {
        if (platform::GetLastError() == platform::ERROR_ALREADY_EXISTS) {
            // The running copy shows its window, which tells the user.
            platform::sendDesktopProgramRequest(platform::effectiveUserId(), StatusProgramName(),
                                                platform::kShowRequest, 5000);
            std::fputs("The status program is already running: its window comes forward.\n",
                       stderr);
            return false;
        }
        wxLogWarning(
            "The status program's socket cannot be made (error %u): the installer "
            "cannot ask it to close",
            static_cast<unsigned>(platform::GetLastError()));
    }

    // Not started here: its timer would wake an idle program a hundred times a second. Tests
    // and measurements start it.
#ifndef BRELLOC_ASAN
    // Not in sanitized builds, whose own handler reports more.
    InstallStatusCrashHandler(platform::userCacheDir().string());
#endif
    m_probe = std::make_unique<StallProbe>();
    m_modalDialogs = std::make_unique<ModalDialogs>(*this);
    SetSignalHandler(SIGTERM, &OnTerminate);
    // This first read is made directly, because the window's links, the tray and the registration
    // check below need values at once. Later reads go through ReadSettings and the worker.
    m_settings = PanelSettings::Read();
    m_banner = std::make_unique<BannerStrip>(Branding::GetFlag(5108));
    m_model.SetTaglines(LoadTaglines());
    m_model.SetTaglineKey([] { return wxGetKeyState(WXK_SCROLL); });

    m_frame = new StatusFrame(
        ProductName(), [this](int command) { Command(command); }, [this] { WindowClosed(); });
    // The toolkit owns and deletes the frame, so the pointer is cleared when the frame goes.
    // Destroy events of child windows travel up to this handler as well, and without the
    // comparison the first child to go would clear the pointer while the frame still exists.
    m_frame->Bind(wxEVT_DESTROY, [this](wxWindowDestroyEvent& event) {
        if (event.GetEventObject() == m_frame) {
            m_frame = nullptr;
        }
        event.Skip();
    });
    SetTopWindow(m_frame);
    // The tray is made further down and may be missing altogether, so it is looked up when the
    // icons change and not when this is set.
    m_frame->SetOnIconsChanged([this] {
        if (m_tray) {
            m_tray->ReloadIcons();
        }
    });
    if (!Branding::GetText(20021).empty() || OptionsSettings::GetAutoLogin()) {
        m_frame->AddWebLink(BrandText(20020, "Your account"));
    }

    TrayIcon::Handler handler;
    // Worked out each time the state is asked for, from the settings snapshot and the same view
    // the window gets, so that the menu and the window agree on the action's label and on what is
    // enabled.
    handler.menuState = [this] {
        TrayMenuState state;
        state.configured = m_settings.configured;
        state.backedFiles = m_settings.configured && !m_settings.fileStatesInitialized;
        const PanelView view = m_model.View(m_settings, wxDateTime::UNow());
        state.actionLabel = view.actionLabel;
        state.actionEnabled = view.actionEnabled;
        state.suspended = m_settings.suspended;
        // Three conditions must hold: the user is an administrator, the machine is configured, and
        // the value is not forced by policy.
        state.suspendAllowed =
            platform::callerIsAdministrator() && m_settings.configured &&
            !SettingsAccess::IsForced(OptionsSettings::Section(), "suspend");
        if (m_updateOffered) {
            state.updateOffered = FormatVersion(m_offeredUpdateVersion);
        }
        state.webRestore = gui::WebRestoresAvailable();
        state.restoreEnabled = view.restoreEnabled && !(m_mau && m_mau->refused);
        state.advancedView = m_settings.advancedView;
        // A forced throttle is passed as -1 in place of the percentage, since the forced value is
        // not the user's to change.
        state.throttle = m_settings.throttleForced ? -1 : m_settings.throttle;
        state.webSharing = !m_settings.webSharingUrl.empty();
        state.accountLink = m_settings.accountLinkLabel;
        state.help = !Branding::GetText(21140).empty();
        // Modifier keys held at this moment switch on the rarer entries. Shift alone gives the log
        // collection, Shift with Control and Alt also gives the exit, and Shift on a configured
        // machine gives the reconfiguration if the schedule can be edited and the activation type
        // is 0 or 4.
        state.collectLog = wxGetKeyState(WXK_SHIFT);
        state.exit = state.collectLog && wxGetKeyState(WXK_CONTROL) && wxGetKeyState(WXK_ALT);
        state.reconfigure = state.collectLog && m_settings.configured &&
                            m_settings.scheduleEditable &&
                            (m_settings.activationType == 0 || m_settings.activationType == 4);
        return state;
    };
    handler.command = [this](int command) { Command(command, "tray menu"); };
    handler.noticeClicked = [this](int kind) { OnNoticeClicked(kind); };
    // The reminder may come as the menu opens.
    handler.menuOpening = [this] { ScheduleRenewalNotice(false); };
    handler.doubleClicked = [this] {
        ScheduleRenewalNotice(false);
        ShowStatusWindow();
    };
    // May leave m_tray null, and the code relies on that as the sign that there is no icon: the
    // window is then shown at start, closing it ends the program, and notices are skipped.
    m_tray = TrayIcon::Create(std::move(handler), !m_noTray && StatSettings::GetTrayIcon());

    // Only created here. It is started further down, once the handlers below are bound, so that no
    // early connection or message event is lost.
    m_client = std::make_unique<gui::ServiceClient>(*this);
    Bind(wxEVT_SERVICE_CONNECTION, &StatusApp::OnConnection, this);
    Bind(wxEVT_STATE_PIPE_MESSAGE, &StatusApp::OnState, this);
    Bind(wxEVT_PIPE_MESSAGE, &StatusApp::OnMessage, this);
    Bind(wxEVT_UPDATE_PIPE_MESSAGE, &StatusApp::OnUpdateAvailable, this);
    // Sign-in results matter while a sign-in dialog is open; m_login points to that dialog on the
    // stack of SignInThenBackUp and is null otherwise.
    Bind(wxEVT_LOGIN_RESULT, [this](wxLoginResultEvent& event) {
        if (m_login != nullptr) {
            m_login->OnLoginResult(event.result);
        }
    });
    // Each tick redraws, and once a minute has passed since the last check it looks at the notices
    // too. At the busy period of 250 ms that is about one tick in 240. The time stays invalid
    // until the first CheckNotices, so the first check comes from a finished history read and not
    // from here.
    Bind(
        wxEVT_TIMER,
        [this](wxTimerEvent&) {
            if (m_lastNoticeCheck.IsValid() &&
                wxDateTime::UNow() - m_lastNoticeCheck >= wxTimeSpan::Minute()) {
                CheckNotices();
            }
            Refresh();
        },
        m_refresh.GetId());
    Bind(
        wxEVT_TIMER, [this](wxTimerEvent&) { ShowRenewalNotice(); }, kRenewalTimerId);
    Bind(
        wxEVT_TIMER, [this](wxTimerEvent&) { ShowStatusWindow(); }, kShowTimerId);
    Bind(
        wxEVT_TIMER, [this](wxTimerEvent&) { RetryAutomaticRegistration(); },
        kActivationRetryTimerId);
    m_worker = std::make_unique<gui::StoreWorker>();
    m_client->Start();

    // Started after the window and the tray exist, because the requests it passes on act on them.
    if (m_listener) {
        m_socketThread = std::make_unique<ProgramSocketThread>(*m_listener);
        m_socketThread->Run();
    }
    Refresh();
    // Without an icon the window is the one visible sign of the program, so it opens even when
    // nobody asked for it.
    if (m_showAtStart || !m_tray) {
        ShowStatusWindow();
    }
    // Read before it is cleared, since the value is still needed below. The very first run leaves
    // out the reminder to configure.
    const bool firstRun = StatSettings::GetStatusAppFirstRun();
    StatSettings::ClearStatusAppFirstRun();
    // The registration stands first in the condition on purpose: with the operands swapped, a
    // first run would skip it. The reminder then follows only when no registration was started and
    // this is not the first run.
    if (!StartAutomaticRegistration() && !firstRun) {
        ShowNotConfiguredNotice();
    }
    // Covers the starts after the window's own reminder. While that reminder is still due, Refresh
    // asks instead, so the two do not both ask. CallAfter puts the question off until the main
    // loop runs, as OnInit has not returned yet.
    if (StateSettings::GetCredExpired() && !StatSettings::GetCredExpiredShow()) {
        // The window told once already (its own reminder): from now on at every start.
        CallAfter([this] { AskToRenewCredentials(); });
    }
    return true;
}

bool StatusApp::AutomaticRegistrationEligible() const {
    // This desktop has no directory user principal name: the organisation's hosts decide.
    return !StateSettings::GetSubdomain().empty() && !OptionsSettings::GetAhost().empty();
}

// Returns whether registration was taken up, which suppresses the reminder in OnInit. Type 2
// starts the configuration program unattended and arms retries; type 3 starts the assisted form,
// once per start of the program and not after the user has rejected it. Other types do nothing.
bool StatusApp::StartAutomaticRegistration() {
    if (m_settings.configured) {
        return false;
    }
    const int type = OptionsSettings::Section()->GetInt("preferredactivationtype", 0);
    const bool candidate =
        type == 2 || (type == 3 && !StateSettings::Section()->GetBool("rejectedassistedactivation",
                                                                      false, true));
    if (!candidate || !AutomaticRegistrationEligible()) {
        return false;
    }
    StatSettings::SetCfgRunForAuto();
    StartProgram("conf", {type == 2 ? "/autoactivate" : "/assistedactivate"});
    // The larger of the stored count and this process's own count, so that a store that could not
    // be written does not set the series back to the beginning.
    const int count = std::max(StatSettings::GetActivationRetryCount(), m_activationAttempts);
    if (count < 6 && type == 2) {
        ArmActivationRetry(count + 1);
    }
    return true;
}

// Records the attempt and sets the timer for the next one. ActivationRetryDelay may give a number
// to count from, which then replaces the attempt's own; a delay of 0 or less sets no timer and
// ends the series.
void StatusApp::ArmActivationRetry(int attempt) {
    const ActivationRetry retry =
        ActivationRetryDelay(attempt, StateSettings::GetSubdomain().empty());
    // Kept here as well: a user who may not write the machine's count still stops after six.
    m_activationAttempts = retry.countFrom ? *retry.countFrom : attempt;
    StatSettings::SetActivationRetryCount(m_activationAttempts);
    if (retry.delayMs > 0) {
        m_activationRetry.StartOnce(retry.delayMs);
    }
}

// Runs when the retry timer fires and checks everything again, because the machine may have been
// configured, or its settings changed, while the delay ran. Quit leaves this timer running, so the
// check for the program's end is needed here too.
void StatusApp::RetryAutomaticRegistration() {
    if (m_quitting || m_settings.configured ||
        OptionsSettings::Section()->GetInt("preferredactivationtype", 0) != 2 ||
        !AutomaticRegistrationEligible()) {
        return;
    }
    const int count = std::max(StatSettings::GetActivationRetryCount(), m_activationAttempts);
    wxLogInfo("Retry to auto activate - %d", count);
    StatSettings::SetCfgRunForAuto();
    StartProgram("conf", {"/autoactivate"});
    // Bounds the series. Where the counter is not reset by ArmActivationRetry, firing with count 1
    // arms attempt 2, firing with 5 arms 6, and firing with 6 starts the program one last time and
    // arms nothing.
    if (count <= 5) {
        ArmActivationRetry(count + 1);
    }
}

// The stored number is how many reminders are left: with 3, the notice is shown at three starts
// and the store goes to 2, 1 and 0, after which it stays silent. The count drops after the notice
// was shown, so a start without a tray uses none up.
void StatusApp::ShowNotConfiguredNotice() {
    if (m_settings.configured || !m_tray) {
        return;
    }
    const std::int32_t count = StatSettings::GetNotConfiguredReminderCount();
    if (count < 1) {
        return;
    }
    Notice notice;
    notice.kind = kNoticeConfigure;
    notice.title = FillText(BrandText(20673, "%1"), {BrandText(1001, "Brelloc")});
    notice.message = FillText(BrandText(20674, "%1 is not set up yet. Click here to set it up."),
                              {ProductName()});
    notice.icon = 1;
    m_tray->ShowNotice(notice);
    StatSettings::SetNotConfiguredReminderCount(count - 1);
}

void StatusApp::AskToRenewCredentials() {
    if (m_quitting) {
        return;
    }
    gui::AlertBox box(nullptr, FillText(BrandText(21307, "%1"), {ProductName()}),
                      BrandText(21306, "Your sign-in has expired. Sign in again?"),
                      gui::AlertBox::Icon::Warning, gui::AlertBox::Buttons::OkCancel);
    // The end may have been asked for while the box was open, and no new program is to be started
    // then.
    if (RunModal(box) == wxID_OK && !m_quitting) {
        StartProgram("conf", {});
    }
}

// Runs on the GUI thread with requests that DecideSocketRequest has allowed. A close request goes
// to the frame and not to Quit, so it does not by itself force the program to end.
void StatusApp::HandleSocketRequest(const std::string& request) {
    if (request == platform::kShowRequest) {
        ShowStatusWindow();
    } else if (request == platform::kCloseRequest) {
        if (m_frame != nullptr) {
            m_frame->Close();
        }
    } else if (request == platform::kReinstallCloseRequest) {
        ReinstallClose();
    } else if (request == platform::kRestartRequest) {
        // Set before Quit because OnExit reads it, and kept across a Quit that first has to wait
        // for an open dialog.
        m_restart = true;  // OnExit starts the program again
        Quit();
    }
}

void StatusApp::ReinstallClose() {
    // The installer replaces the program: a running backup ends first, so that nothing of the
    // old program is busy. Asked whatever the record says: it may not have heard of a backup
    // that has just started.
    wxLogMessage("StatusFrame: canceling backup for reinstall...");
    // Sent before Quit, since OnExit stops the client that carries it. The result is not waited
    // for: without a connection the program ends all the same.
    SendPipeMessage(pipe::PipeMessage(pipe::PipeMessageId::QM_FINISH_BACKUP));
    Quit();
}

void StatusApp::WindowClosed() {
    if (m_tray) {
        m_frame->Hide();  // the icon stays in the panel
    } else {
        Quit();
    }
}

// True also for a minimised window; the model is told this with every state and message it takes.
bool StatusApp::WindowHidden() const {
    return m_frame == nullptr || !m_frame->IsShown() || m_frame->IsIconized();
}

void StatusApp::ShowStatusWindow() {
    if (m_frame == nullptr) {
        return;
    }
    // Drawn before it is shown, so that the window does not come up with an outdated view after a
    // minute hidden. Iconize(false) then brings back a minimised window, which Show alone would
    // leave in the panel.
    Refresh();
    m_frame->Show();
    m_frame->Iconize(false);
    m_frame->Raise();
}

// One window at a time: the callback given to the frame clears the pointer when the frame goes, so
// the next request makes a new one, while a request with the window open only brings it forward.
void StatusApp::ShowBackedFilesWindow() {
    if (m_backedFrame == nullptr) {
        m_backedFrame =
            new BackedFrame(m_model.Status().processing, [this] { m_backedFrame = nullptr; });
    }
    m_backedFrame->Show();
    m_backedFrame->Iconize(false);
    m_backedFrame->Raise();
}

void StatusApp::ShowHistoryWindow() {
    if (m_historyFrame == nullptr) {
        m_historyFrame =
            new HistoryFrame([this] { m_historyFrame = nullptr; },
                             [this](const pipe::PipeMessageBase& m) { return SendPipeMessage(m); });
    }
    m_historyFrame->Show();
    m_historyFrame->Iconize(false);
    m_historyFrame->Raise();
}

// The model gets the snapshot held now, and a fresh read is queued behind it. The answer about the
// user's right to restore belongs to the connection it came over, so it is dropped on each change
// and asked for again when connected.
void StatusApp::OnConnection(wxServiceConnectionEvent& event) {
    const bool connected = event.connected != 0;
    if (connected) {
        ++m_connections;
    }
    m_model.OnConnection(connected, m_settings);
    ReadSettings();
    m_mau.reset();
    if (connected && IsDirectoryAuthType()) {
        SendPipeMessage(pipe::PipeMessage(pipe::PipeMessageId::QM_CHECK_MAU));
    }
    if (connected) {
        CheckClientVersion();
    } else {
        m_offeredUpdateVersion = 0;  // a new connection offers again
        m_updateOffered = false;
    }
    Refresh();
}

void StatusApp::OnState(wxStatePipeMessageEvent& event) {
    if (event.GetMessage() != nullptr) {
        // Taken before the model sees the message, since the end of a backup shows only as a
        // change from running to not running.
        const bool wasBackingUp = m_model.Status().backingUp;
        m_model.OnState(*event.GetMessage(), m_settings, WindowHidden(), m_tray != nullptr);
        if (wasBackingUp && !m_model.Status().backingUp) {
            m_notices.BackupEnded();
        }
    }
    RefreshSoon();
}

// Handles what concerns the application first, then gives the message to the model, then to the
// backed files window. The settings are corrected before the model reads them; the order of these
// steps must stay.
void StatusApp::OnMessage(wxPipeMessageEvent& event) {
    if (event.GetMessage() == nullptr) {
        return;
    }
    const auto id = event.GetMessage()->id;
    if (id == pipe::PipeMessageId::QM_START_BACKUP) {
        // The service backs up only when configured: the record's phases must not wait for
        // the read below to say so.
        m_settings.configured = true;
    }
    // The start and the end of a job both put off the renewal notice through the timer, so that it
    // does not come up together with the job's own notices.
    if (id == pipe::PipeMessageId::QM_START_BACKUP || id == pipe::PipeMessageId::QM_FINISH_BACKUP) {
        ReadSettings();  // a job may have changed what the display reads
        CheckExternalDrives();
        ScheduleRenewalNotice(true);
    }
    if (id == pipe::PipeMessageId::QM_FINISH_BACKUP) {
        m_notices.BackupFinished();
    } else if (id == pipe::PipeMessageId::QM_MANUAL_UPDATE_AVAILABLE) {
        OfferUpdate(event.GetMessage()->value);
    } else if (id == pipe::PipeMessageId::QM_REQUEST_RESULT &&
               event.GetMessage()->value ==
                   pipe::toU32(pipe::PipeMessageId::QM_INSTALL_CLIENT_UPDATE)) {
        // A request result names the request it answers in its value and carries the outcome in
        // int1, so results of other requests fall through to the model.
        UpdateInstallAnswered(event.GetMessage()->int1);
    } else if (id == pipe::PipeMessageId::QM_CORVANE_VOLUME_ADDED) {
        // A disk that can take a seed: the configuration program offers it for the first
        // backup, unless the seeding error's question is open and will lead there.
        if (m_settings.configured && !m_seedingDialogOpen) {
            StartProgram("conf", {"/seedselect", "/startbackup"});
        }
    } else if (id == pipe::PipeMessageId::QM_CORVANE_VOLUME_ADDED_SEEDING_DISABLED) {
        // The box opens in a later turn: run here, its modal loop would hold this handler, and the
        // model would not get this message until the user had clicked.
        CallAfter([this] {
            gui::AlertBox box(
                nullptr, FillText(BrandText(21158, "%1"), {ProductName()}),
                FillText(BrandText(21157, "A disk was added, but %1 does not seed backups to it."),
                         {ProductName()}),
                gui::AlertBox::Icon::Information, gui::AlertBox::Buttons::Ok);
            RunModal(box);
        });
    } else if (auto answer = pipe::ReadMauAnswer(*event.GetMessage())) {
        m_mau = std::move(answer);
    }
    m_model.OnMessage(*event.GetMessage(), m_settings, WindowHidden(), m_tray != nullptr,
                      wxDateTime::UNow());
    if (m_backedFrame != nullptr) {
        m_backedFrame->Panel()->OnPipeMessage(*event.GetMessage());
    }
    event.Skip();  // the history window's panel hears them too
    RefreshSoon();
}

// Carries out what the model asked for since the last refresh. ShowStatusWindow calls Refresh,
// which comes back here, so a request has to be taken out of the model before it is acted on.
void StatusApp::TakeModelRequests() {
    if (const auto request = m_model.TakeWindowRequest()) {
        if (*request) {
            ShowStatusWindow();
        } else if (m_tray && m_frame != nullptr) {
            // Hidden only when there is an icon to bring it back with.
            m_frame->Hide();
        }
    }
    for (const Notice& notice : m_model.TakeNotices()) {
        if (m_tray) {
            m_tray->ShowNotice(notice);
        }
    }
    if (m_model.TakeShowAfterLoss()) {
        m_showTimer.StartOnce(StatusModel::kShowAfterLossMs);
    }
    if (m_model.TakeHistoryReload()) {
        ReloadHistory();
    }
}

// The one place where the state becomes visible. The model's requests come first, as they can
// change what is shown; then one view is built and used for the window, the model's record of what
// was drawn, and the tray, so that all three agree. Does nothing once the end was asked for, which
// also keeps the stopped timer from being started again.
void StatusApp::Refresh() {
    if (m_quitting) {
        return;
    }
    TakeModelRequests();
    PanelView view = m_model.View(m_settings, wxDateTime::UNow());
    if (m_mau && m_mau->refused) {
        view.restoreEnabled = false;  // another user's backup: the tray's entry says why
    }
    if (m_frame != nullptr) {
        m_frame->ShowView(view);
    }
    m_model.ViewDrawn(view, wxDateTime::UNow());
    if (m_tray) {
        int tray = m_model.TrayFor(view);
        // The attention icon replaces the normal one and no other, so a running job or an error
        // reported by the model keeps its own icon.
        if (m_noticeAttention && tray == kTrayNormal) {
            tray = kTrayAttention;
        }
        m_tray->SetState(tray, view.trayText);
    }
    if (m_settings.credentialsExpired && m_settings.credentialsExpiredShow && m_worker) {
        // Asked once by the window; from then on at each start. Noted before the question
        // opens, so that a refresh during it does not ask again.
        m_settings.credentialsExpiredShow = false;
        m_worker->Post([] { StatSettings::ClearCredExpiredShow(); });
        CallAfter([this] { AskToRenewCredentials(); });
    }
    const int period = view.busy ? kBusyRefreshMs : kIdleRefreshMs;
    // Restarted when the period changes or the timer is stopped, not on each refresh: restarting
    // puts the next tick off by a full period, and messages arriving more often than every 250 ms
    // would then keep it from ever coming.
    if (!m_refresh.IsRunning() || m_refresh.GetInterval() != period) {
        m_refresh.Start(period);
    }
}

// Folds a burst into one draw: ten messages handled in a row queue one Refresh. The flag is
// cleared before the draw, so a message that arrives during it queues another.
void StatusApp::RefreshSoon() {
    if (m_refreshQueued) {
        return;
    }
    m_refreshQueued = true;
    CallAfter([this] {
        m_refreshQueued = false;
        Refresh();
    });
}

// Reads the store on the worker and replaces the snapshot on the GUI thread, so the snapshot needs
// no lock. It is replaced whole: values set by hand in the meantime, such as configured at a
// backup's start, give way to what the store says.
void StatusApp::ReadSettings() {
    if (!m_worker) {
        return;
    }
    m_worker->Post([this] {
        const PanelSettings settings = PanelSettings::Read();
        CallAfter([this, settings] {
            if (!m_quitting) {
                m_settings = settings;
                Refresh();
            }
        });
    });
}

// One reader runs at a time. Requests made while it runs set a flag and lead to a single further
// read, however many they were, so the last change is still picked up.
void StatusApp::ReloadHistory() {
    if (m_historyReader) {
        m_historyAgain = true;  // once the running read is done
        return;
    }
    m_historyReader = std::make_unique<HistoryReader>(m_model.Jobs(), [this](LastJobs jobs) {
        // Two hops: the outer function runs on the reader's thread and this one on the GUI thread.
        // It owns copies of all it uses, so it may end and destroy the reader whose callback
        // queued it.
        CallAfter([this, jobs] {
            if (m_historyReader) {
                m_historyReader->Delete();
                m_historyReader.reset();
            }
            if (m_quitting) {
                return;
            }
            // A job that ended while the history was read is newer than what was read.
            if (!m_model.Status().backingUp) {
                m_model.SetLastJobs(jobs);
            }
            CheckNotices();
            if (m_historyAgain) {
                m_historyAgain = false;
                ReloadHistory();
            }
            Refresh();
        });
    });
    m_historyReader->Run();
}

// Called after each history read and about once a minute from the refresh timer. The time is noted
// even when the check cannot run, and NoticesRead later uses it as the moment of the check.
void StatusApp::CheckNotices() {
    m_lastNoticeCheck = wxDateTime::UNow();
    if (!m_worker || !m_banner) {
        return;
    }
    const auto& status = m_model.Status();
    const bool jobRunning = status.backingUp || status.restoring;
    const bool bannerOn = m_banner->Enabled();
    // The strip belongs to the GUI thread, so what the worker needs from it is copied into the
    // task and the strip itself is not touched there.
    const DynamicBanner& held = m_banner->Banner();
    m_worker->Post([this, jobRunning, bannerOn, languages = held.languages,
                    heldTime = held.modifiedTime, campaigns = held.campaigns] {
        // Shared so that the task on the GUI thread gets this same object and can move the banner
        // out of it; the object goes when that task is done.
        auto reads = std::make_shared<NoticeReads>();
        reads->inputs = NoticeInputs::Read(jobRunning);
        reads->banner = BannerStrip::ReadNewer(
            bannerOn, languages, heldTime,
            SettingsAccess::GetTime(StateSettings::Section(), "dynamic_banner_modified_time",
                                    SettingsAccess::TimeFallback::Invalid, true));
        // The rules' keys asked here: the GUI thread evaluates them without the store.
        reads->environment = AnswerRuleKeys(BannerEnvironment::Current(),
                                            reads->banner ? reads->banner->campaigns : campaigns);
        reads->quota = BannerQuota::Current();
        CallAfter([this, reads] { NoticesRead(*reads); });
    });
}

void StatusApp::NoticesRead(NoticeReads& reads) {
    if (m_quitting) {
        return;
    }
    const NoticeCheck check = m_notices.Check(m_model.Jobs(), reads.inputs, m_lastNoticeCheck);
    // Kept in a member because Refresh applies it to the tray's icon on each draw until the next
    // check.
    m_noticeAttention = check.attention;
    UpdateBanner(reads);
    for (const Alert& alert : check.alerts) {
        // Each in a turn of its own: a modal loop does not run inside the reload's handler.
        CallAfter([this, alert] { ShowAlert(alert); });
    }
    Refresh();
}

// Works in order: take a newer banner first, then ask whether one is wanted at this usage level,
// then update its texts. Asking before taking would judge by the banner that is just being
// replaced.
void StatusApp::UpdateBanner(NoticeReads& reads) {
    if (m_frame == nullptr || !m_banner) {
        return;
    }
    if (reads.banner) {
        m_banner->Take(std::move(*reads.banner));
    }
    const BannerEnvironment& environment = reads.environment;
    const BannerQuota& quota = reads.quota;
    const int level = BannerUsageLevel(m_model.Jobs().lastSize, quota);
    const bool wanted = m_banner->Wanted(level, environment);
    std::optional<BannerTexts> texts;
    if (wanted) {
        texts = m_banner->Update(level, m_model.Jobs().lastSize, quota, environment,
                                 wxDateTime::UNow());
    }
    // A strip with nothing to say (an unknown quota gives no texts) stays hidden.
    const BannerTexts& shown = texts ? *texts : m_banner->Texts();
    m_frame->ShowBanner(wanted && !(shown.firstLine.empty() && shown.button.empty()), texts);
}

// Compares this version with the one noted at the last check and notes the new one, so an update
// is announced once. The reaction to lost file states and the notice both depend on the comparison
// made before the note is overwritten.
void StatusApp::CheckClientVersion() {
    const wxString own = FormatVersionNumber();
    // The qualifier is needed: inside the class, the method of the same name hides the free
    // function that makes the decision.
    const VersionCheck check = stat::CheckClientVersion(own, RootSettings::GetAppVersion(),
                                                        m_model.Jobs().lastBackupEnd.has_value());
    if (check.unchanged) {
        return;
    }
    if (check.recoverFileStates) {
        // A machine setting: written by an administrator's copy of the program only.
        wxLogInfo("Need to recover file states");
        if (platform::callerIsAdministrator()) {
            StateSettings::SetRecoverFileStates(true);
        }
    }
    RootSettings::SetAppVersion(own);
    if (check.notice && m_tray) {
        Notice notice;
        notice.kind = kNoticeClientUpdated;
        notice.title = ProductName();
        notice.message =
            FillText(BrandText(20546, "%1 was updated to version %2."), {ProductName(), own});
        notice.icon = 1;
        m_tray->ShowNotice(notice);
    }
}

// With version 5 installed, an offer of 7 is kept and announced. A later offer of 6 changes
// nothing, and the notice shown again still names 7. Once 7 was requested, a repeated 7 stays
// silent, because it is not above the version remembered; a lost connection forgets that version.
void StatusApp::OfferUpdate(std::uint64_t version) {
    if (version > GetBrandedSettingsDefaults().version && version > m_offeredUpdateVersion) {
        m_offeredUpdateVersion = version;
        m_updateOffered = true;
    }
    if (m_updateOffered && m_tray) {
        Notice notice;
        notice.kind = kNoticeUpdate;
        notice.title = FillText(BrandText(20568, "%1 update"), {ProductName()});
        notice.message =
            FillText(BrandText(20566, "Version %1 is available. Click here to download it."),
                     {FormatVersion(m_offeredUpdateVersion)});
        notice.icon = 1;
        m_tray->ShowNotice(notice);
    }
}

void StatusApp::RequestUpdateDownload() {
    // A notice or menu entry may still be clicked after the offer was taken up or dropped, and
    // there is no version to ask for then.
    if (!m_updateOffered) {
        return;
    }
    // The service fetches and checks the package; this program runs nothing it is sent.
    SendPipeMessage(
        pipe::PipeMessage(pipe::PipeMessageId::QM_MANUAL_UPDATE_DOWNLOAD, m_offeredUpdateVersion));
    if (m_tray) {
        Notice notice;
        notice.kind = kNoticeUpdateDownloading;
        notice.title = FillText(BrandText(20568, "%1 update"), {ProductName()});
        notice.message = FillText(BrandText(20567, "Downloading version %1."),
                                  {FormatVersion(m_offeredUpdateVersion)});
        notice.icon = 1;
        m_tray->ShowNotice(notice);
    }
    // The flag goes but the version stays, which keeps OfferUpdate from offering the same version
    // again over this connection.
    m_updateOffered = false;
}

// Decides by the offer and the user's settings and rights, then installs, explains or asks. Asking
// runs a nested event loop in this handler, so another offer can arrive while the first is still
// on the stack.
void StatusApp::OnUpdateAvailable(wxUpdatePipeMessageEvent& event) {
    const pipe::UpdatePipeMessage* message = event.GetMessage();
    if (message == nullptr || m_quitting) {
        return;
    }
    const UpdateOffer offer{message->version, message->required,
                            message->id == pipe::PipeMessageId::QM_MANUAL_UPDATE_INSTALL};
    const wxString command = message->url;
    UpdateOfferContext context;
    context.autoUpdate = StatSettings::GetAutoUpdate();
    context.installAsked = m_updateInstallAsked;
    context.administrator = platform::callerIsAdministrator();
    context.lastIgnoredVersion = static_cast<std::uint64_t>(StatSettings::GetLastIgnoreVersion());
    switch (DecideUpdateStep(offer, context)) {
        case UpdateStep::Nothing:
            return;
        case UpdateStep::Install:
            // Remembered for the next offer, whose decision takes it into account.
            m_updateInstallAsked = true;
            RequestUpdateInstall(offer.version, command);
            return;
        case UpdateStep::NoRights: {
            gui::AlertBox box(nullptr, FillText(BrandText(1053, "%1 update"), {ProductName()}),
                              FillText(BrandText(1052,
                                                 "A required update of %1 is available. Ask an "
                                                 "administrator of this computer to install it."),
                                       {ProductName()}),
                              gui::AlertBox::Icon::Information, gui::AlertBox::Buttons::Ok);
            RunModal(box);
            return;
        }
        case UpdateStep::AskUser:
            break;
    }
    // The open dialog lives on the stack of an earlier call of this method, which cannot go on
    // until this one returns. The copy of the event is queued so that the new offer is dealt with
    // afterwards; the queue owns that copy.
    if (m_updateDialog != nullptr) {
        // The newer offer replaces the open one, which counts as declined.
        m_updateDialog->EndModal(wxID_CANCEL);
        QueueEvent(event.Clone());
        return;
    }
    // The dialog is a local, so the member points to it just while it is open and is cleared
    // before anything else is done with the answer.
    UpdateDialog dialog(m_frame);
    m_updateDialog = &dialog;
    const int answer = RunModal(dialog);
    m_updateDialog = nullptr;
    if (m_quitting) {
        return;  // closed by the program's end, not declined
    }
    if (answer == wxID_OK) {
        RequestUpdateInstall(offer.version, command);
    } else if (!offer.required) {
        // Declining is remembered by version for later decisions. A required update is left out,
        // so that refusing it once does not count as ignoring it.
        StatSettings::SetLastIgnoreVersion(static_cast<std::int64_t>(offer.version));
    }
}

void StatusApp::RequestUpdateInstall(std::uint64_t version, const wxString& command) {
    // The service installs its own verified copy; the command is not run here.
    m_updateInstallCommand = command;
    if (!SendPipeMessage(
            pipe::PipeMessage(pipe::PipeMessageId::QM_INSTALL_CLIENT_UPDATE, version))) {
        wxLogError("Unable to run update command %s (the service is not connected)", command);
    }
}

// The answer to RequestUpdateInstall, arriving later as a message of its own. The kept command
// serves to name the update in the log.
void StatusApp::UpdateInstallAnswered(std::uint32_t result) {
    if (result == 0) {
        wxLogMessage("The service installs the update (%s)", m_updateInstallCommand);
    } else {
        wxLogError("Unable to run update command %s (error %u: %s)", m_updateInstallCommand, result,
                   UpdateInstallFailure(result));
    }
}

// Answers as cancelled once the end was asked for. The dialog hook does the same for real dialogs,
// but the test function does not go through ShowModal, so the check is needed here too. Callers
// still have to look at m_quitting afterwards, as the end can be asked for while the dialog is
// open.
int StatusApp::RunModal(wxDialog& dialog) {
    if (m_quitting) {
        return wxID_CANCEL;
    }
    return showModalForTesting ? showModalForTesting(dialog) : dialog.ShowModal();
}

// Each path tells m_notices that the alert is closed, also when nothing was shown because the
// program is ending.
void StatusApp::ShowAlert(const Alert& alert) {
    if (m_quitting) {
        m_notices.Closed(alert.kind);
        return;
    }
    if (alert.kind != kAlertSeedingError) {
        gui::AlertBox box(m_frame, AlertTitle(alert.kind), AlertMessage(alert.kind),
                          alert.kind == kAlertSeedShipped ? gui::AlertBox::Icon::Information
                                                          : gui::AlertBox::Icon::Warning,
                          gui::AlertBox::Buttons::Ok);
        RunModal(box);
        m_notices.Closed(alert.kind);
        // Acknowledged to the service only when the program is not ending; a box closed by the end
        // of the program was perhaps not read.
        if (alert.kind == kAlertSeedShipped && !m_quitting) {
            SendPipeMessage(pipe::PipeMessage(pipe::PipeMessageId::QM_DATASEEDCOMPLETE_ACKED));
        }
        return;
    }
    const LastJobs& jobs = m_model.Jobs();
    DataSeedingErrorDialog dialog(m_frame, alert.seedingError, jobs.remainingFiles,
                                  jobs.remainingBytes);
    // While this is set, a newly added disk does not start the configuration program from
    // OnMessage: the answer here may start it with the same arguments.
    m_seedingDialogOpen = true;
    const int answer = RunModal(dialog);
    m_seedingDialogOpen = false;
    m_notices.Closed(alert.kind);
    if (m_quitting) {
        return;  // unanswered: asked again at the next start
    }
    SendPipeMessage(pipe::PipeMessage(pipe::PipeMessageId::QM_DATASEEDERROR_ACKED));
    if (answer == wxID_OK) {
        StartProgram("conf", {"/seedselect", "/startbackup"});
    } else if (StatSettings::ClearDataSeedTarget()) {
        // The backup goes on without seeding.
        m_model.NoteBackupRequested();
        SendPipeMessage(pipe::PipeMessage(pipe::PipeMessageId::QM_START_BACKUP));
    } else {
        // A backup started now would try the seed disk again and fail as before.
        gui::AlertBox box(
            m_frame, ProductName(),
            "Only an administrator of this computer can continue the backup without seeding. "
            "No backup was started.",
            gui::AlertBox::Icon::Warning, gui::AlertBox::Buttons::Ok);
        RunModal(box);
    }
}

void StatusApp::Act(const wxString& label, pipe::PipeMessageId id) {
    // The button says what is under way, disabled, until the service answers.
    m_model.NoteActing(label);
    SendPipeMessage(pipe::PipeMessage(id));
    Refresh();
}

// The source serves the log lines of the stop requests and has no influence on what is done. A
// number that is not known is ignored.
void StatusApp::Command(int command, const char* source) {
    switch (command) {
        case kCommandBackup: {
            const auto& status = m_model.Status();
            // One button, many meanings: the first state that matches wins. Configuration or
            // sign-in comes before everything, then stopping a backup, stopping a restore,
            // finishing a full seed disk, stopping a purge, and a new backup when none applies.
            // The order must fit the label that the view puts on the button.
            if (!m_settings.configured || m_settings.credentialsExpired) {
                StartProgram("conf", {});
            } else if (status.backingUp) {
                wxLogInfo("Cancel backup requested via %s", source);
                Act(BrandText(1050, "Stopping..."), pipe::PipeMessageId::QM_FINISH_BACKUP);
            } else if (status.restoring) {
                wxLogInfo("Cancel restore requested via%s", source);
                Act(BrandText(20668, "Stopping..."), pipe::PipeMessageId::QM_FINISH_RESTORE);
            } else if (m_settings.seedFull && m_settings.dataSeedWork) {
                // The seed disk is full: the configuration program finishes seeding.
                StartProgram("conf", {"/seedselect", "/startbackup"});
            } else if (status.purgingArchive) {
                wxLogInfo("Cancel purge requested via%s", source);
                Act(BrandText(20668, "Stopping..."), pipe::PipeMessageId::QM_FINISH_PURGE_ARCHIVE);
            } else {
                StartBackup();
            }
            break;
        }
        case kCommandRestore:
            OpenRestore();
            break;
        case kCommandAdvancedView:
            // Both lines negate the old value, so the store has to come first: after the flip, it
            // would be given the value it already had. The snapshot is changed by hand so that the
            // view follows at once.
            StatSettings::SetAdvancedView(!m_settings.advancedView);
            m_settings.advancedView = !m_settings.advancedView;
            Refresh();
            break;
        case kCommandThrottle50:
        case kCommandThrottle80:
        case kCommandThrottle100: {
            // The service writes the setting; the menu follows what it then reads.
            const int percent = command == kCommandThrottle50   ? 50
                                : command == kCommandThrottle80 ? 80
                                                                : 100;
            SendPipeMessage(pipe::PipeMessage(pipe::PipeMessageId::QM_SET_AUTOTHROTTLE,
                                              static_cast<std::uint64_t>(percent)));
            ReadSettings();
            break;
        }
        case kCommandCollectLog: {
            // Empty when the user cancels the selection, and nothing is started then.
            const wxString folder = wxDirSelector("Select a directory", wxGetHomeDir());
            if (!folder.empty()) {
                // The service's command line collects what this user may read.
                StartProgram("svc", {"/collectlog", folder.utf8_string()});
            }
            break;
        }
        case kCommandWebSharing:
            gui::OpenAddress(m_settings.webSharingUrl);
            break;
        case kCommandReconfigure:
            // The configuration program signs the machine in from the start; the file states
            // are learnt again with it.
            if (StateSettings::GetConfigured()) {
                StateSettings::SetConfigured(false);
            }
            if (!StateSettings::GetNeedScancache()) {
                StateSettings::SetNeedScancache();
            }
            // Read back rather than assumed, because this user may not be able to write the
            // setting; the view then shows what the store really holds.
            m_settings.configured = StateSettings::GetConfigured();
            Refresh();
            StartProgram("conf", {});
            break;
        case kCommandAccountLink:
            OpenAccountLink();
            break;
        case kCommandDetailLink:
            if (m_frame != nullptr) {
                // Goes by the link in the view the window is showing, which is the one the user
                // clicked, even if the model has moved on since.
                OnDetailLink(m_frame->Shown().linkKind);
            }
            break;
        case kCommandHelp:
            gui::OpenAddress(Branding::GetText(21140));
            break;
        case kCommandHelpTopic:
            gui::OpenAddress(Branding::GetText(21140) + Branding::GetText(20505));
            break;
        case kCommandResultHelp:
            gui::OpenAddress(gui::GetErrorHelpText(m_model.Jobs().lastResult));
            break;
        case kCommandWebRestore:
            OpenWebRestorePage();
            break;
        case kCommandWebLink:
            OpenWebLink();
            break;
        case kCommandConfigure:
            ScheduleRenewalNotice(false);
            StartProgram("conf", {});
            break;
        case kCommandShowWindow:
            ShowStatusWindow();
            break;
        case kCommandSuspend:
            // The service's command line checks the caller's right to change it.
            StartProgram("svc", {"/switchsuspendedmode"});
            break;
        case kCommandExit:
            Quit();
            break;
        case kCommandBackedFiles:
            ShowBackedFilesWindow();
            break;
        case kCommandHistory:
            ShowHistoryWindow();
            break;
        case kCommandDownloadUpdate:
            RequestUpdateDownload();
            break;
        case kCommandBanner:
            // Only an https address is opened (logged otherwise).
            if (m_frame != nullptr && !m_frame->Banner().url.empty()) {
                gui::OpenAddress(m_frame->Banner().url);
            }
            break;
        case kCommandAbout: {
            AboutDialog about(m_frame, AboutLines::Read());
            RunModal(about);
            break;
        }
        default:
            break;
    }
}

// Starts a backup through the rules for manual ones. They get the worker for their reads, a way to
// open boxes, and the start itself to call. Without a worker the backup starts directly.
void StatusApp::StartBackup() {
    const auto start = [this] {
        m_model.NoteBackupRequested();
        Act(BrandText(1051, "Starting..."), pipe::PipeMessageId::QM_START_BACKUP);
    };
    if (!m_worker) {
        start();
        return;
    }
    StartManualBackupUnderRules(
        *m_worker, [this] { return m_quitting ? nullptr : m_frame; },
        [this](wxDialog& box) { return RunModal(box); }, start);
}

// Signs in with a dialog and then backs up. The dialog sends through Sender and gets its results
// from the handler in OnInit, which finds it by m_login; the pointer is cleared as soon as the
// dialog returns, before the local object goes.
void StatusApp::SignInThenBackUp() {
    if (m_login != nullptr || m_quitting) {
        return;  // one sign-in at a time
    }
    conf::LoginDialog login(m_frame, Sender());
    {
        wxLogNull sealed;  // a name this user may not read is left for them to type
        login.SetUserName(StateSettings::GetUsername());
    }
    login.OfferKeepSignedIn(OptionsSettings::GetAutoLogin(), StatSettings::AutoLoginForced());
    m_login = &login;
    const int answer = RunModal(login);
    m_login = nullptr;
    if (answer != wxID_OK || m_quitting) {
        return;
    }
    // A value forced by policy is left alone; otherwise the choice is stored, with the user's
    // administrator right deciding how.
    if (!StatSettings::AutoLoginForced()) {
        StatSettings::SetAutoLogin(login.KeepSignedIn(), platform::callerIsAdministrator());
    }
    ReadSettings();  // the service has cleared the expiry
    // Called directly and not through Command: the fresh settings arrive later, and until then the
    // snapshot can still say expired, which would make Command open the configuration program
    // instead.
    StartBackup();
}

void StatusApp::OnDetailLink(int kind) {
    switch (kind) {
        case kLinkHistory:
            ShowHistoryWindow();
            break;
        case kLinkSchedule:
            StartProgram("conf", {"/schedule"});
            break;
        case kLinkSignIn:
            SignInThenBackUp();
            break;
        case kLinkSeeding: {
            const LastJobs& jobs = m_model.Jobs();
            gui::AlertBox box(
                m_frame, BrandText(21105, "Continue without seeding"),
                FillText(BrandText(21110,
                                   "%1 files (%2) are not on the seed disk. Finish "
                                   "seeding and back them up over the network?"),
                         {wxString::Format("%lld", static_cast<long long>(jobs.remainingFiles)),
                          gui::FormatByteSize(jobs.remainingBytes)}),
                gui::AlertBox::Icon::Question, gui::AlertBox::Buttons::YesNo);
            // The question counts as answered only if the box was not closed by the program's end.
            if (RunModal(box) == wxID_YES && !m_quitting) {
                SendPipeMessage(pipe::PipeMessage(pipe::PipeMessageId::QM_FINISH_DATASEED));
            }
            break;
        }
        default:
            break;
    }
}

// Starting a running timer sets it anew, so several deferred requests close together lead to one
// look at the settings, counted from the last of them.
void StatusApp::ScheduleRenewalNotice(bool deferred) {
    if (deferred) {
        m_renewalTimer.StartOnce(kRenewalNoticeDelayMs);  // whether one is due is read then
    } else {
        ShowRenewalNotice();
    }
}

// Whether a reminder is due is read on the worker. The product name is taken before that, on the
// GUI thread, and the tray and the program's end are checked again on return, as both can change
// while the worker is busy.
void StatusApp::ShowRenewalNotice() {
    if (!m_tray || m_quitting || !m_worker) {
        return;
    }
    m_worker->Post([this, product = ProductName()] {
        const RenewalSettings settings = RenewalSettings::Read();
        if (!RenewalNoticeDue(settings, wxDateTime::Now())) {
            return;
        }
        if (const auto notice = RenewalNotice(settings.renewalType, product)) {
            CallAfter([this, notice = *notice] {
                if (m_tray && !m_quitting) {
                    m_tray->ShowNotice(notice);
                }
            });
        }
    });
}

// Sorts the clicks by the kind of notice. Purely informative kinds are named without an action so
// that they do not fall to the default, which opens the window.
void StatusApp::OnNoticeClicked(int kind) {
    switch (kind) {
        case kNoticeUpdate:
            RequestUpdateDownload();
            break;
        case kNoticeRenewal:
            // The reminder followed: in the machine's settings by an administrator, else in
            // the user's own.
            StatSettings::SetMigrationNotificationSeen(platform::callerIsAdministrator());
            OpenAccountLink();
            break;
        case kNoticeBackupStarted:
            ShowBackedFilesWindow();
            break;
        case kNoticeNone:
        case kNoticeFirstBackup:
        case kNoticeClientUpdated:
        case kNoticeUpdateDownloading:
        case kNoticeDriveMissing:
            break;  // they only tell
        case kNoticeConfigure:
            StartProgram("conf", {});
            break;
        default:
            ShowStatusWindow();
            break;
    }
}

// A brand with text 1011 has an account page, opened signed in. Otherwise a mail to the stored
// administrator is offered, provided the option allows it and an address could be read; with
// neither, nothing happens.
void StatusApp::OpenAccountLink() {
    if (!Branding::GetText(1011).empty()) {
        gui::OpenAccountPageSignedIn(gui::AccountPage::QuotaUpgrade, Sender());
        return;
    }
    SettingsSection* state = StateSettings::Section();
    const wxString admin =
        state != nullptr ? state->GetEncryptedString("adminemail", wxString()) : wxString();
    if (OptionsSettings::Section()->GetBool("allowlimitrequests", false) && !admin.empty()) {
        gui::OpenAddress("mailto:" + admin);  // a plain mail address only
    }
}

void StatusApp::CheckExternalDrives() {
    if (!m_tray || !m_worker) {
        return;
    }
    // Raised here and lowered in the returning function before any of its early exits, both on the
    // GUI thread, so it holds the number of checks under way without a lock.
    ++m_driveChecksPending;
    m_worker->Post([this] {
        // The setting stands first, so the drives are not looked at when the warning is switched
        // off.
        const bool missing =
            StatSettings::GetWarnExternalDriveUnavailable() && HasMissingExternalDrive();
        CallAfter([this, missing] {
            --m_driveChecksPending;
            if (!missing || !m_tray || m_quitting) {
                return;
            }
            Notice notice;
            notice.kind = kNoticeDriveMissing;
            notice.title = ProductName();
            notice.message = BrandText(
                20588, "A removable drive with files selected for backup is not connected.");
            notice.icon = 2;
            m_tray->ShowNotice(notice);
        });
    });
}

// Hands other parts a way to send without giving them the client. The function holds this object's
// address, so it must not be used after the application has gone.
std::function<bool(const pipe::PipeMessageBase&)> StatusApp::Sender() {
    return [this](const pipe::PipeMessageBase& message) { return SendPipeMessage(message); };
}

// The route comes from settings read at the click and from whether the service is connected. A
// refused user is stopped on the two routes that lead to the configuration program; the web routes
// stay open, and while no answer has come yet, none is stopped.
void StatusApp::OpenRestore() {
    const RestoreRoute route = DecideRestoreLink(RestoreLinkSettings::Read(), m_model.Connected());
    // The configuration program's restores are a directory account's machine administrator
    // user's: anyone else is told why rather than sent to a program that refuses them.
    if ((route == RestoreRoute::ConfigurationProgram || route == RestoreRoute::VersionsView) &&
        m_mau && m_mau->refused) {
        const MauNotice notice = OtherUserNotice(m_mau->name);
        gui::AlertBox box(m_frame, notice.caption, notice.text, gui::AlertBox::Icon::Warning,
                          gui::AlertBox::Buttons::Ok);
        RunModal(box);
        return;
    }
    switch (route) {
        case RestoreRoute::ConfigurationProgram:
            StartProgram("conf", {"/restore"});
            break;
        case RestoreRoute::VersionsView:
            // The namespace folder of versions lives in the configuration program; "/" is its
            // top, the whole backed-up tree at its newest.
            StartProgram("conf", {"/versions", "/"});
            break;
        case RestoreRoute::SignedInMachinePage:
            gui::RequestAccountPage(gui::AccountPage::Machine, Sender());
            break;
        case RestoreRoute::WebRestoreAddress:
            gui::OpenAddress(gui::FillAccountPlaceholders(Branding::GetText(1006)));
            break;
        case RestoreRoute::None:
            break;
    }
}

void StatusApp::OpenWebRestorePage() {
    if (gui::WebRestoresAvailable()) {
        gui::RequestAccountPage(gui::AccountPage::WebRestore, Sender());
    } else {
        gui::OpenAccountPage(gui::AccountPage::WebRestore, 0, wxString());
    }
}

// The brand's own address is used first, with the account's values filled in; a brand without one
// gets the payment page.
void StatusApp::OpenWebLink() {
    const wxString address = Branding::GetText(20021);
    if (!address.empty()) {
        gui::OpenAddress(gui::FillAccountPlaceholders(address));
    } else {
        gui::OpenAccountPageSignedIn(gui::AccountPage::Payment, Sender());
    }
}

// Returns whether the program was started. StartProgram("conf", {"/restore"}) runs "brellocconf"
// from this program's own folder with the one argument "/restore". Each vector element stays one
// argument, so a folder with spaces needs no quoting. A set launcher takes the place of the real
// start.
bool StatusApp::StartProgram(const std::string& name, const std::vector<std::string>& arguments) {
    // The programs lie beside this one; started by absolute path with an argument vector.
    const std::filesystem::path folder =
        std::filesystem::path(wxStandardPaths::Get().GetExecutablePath().utf8_string())
            .parent_path();
    std::vector<std::string> argv{(folder / ("brelloc" + name)).string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const bool started =
        m_launcher ? m_launcher(argv) : platform::startDetachedProcess(argv, nullptr) != 0;
    if (!started) {
        wxLogWarning("%s could not be started (error %u)", argv[0],
                     static_cast<unsigned>(platform::GetLastError()));
    }
    return started;
}

// May need several calls. The first marks the end, which blocks new dialogs and refreshes, and
// stops the timers; while a dialog is open it ends the innermost and returns, and the dialog's
// Exit calls again. The call that finds none open takes the windows down.
void StatusApp::Quit() {
    // More than one call can be queued, by dialogs returning or by further requests, and the
    // windows must be destroyed just once.
    if (m_ended) {
        return;
    }
    m_quitting = true;
    m_refresh.Stop();
    m_renewalTimer.Stop();
    m_showTimer.Stop();
    if (m_modalDialogs && !m_modalDialogs->Empty()) {
        m_modalDialogs->EndInnermost();  // this is asked again as it returns
        return;
    }
    m_ended = true;
    // Destroyed by hand because the main loop is about to end, and cleared at once so that nothing
    // queued reaches a window on its way out.
    for (wxFrame* frame : std::initializer_list<wxFrame*>{m_backedFrame, m_historyFrame}) {
        if (frame != nullptr) {
            frame->Destroy();
        }
    }
    m_backedFrame = nullptr;
    m_historyFrame = nullptr;
    if (m_frame != nullptr) {
        m_frame->Destroy();
        m_frame = nullptr;
    }
    ExitMainLoop();
}

// False when there is no client yet or the client could not send; most callers go on regardless,
// as the next connection brings the state up to date.
bool StatusApp::SendPipeMessage(const pipe::PipeMessageBase& message) {
    return m_client != nullptr && m_client->SendPipeMessage(message);
}

// Takes the program down from the outside in: dialogs and timers first, then each thread that uses
// members or settings, then the client and the tray, and the settings last. Shutting the settings
// down earlier would pull them from under a task still reading them.
int StatusApp::OnExit() {
    CancellableThread::NoteApplicationQuitting();
    m_modalDialogs.reset();
    m_refresh.Stop();
    m_renewalTimer.Stop();
    m_showTimer.Stop();
    m_activationRetry.Stop();
    // Stopped ahead of the rest because its tasks hold this object and read the settings stores.
    if (m_worker) {
        m_worker->Stop();
    }
    // After the worker, the copy's one reader.
    ReleaseSharedConfiguration();
    // The thread holds a reference to the listener, so it has to end before the listener is
    // closed.
    if (m_socketThread) {
        m_socketThread->Delete();
        m_socketThread.reset();
    }
    if (m_listener) {
        m_listener->Close();
    }
    // Still set when the program ended during a history read; its result is no longer wanted.
    if (m_historyReader) {
        m_historyReader->Delete();
        m_historyReader.reset();
    }
    if (m_probe) {
        m_probe->Stop();
    }
    if (m_client) {
        m_client->Stop();
    }
    m_tray.reset();
    SchedulingSettings::Shutdown();
    CacheSettings::Shutdown();
    StateSettings::Shutdown();
    OptionsSettings::Shutdown();
    if (m_restart) {
        // Everything above is closed (the socket too): the new start finds no other instance.
        const bool started =
            m_launcher ? m_launcher({StatusProgramName()}) : platform::restartThisProgram() != 0;
        if (!started) {
            wxLogWarning("The status program could not start again (error %u)",
                         static_cast<unsigned>(platform::GetLastError()));
        }
    }
    return wxApp::OnExit();
}

}  // namespace brelloc::stat
