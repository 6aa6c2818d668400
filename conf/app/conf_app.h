// The configuration program's application object.
//
// Start-up: refuse to run as root; read the switches; claim the single instance (a later copy
// hands its tab over and ends); show the splash; start the pipe client (and, when the service's
// pipe is not there, ask the service's launcher to start it); load the model on the worker. The
// main window replaces the splash once the model is loaded and the service has sent its state
// (or has not answered for a while: the status bar then says so). Exit: closing the last window,
// or SIGTERM, which closes the windows as a click would.
//
// Threads: everything here runs on the GUI thread; the pipe client and the worker reach it only
// through queued events and CallAfter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <wx/app.h>
#include <wx/timer.h>

#include "conf/startup/switches.h"
#include "service/pipe/mau_answer.h"
#include "service/pipe/service_state.h"

class StallProbe;
class wxPipeMessageEvent;
class wxServiceConnectionEvent;
class wxStatePipeMessageEvent;

namespace brelloc::gui {
class ServiceClient;
}

namespace brelloc::pipe {
class PipeMessage;
class PipeMessageBase;
}  // namespace brelloc::pipe

namespace brelloc::conf {

class BackgroundWorker;
class ConfigWizard;
class DeviceActivation;
class LoginDialog;
class MainFrame;
class ProxyOptions;
class SignInRenewal;
class SingleInstance;
class SplashScreen;
class StockLabelTranslation;
struct ModelLoad;

class ConfApp : public wxApp {
public:
    ConfApp();
    ~ConfApp() override;

    bool OnInit() override;
    int OnExit() override;

    // Ends the program as SIGTERM does: every window closes and the event loop ends.
    void Quit();

    // Queues a message for the service; false when not connected.
    bool SendPipeMessage(const pipe::PipeMessageBase& message);

    bool Connected() const { return m_connected; }
    const pipe::ServiceState& State() const { return m_state; }
    const Switches& GetSwitches() const { return m_switches; }
    MainFrame* Frame() const { return m_frame; }
    SplashScreen* Splash() const { return m_splash; }
    StallProbe& Probe() { return *m_probe; }
    // How many connections were made (a restart of the service makes one more).
    int Connections() const { return m_connections; }
    bool ModelLoaded() const { return m_modelLoaded; }
    // The first-run wizard while it is open (the machine is not configured yet).
    ConfigWizard* Wizard() const { return m_wizard; }
    // The wizard finished and the first backup was asked for; the program ends once the
    // service has taken the request.
    bool StartingBackup() const { return m_startingBackup; }
    // The wizard's "Configure first": the first backup starts once the main window's Save has
    // kept the settings looked over.
    void AskFirstBackupAtSave() { m_firstBackupAtSave = true; }
    bool FirstBackupAtSave() const { return m_firstBackupAtSave; }
    // Asks the service for that first backup (once it was taken, never again); false when it
    // could not be asked (not connected: the schedule starts it).
    bool StartFirstBackup();
    bool Quitting() const { return m_quitting; }
    // The sign-in asked for at start-up when the account's credentials expired (null while
    // another of its dialogs is shown).
    LoginDialog* Login() const;
    SignInRenewal* Renewal() const { return m_renewal.get(); }
    // Under directory sign-on, the service's answer to whether this user is the machine
    // administrator user (asked at each connection and after each sign-in); none before it, or
    // for another account.
    const std::optional<pipe::MauAnswer>& Mau() const { return m_mau; }

    // Tests: the arguments in place of the command line, and the single-instance socket.
    void SetArgumentsForTesting(std::vector<wxString> arguments);
    void SetInstanceSocketForTesting(std::filesystem::path path);
    // Tests: when the service is asked to start, and how long the splash waits for its state.
    void SetConnectWaitForTesting(int startServiceAfterMs, int connectWaitMs);
    // Tests: the model's load in place of the configuration's (runs on the worker).
    void SetModelLoaderForTesting(std::function<ModelLoad()> load);
    // The splash waited its time for the service: the main window opens once the model is.
    bool ConnectWaitOver() const { return m_connectWaitOver; }
    // The service's answer to the start's automatic sign-in (-1: none yet, or none sent).
    std::int64_t StartSignInAnswer() const { return m_startSignInAnswer; }
    // The start's sign-in is done (answered, kept, or the user signed in): the main window may
    // open.
    bool SignedInAtStart() const { return m_startSignIn == StartSignIn::Done; }

private:
    // The service's connection and the handlers of what it sends.
    void StartServiceClient();
    // "/proxydialog" and "/seedselect": the one dialog, then the end (lone_dialogs.cpp); false
    // ends the program at once.
    bool RunLoneDialog();
    bool EditProxyAlone();
    bool SelectSeedDisksAlone();
    // Asks the service for a backup; false (and a warning) when not connected.
    bool AskForBackup();
    // Asks the service for a backup; the program ends once the service says it runs (or after
    // a while). False when it could not be asked.
    bool StartBackupThenEnd();
    // The lone proxy dialog's password: the service's answer, or none (`failed` says why).
    void TakeProxyAnswer(const pipe::PipeMessage& message);
    void EndProxyWait(const std::vector<wxString>& failed);
    void OnConnection(wxServiceConnectionEvent& event);
    void OnState(wxStatePipeMessageEvent& event);
    void OnMessage(wxPipeMessageEvent& event);
    void OnModelLoaded(std::shared_ptr<ModelLoad> load);
    void OnHandOver(StartTab tab, const wxString& path);
    void ShowMainWindowWhenReady();
    void StartServiceIfAbsent();
    void AskWhetherMau();
    void RefreshStatus();
    void OpenWizard();
    void OnWizardEnd(int end);
    void EndWhenBackupStarted();
    // `expired`: the account's sign-in lapsed (else it is not kept between starts).
    void RenewSignIn(bool expired = true);
    // The start's sign-in: the stored account's, or the dialog when the sign-in is not kept.
    void BeginStartSignIn();
    void OnStartSignInResult(std::uint32_t code, std::uint32_t encryption);
    void OnRenewalEnd(int code);
    // True when the machine is activated by a dialog in place of the wizard.
    bool OpenActivation();

    Switches m_switches;
    wxString m_versionsPath;  // "/versions": the namespace view opens at it
    std::vector<wxString> m_arguments;
    wxString m_password;  // for the first-run wizard; read from standard input only
    bool m_argumentsGiven = false;
    std::filesystem::path m_instanceSocket;
    std::unique_ptr<SingleInstance> m_instance;
    std::unique_ptr<gui::ServiceClient> m_client;
    std::unique_ptr<BackgroundWorker> m_worker;
    std::unique_ptr<StallProbe> m_probe;
    std::unique_ptr<StockLabelTranslation> m_stockLabels;
    std::shared_ptr<ModelLoad> m_model;
    pipe::ServiceState m_state;
    std::optional<pipe::MauAnswer> m_mau;
    bool m_mauAsked = false;  // its answer is awaited
    bool m_connected = false;
    bool m_haveState = false;
    bool m_wasBackingUp = false;  // the state last shown had a backup running
    bool m_modelLoaded = false;
    bool m_serviceStartAsked = false;
    bool m_quitting = false;
    int m_connections = 0;
    SplashScreen* m_splash = nullptr;
    MainFrame* m_frame = nullptr;
    wxTimer m_connectWait;
    int m_startServiceAfterMs;
    int m_connectWaitMs;
    bool m_connectWaitOver = false;
    std::function<ModelLoad()> m_loadModel;
    ConfigWizard* m_wizard = nullptr;
    bool m_needsWizard = false;
    std::unique_ptr<SignInRenewal> m_renewal;
    std::unique_ptr<DeviceActivation> m_activation;
    bool m_signInRenewed = false;
    enum class StartSignIn { NotStarted, Waiting, Asking, Done };
    StartSignIn m_startSignIn = StartSignIn::NotStarted;
    std::int64_t m_startSignInAnswer = -1;
    wxTimer m_signInWatchdog;
    wxTimer m_mauWait;  // the deadline of the machine administrator user's answer
    bool m_startingBackup = false;
    bool m_firstBackupAtSave = false;
    wxTimer m_backupWait;
    std::unique_ptr<ProxyOptions> m_loneProxy;  // while the service stores its password
    wxTimer m_proxyWait;
};

}  // namespace brelloc::conf
