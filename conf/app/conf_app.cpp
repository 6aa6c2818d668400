#include "conf/app/conf_app.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include <wx/dialog.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/wxsqlite3.h>

#include "conf/app/main_frame.h"
#include "conf/app/splash.h"
#include "conf/app/start_sign_in.h"
#include "conf/app/status_view.h"
#include "conf/closing/window_place.h"
#include "conf/model/model_loader.h"
#include "conf/nsview/namespace_view.h"
#include "conf/options/error_dialog.h"
#include "conf/options/options_model.h"
#include "conf/shelldialogs/other_user_box.h"
#include "conf/startup/elevation.h"
#include "conf/startup/overrides.h"
#include "conf/startup/single_instance.h"
#include "conf/stocklabels/stock_labels.h"
#include "conf/wizard/activation_dialogs.h"
#include "conf/wizard/alert_box.h"
#include "conf/wizard/config_wizard.h"
#include "conf/wizard/login_dialog.h"
#include "conf/wizard/sign_on_dialogs.h"
#include "conf/worker/background_worker.h"
#include "gui/account/login_token.h"
#include "gui/serviceclient/service_client.h"
#include "gui/widgets/stall_probe.h"
#include "platform/errors.h"
#include "platform/locations.h"
#include "platform/namedpipe.h"
#include "platform/servicecontrol.h"
#include "platform/sharedlibrary.h"
#include "service/branding/branding.h"
#include "service/db/configuration_schema.h"
#include "service/db/settings_access.h"
#include "service/dbsettings/database_settings.h"
#include "service/helpers/mau_check.h"
#include "service/pipe/login_messages.h"
#include "service/pipe/pipe_events.h"
#include "service/selection/backup_set.h"
#include "service/selection/configuration_store.h"
#include "service/settings/brandeddefaults.h"
#include "service/settings/cachesettings.h"
#include "service/settings/cancellablethread.h"
#include "service/settings/optionssettings.h"
#include "service/settings/schedulingsettings.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"

namespace brelloc::conf {

namespace {

app::ServiceDatabaseSettings& StoreSettings() {
    static app::ServiceDatabaseSettings settings;
    return settings;
}

// How long the splash waits for the service's first state before it shows the main window
// anyway, and when it asks the launcher to start a service whose pipe is absent.
constexpr int kConnectWaitMs = 10000;
constexpr int kStartServiceAfterMs = 1500;
// How long the program waits, after the wizard asked for the first backup, for the service to
// start it before it ends all the same.
constexpr int kBackupStartWaitMs = 10000;

wxString ProductName() {
    const wxString name = Branding::GetText(1002);
    return name.empty() ? wxString("Backup") : name;
}

bool ModalDialogOpen() {
    for (wxWindow* window : wxTopLevelWindows) {
        const auto* dialog = dynamic_cast<wxDialog*>(window);
        if (dialog != nullptr && dialog->IsModal()) {
            return true;
        }
    }
    return false;
}

void OnTerminate(int) {
    // Runs from the event loop (the toolkit's signal pipe), not in the signal's context.
    if (auto* app = dynamic_cast<ConfApp*>(wxTheApp)) {
        app->Quit();
    }
}

}  // namespace

// The record reads the stored "configured" state as the service's does: without it every phase
// of a backup would read as no backup.
ConfApp::ConfApp()
    : m_state(pipe::StoredServiceStateSettings()),
      m_connectWait(this),
      m_startServiceAfterMs(kStartServiceAfterMs),
      m_connectWaitMs(kConnectWaitMs),
      m_signInWatchdog(this),
      m_mauWait(this),
      m_backupWait(this),
      m_proxyWait(this) {}

ConfApp::~ConfApp() = default;

void ConfApp::SetArgumentsForTesting(std::vector<wxString> arguments) {
    m_arguments = std::move(arguments);
    m_argumentsGiven = true;
}

void ConfApp::SetInstanceSocketForTesting(std::filesystem::path path) {
    m_instanceSocket = std::move(path);
}

void ConfApp::SetConnectWaitForTesting(int startServiceAfterMs, int connectWaitMs) {
    m_startServiceAfterMs = startServiceAfterMs;
    m_connectWaitMs = connectWaitMs;
}

void ConfApp::SetModelLoaderForTesting(std::function<ModelLoad()> load) {
    m_loadModel = std::move(load);
}

bool ConfApp::OnInit() {
    if (platform::effectiveUserId() == 0) {
        std::fputs(
            "The configuration program does not run as root: start it as the desktop user.\n",
            stderr);
        return false;
    }
    // The stores the tabs read follow the service's settings (the current manifest copy).
    SetDatabaseSettings(&StoreSettings());
    if (!m_argumentsGiven) {
        for (int i = 1; i < argc; ++i) {
            m_arguments.push_back(argv[i]);
        }
    }
    // "/versions <path>": the backed-up versions of a path in a window of their own, besides
    // the restore tab at the path (what a running copy is handed).
    if (m_arguments.size() == 2 && m_arguments[0].IsSameAs("/versions", false)) {
        m_versionsPath = m_arguments[1];
        m_arguments[0] = "/restore";
    }
    m_switches = ParseSwitches(m_arguments);
    if (m_switches.passwordRefused) {
        wxLogWarning(
            "A password on the command line is ignored: give \"/password -\" and the "
            "password on standard input.");
    } else if (m_switches.passwordFromInput) {
        std::string line;
        std::getline(std::cin, line);
        m_password = wxString::FromUTF8(line);
        std::fill(line.begin(), line.end(), '\0');
    }
    Branding::Load();
    // The brand's hosts and sign-in kind, as the service has them (an OAuth brand renews the
    // restore token before a restore).
    InitBrandedSettingsDefaults();
    LoadConfigurationOverrides();
    m_stockLabels = std::make_unique<StockLabelTranslation>();
    OptionsSettings::Init();
    StateSettings::Init();
    CacheSettings::Init();
    SchedulingSettings::Init();
    UserInfoSettings::Init();
    SetAppName(ProductName() + " Configuration");
    // A lone dialog asked for by another program runs beside a main window, if one is open.
    if (m_switches.proxyDialog || m_switches.seedSelect) {
        return RunLoneDialog();
    }

    m_instance = std::make_unique<SingleInstance>(m_instanceSocket.empty() ? InstanceSocketPath()
                                                                           : m_instanceSocket);
    // The installer's close request ends the program as SIGTERM does.
    const auto claimed = m_instance->Claim(
        m_switches.tab,
        [this](StartTab tab, const wxString& path) {
            CallAfter([this, tab, path] { OnHandOver(tab, path); });
        },
        [this] { CallAfter([this] { Quit(); }); }, m_switches.restorePath);
    if (claimed == SingleInstance::Outcome::HandedOver) {
        // The running copy comes to the front, which tells the user; a logged message would
        // wait in a dialog of its own when this copy ends, and the copy would never end.
        std::fputs("The configuration program is already running: its window comes forward.\n",
                   stderr);
        return false;
    }

    m_probe = std::make_unique<StallProbe>();
    m_probe->Start();
    wxInitAllImageHandlers();
    SetSignalHandler(SIGTERM, &OnTerminate);

    m_splash = new SplashScreen(ProductName());
    m_splash->Bind(wxEVT_DESTROY, [this](wxWindowDestroyEvent& event) {
        if (event.GetEventObject() == m_splash) {
            m_splash = nullptr;
        }
        event.Skip();
    });
    SetTopWindow(m_splash);
    const wxString starting = Branding::FormatString(1632, {ProductName()});
    m_splash->SetMessage((starting.empty() ? "Loading your backup sets" : starting) + "...");
    m_splash->Show();

    m_needsWizard = !StateSettings::GetConfigured();
    StartServiceClient();
    Bind(
        wxEVT_TIMER, [this](wxTimerEvent&) { StartServiceIfAbsent(); }, m_connectWait.GetId());
    m_connectWait.StartOnce(m_startServiceAfterMs);

    m_worker = std::make_unique<BackgroundWorker>();
    m_worker->SetHandler(RequestKind::InitializeModel, [this](const BackgroundRequest&, auto&) {
        auto load = std::make_shared<ModelLoad>(m_loadModel ? m_loadModel() : LoadModel());
        CallAfter([this, load] { OnModelLoaded(load); });
    });
    m_worker->Start();
    BackgroundRequest load;
    load.kind = RequestKind::InitializeModel;
    m_worker->Schedule(load);
    return true;
}

void ConfApp::StartServiceClient() {
    m_client = std::make_unique<gui::ServiceClient>(*this);
    Bind(wxEVT_LOGIN_RESULT, [this](wxLoginResultEvent& e) {
        // A sign-in may record another machine administrator user: asked before the start's
        // sign-in may open the window, which then waits for this answer.
        if (m_connected) {
            AskWhetherMau();
        }
        if (m_startSignIn == StartSignIn::Waiting) {
            OnStartSignInResult(e.result, e.encryption);
        }
        if (m_renewal) {
            m_renewal->OnLoginResult(e.result);
        }
        if (m_activation) {
            m_activation->OnLoginResult(e.result);
        }
        if (m_wizard != nullptr) {
            m_wizard->OnLoginResult(pipe::LoginResultPipeMessage(
                e.result, e.quota, e.quotaUsed, e.encryption, e.escrowedKeys, e.urlKey,
                e.prevKeyHash, e.seedingMode, e.prevEncryptionType));
        }
    });
    Bind(wxEVT_GET_MACHINES_RESULT, [this](wxGetMachinesResultEvent& e) {
        if (m_wizard != nullptr && e.GetMessage() != nullptr) {
            m_wizard->OnMachines(*e.GetMessage());
        }
    });
    Bind(wxEVT_REFRESH_ACCESS_TOKEN_RESULT, [this](wxRefreshAccessTokenResultEvent& e) {
        if (m_wizard != nullptr) {
            m_wizard->OnAccessToken(e.result, e.partners);
        }
    });
    Bind(wxEVT_USER_RESOURCES_RESULT, [this](wxUserResourcesResultEvent& e) {
        if (m_wizard != nullptr) {
            m_wizard->OnUserResources(
                pipe::UserResourcesResultPipeMessage(e.returnCode, e.totalStorage, e.devices));
        }
    });
    Bind(wxEVT_ACTIVATE_DEVICE_RESULT, [this](wxActivateDeviceResultEvent& e) {
        if (m_wizard != nullptr) {
            m_wizard->OnDeviceActivated(e.result);
        }
    });
    Bind(wxEVT_NETWORK_CRED_AUTH_CODE, [this](wxNetworkCredAuthCodeEvent&) {
        if (m_renewal) {
            m_renewal->OnAuthCode();
        }
        if (m_activation) {
            m_activation->OnAuthCode();
        }
        if (m_wizard != nullptr) {
            m_wizard->OnNetworkCredAuthCode();
        }
    });
    Bind(
        wxEVT_TIMER, [this](wxTimerEvent&) { Quit(); }, m_backupWait.GetId());
    Bind(
        wxEVT_TIMER,
        [this](wxTimerEvent&) {
            if (m_startSignIn == StartSignIn::Waiting) {
                wxLogVerbose("No answer to the sign-in yet: the program opens on the kept one.");
                m_startSignIn = StartSignIn::Done;
                ShowMainWindowWhenReady();
            }
        },
        m_signInWatchdog.GetId());
    Bind(
        wxEVT_TIMER,
        [this](wxTimerEvent&) {
            if (m_mauAsked) {
                wxLogVerbose("No answer on the machine administrator user: the window opens.");
                m_mauAsked = false;
                ShowMainWindowWhenReady();
            }
        },
        m_mauWait.GetId());
    Bind(wxEVT_SERVICE_CONNECTION, &ConfApp::OnConnection, this);
    Bind(wxEVT_STATE_PIPE_MESSAGE, &ConfApp::OnState, this);
    Bind(wxEVT_PIPE_MESSAGE, &ConfApp::OnMessage, this);
    m_client->Start();
}

void ConfApp::StartServiceIfAbsent() {
    if (m_connected) {
        return;
    }
    if (!m_serviceStartAsked) {
        m_serviceStartAsked = true;
        const std::filesystem::path socket = platform::namedPipePath(pipe::ServicePipeName());
        std::error_code error;
        if (!std::filesystem::exists(socket, error)) {
            const std::string name = platform::productCodeName() + "backup";
            if (platform::startService(name)) {
                wxLogMessage("Asked the launcher to start the service %s", name);
            } else {
                wxLogWarning("The service %s could not be started (error %u)", name,
                             static_cast<unsigned>(platform::GetLastError()));
            }
        }
        m_connectWait.StartOnce(m_connectWaitMs - m_startServiceAfterMs);
        return;
    }
    // No answer for a while: show the window all the same (now, or once the model is loaded);
    // the status bar says so.
    m_connectWaitOver = true;
    ShowMainWindowWhenReady();
}

void ConfApp::OnConnection(wxServiceConnectionEvent& event) {
    m_connected = event.connected != 0;
    if (m_connected) {
        ++m_connections;
        AskWhetherMau();
    } else {
        m_haveState = false;
        m_mauAsked = false;  // the answer went with the connection
        m_mauWait.Stop();
    }
    if (m_wizard != nullptr) {
        m_wizard->OnServiceConnection(m_connected);
    }
    if (m_renewal) {
        m_renewal->OnServiceConnection(m_connected);
    }
    if (m_activation) {
        m_activation->OnServiceConnection(m_connected);
    }
    if (!m_connected) {
        EndProxyWait({"proxy password: the backup service went away before it answered"});
    }
    RefreshStatus();
}

void ConfApp::OnState(wxStatePipeMessageEvent& event) {
    if (event.GetMessage() != nullptr) {
        m_state.FromStateMessage(*event.GetMessage());
        m_haveState = true;
    }
    if (m_splash != nullptr) {
        m_splash->SetMessage("Connected to the backup service");
    }
    RefreshStatus();
    EndWhenBackupStarted();
    ShowMainWindowWhenReady();
}

void ConfApp::AskWhetherMau() {
    if (!IsDirectoryAuthType()) {
        m_mau.reset();
        m_mauAsked = false;
        return;
    }
    // The last answer stands until the new one comes: a refusal must not lapse in between.
    m_mauAsked = SendPipeMessage(pipe::PipeMessage(pipe::PipeMessageId::QM_CHECK_MAU));
    if (m_mauAsked) {
        m_mauWait.StartOnce(m_connectWaitMs);  // as long as the splash waits for the service
    }
}

void ConfApp::OnMessage(wxPipeMessageEvent& event) {
    if (event.GetMessage() != nullptr) {
        if (auto answer = pipe::ReadMauAnswer(*event.GetMessage())) {
            m_mau = std::move(answer);
            m_mauAsked = false;
            m_mauWait.Stop();
            ShowMainWindowWhenReady();
        }
    }
    if (m_activation && event.GetMessage() != nullptr) {
        m_activation->OnPipeMessage(*event.GetMessage());
    }
    if (m_renewal && event.GetMessage() != nullptr) {
        m_renewal->OnPipeMessage(*event.GetMessage());
    }
    if (m_wizard != nullptr && event.GetMessage() != nullptr) {
        m_wizard->OnPipeMessage(*event.GetMessage());
    }
    if (event.GetMessage() != nullptr) {
        if (m_loneProxy) {
            TakeProxyAnswer(*event.GetMessage());
        }
        m_state.Apply(*event.GetMessage());
        RefreshStatus();
        EndWhenBackupStarted();
    }
}

void ConfApp::EndWhenBackupStarted() {
    // The service's word that the backup runs is the proof that the request reached it.
    if (m_startingBackup && m_state.backingUp) {
        m_backupWait.Stop();
        Quit();
    }
}

bool ConfApp::AskForBackup() {
    if (SendPipeMessage(pipe::PipeMessage(pipe::PipeMessageId::QM_START_BACKUP))) {
        return true;
    }
    wxLogWarning(
        "The first backup could not be asked for: the service is not connected. It starts at "
        "the next scheduled time.");
    return false;
}

bool ConfApp::StartBackupThenEnd() {
    if (!AskForBackup()) {
        return false;
    }
    m_startingBackup = true;
    m_backupWait.StartOnce(kBackupStartWaitMs);
    EndWhenBackupStarted();
    return true;
}

void ConfApp::OpenWizard() {
    m_connectWait.Stop();
    WizardHost host;
    host.send = [this](const pipe::PipeMessageBase& message) { return SendPipeMessage(message); };
    // The store is read afresh before it is saved: the sign-in lets the service write the
    // account's configuration, and the copy loaded at start-up would put the old sets back.
    host.saveStore = [](const std::function<void(ConfigurationStore&)>& edit, wxString& error) {
        std::error_code missing;
        if (!std::filesystem::exists(ConfigurationFilePath(), missing)) {
            return true;  // no configuration yet: the service makes it
        }
        try {
            ConfigurationStore store;
            if (store.Loaded()) {
                edit(store);
            }
            if (store.Loaded() && store.Save()) {
                return true;
            }
            error = "conf.dat could not be written";
        } catch (const wxSQLite3Exception& e) {
            error = e.GetMessage();
        }
        return false;
    };
    host.finished = [this](WizardEnd end) { OnWizardEnd(static_cast<int>(end)); };
    // Personal sign-in unless the installation asks for the organisation's network credentials
    // or for keyless set-up, the other kinds the wizard offers.
    const int preferred = OptionsSettings::Section()->GetInt("preferredactivationtype", 0);
    const int activation = preferred == 1 || preferred == 4 ? preferred : 0;
    m_wizard = new ConfigWizard(std::move(host), m_switches.userName, m_password, activation);
    m_password.clear();
    SetTopWindow(m_wizard);
    if (!m_wizard->Begin()) {
        wxLogError("This computer cannot be set up from here: use the command line.");
        m_wizard->Destroy();
        m_wizard = nullptr;
        Quit();
        return;
    }
    if (m_splash != nullptr) {
        m_splash->Destroy();
        m_splash = nullptr;
    }
}

void ConfApp::RenewSignIn(bool expired) {
    m_connectWait.Stop();
    m_renewal = std::make_unique<SignInRenewal>(
        [this](const pipe::PipeMessageBase& message) { return SendPipeMessage(message); },
        StateSettings::GetUsername(), !OptionsSettings::GetAhost().empty(),
        [this](int code) { CallAfter([this, code] { OnRenewalEnd(code); }); }, expired);
    m_renewal->Open();
    if (m_splash != nullptr) {
        m_splash->Hide();
    }
}

bool ConfApp::OpenActivation() {
    const int kind =
        ActivationAsked(m_switches.autoActivate, m_switches.assistedActivate,
                        OptionsSettings::Section()->GetInt("preferredactivationtype", 0));
    if (kind == 0) {
        return false;
    }
    m_connectWait.Stop();
    m_activation = std::make_unique<DeviceActivation>(
        kind, [this](const pipe::PipeMessageBase& m) { return SendPipeMessage(m); },
        m_switches.userName, StateSettings::GetSubdomain(),
        [this](bool activated) {
            CallAfter([this, activated] {
                m_activation.reset();
                m_needsWizard = !activated;
                if (activated) {
                    m_startSignIn = StartSignIn::Done;
                }
                activated ? ShowMainWindowWhenReady() : Quit();
            });
        });
    if (!m_activation->Open()) {
        m_activation.reset();
        Quit();
        return true;
    }
    SetTopWindow(m_activation->Dialog());
    if (m_splash != nullptr) {
        m_splash->Hide();
    }
    return true;
}

LoginDialog* ConfApp::Login() const {
    return m_renewal ? m_renewal->Login() : nullptr;
}

void ConfApp::BeginStartSignIn() {
    // Only an administrator may sign the computer's password account in (the service refuses
    // anyone else, and an error then a sign-in dialog would only stand in the way): the service
    // keeps its own sign-in, and this user's views are read-only. A directory account's users
    // sign in as themselves.
    if (IsProcessUnelevated() && !IsDirectoryAuthType()) {
        m_startSignIn = StartSignIn::Done;
        return;
    }
    const bool directory = IsDirectoryAuthType();
    if (!OptionsSettings::GetAutoLogin() && !directory) {
        // The sign-in is not kept: the user signs in over the splash, or the program ends.
        m_startSignIn = StartSignIn::Asking;
        RenewSignIn(false);
        return;
    }
    // The service signs in with the account it keeps: no password goes with the request, and
    // no name when this program cannot read the stored one (the service's seal).
    m_startSignIn = StartSignIn::Waiting;
    wxString user;
    {
        wxLogNull sealed;
        user = StateSettings::GetUsername();
    }
    // A directory account whose sign-in is not kept signs in as this session's user.
    const std::uint32_t session =
        directory && !OptionsSettings::GetAutoLogin() ? CurrentSessionId() : pipe::kNoSession;
    if (!SendPipeMessage(
            pipe::LoginPipeMessage(user, pipe::ByteString(), false, wxString(), session))) {
        constexpr std::uint32_t kServiceUnreachable = 0xFF000003;
        OnStartSignInResult(kServiceUnreachable, 0);
        return;
    }
    // Only a kept sign-in may open on silence: the session's user is not signed in until the
    // service says so.
    if (session == pipe::kNoSession) {
        m_signInWatchdog.StartOnce(kSignInWatchdogMs);
    }
}

void ConfApp::OnStartSignInResult(std::uint32_t code, std::uint32_t encryption) {
    m_startSignInAnswer = code;
    const std::int32_t adjusted = AdjustedSignInCode(code, encryption);
    const bool automatic = StateSettings::Section()->GetInt("activationtype", 0) == 2;
    const SignInStep step =
        ReactToSignIn(adjusted, IsDirectoryAuthType(), OptionsSettings::GetAutoLogin(), automatic);
    if (step == SignInStep::Ignore) {
        return;
    }
    m_signInWatchdog.Stop();
    if (step == SignInStep::SignedIn) {
        m_startSignIn = StartSignIn::Done;
        ShowMainWindowWhenReady();
        return;
    }
    if (step == SignInStep::ErrorThenSignInAgain || step == SignInStep::ErrorThenEnd) {
        ErrorDialog error(m_splash, adjusted, {});
        error.ShowModal();
    }
    if (step == SignInStep::AlertThenSignInAgain || step == SignInStep::AlertThenEnd) {
        const SignInAlert alert =
            SignInAlertTexts(SignInAlertKind(adjusted), adjusted, ProductName());
        Ask(m_splash, alert.title, alert.message, AlertBox::Icon::Error, AlertBox::Buttons::Ok);
    }
    if (step == SignInStep::End || step == SignInStep::ErrorThenEnd ||
        step == SignInStep::AlertThenEnd) {
        Quit();
        return;
    }
    m_startSignIn = StartSignIn::Asking;
    RenewSignIn();
}

void ConfApp::OnRenewalEnd(int code) {
    m_renewal.reset();
    if (code == wxID_OK) {
        StateSettings::SetCredExpired(false);
        m_signInRenewed = true;
        ShowMainWindowWhenReady();
        return;
    }
    if (code == wxID_RESET &&
        Ask(nullptr, "Set up again",
            wxString::Format("%s must be set up again on this computer. Set it up now?",
                             ProductName()),
            AlertBox::Icon::Warning, AlertBox::Buttons::OkCancel) == wxID_OK) {
        StateSettings::SetCredExpired(false);
        StateSettings::SetConfigured(false);
        m_needsWizard = true;
        ShowMainWindowWhenReady();
        return;
    }
    Quit();
}

void ConfApp::OnWizardEnd(int endCode) {
    const auto end = static_cast<WizardEnd>(endCode);
    ConfigWizard* wizard = m_wizard;
    m_wizard = nullptr;
    CallAfter([wizard] { wizard->Destroy(); });
    m_needsWizard = false;
    m_startSignIn = StartSignIn::Done;  // the wizard signed in
    switch (end) {
        case WizardEnd::Cancelled:
            Quit();
            return;
        case WizardEnd::StartBackup:
            if (!StartBackupThenEnd()) {
                Quit();
            }
            return;
        case WizardEnd::WebRestore:
            // The replaced machine's files, on the account's page of this machine.
            gui::OpenAccountPageSignedIn(
                gui::AccountPage::Machine,
                [this](const pipe::PipeMessageBase& m) { return SendPipeMessage(m); });
            ShowMainWindowWhenReady();
            return;
        case WizardEnd::OpenMainWindow:
            if (wizard->Current() == WizardPage::Final) {
                AskFirstBackupAtSave();  // the settings are looked over first
            }
            ShowMainWindowWhenReady();
            return;
    }
}

void ConfApp::RefreshStatus() {
    if (m_frame != nullptr) {
        m_frame->ShowStatus(DescribeState(m_state, m_connected && m_haveState));
        if (m_wasBackingUp && !m_state.backingUp) {
            m_frame->AddRestoreTabWhenDue();
        }
    }
    m_wasBackingUp = m_state.backingUp;
}

void ConfApp::OnModelLoaded(std::shared_ptr<ModelLoad> load) {
    m_model = std::move(load);
    if (m_quitting) {
        return;
    }
    if (m_model->outcome == ModelLoad::Outcome::Corrupt) {
        const std::filesystem::path path = ConfigurationFilePath();
        wxMessageDialog ask(m_splash,
                            wxString::Format("The backup configuration %s is damaged (%s).\n\n"
                                             "Move it aside so that a new one can be made? The "
                                             "damaged file is kept beside it.",
                                             path.string(), m_model->error),
                            ProductName(), wxYES_NO | wxICON_WARNING);
        if (ask.ShowModal() == wxID_YES) {
            MoveModelAside(path);
        }
    } else if (m_model->outcome == ModelLoad::Outcome::Failed) {
        wxLogError("The backup configuration could not be read: %s", m_model->error);
    } else if (m_model->outcome == ModelLoad::Outcome::Denied) {
        wxLogVerbose("The backup configuration is not shown: %s", m_model->error);
    }
    m_modelLoaded = true;
    if (m_splash != nullptr) {
        m_splash->SetMessage(m_connected ? "Connected to the backup service"
                                         : "Connecting to the backup service");
    }
    if (m_haveState || m_connectWaitOver) {
        ShowMainWindowWhenReady();
    }
}

void ConfApp::ShowMainWindowWhenReady() {
    if (m_frame != nullptr || !m_modelLoaded || m_quitting || m_wizard != nullptr ||
        m_startingBackup || m_activation) {
        return;
    }
    if (m_needsWizard) {
        if (!OpenActivation()) {
            OpenWizard();
        }
        return;
    }
    if (m_renewal) {
        return;
    }
    if (!m_signInRenewed && StateSettings::GetCredExpired()) {
        RenewSignIn();
        return;
    }
    // A directory account waits for the service's word on who may use it; one whose sign-in is
    // neither kept nor just renewed is the machine administrator user's alone.
    if (IsDirectoryAuthType()) {
        // Asked at the connection, or now: the account may have become one since (the wizard).
        if (!m_mau && m_connected && !m_mauAsked) {
            AskWhetherMau();
        }
        // Whatever the sign-in's path, the window opens on the answer to the last question.
        if (m_mauAsked) {
            return;
        }
        if (m_mau && MauRefusesStart(!m_mau->refused, m_signInRenewed)) {
            m_quitting = true;  // nothing opens behind the box
            m_connectWait.Stop();
            TellOtherUser(m_splash, m_mau->name);
            Quit();
            return;
        }
    }
    // Signed in (the service answered for its kept account, or the user signed in) before the
    // window opens; the wizard and the renewal of an expired sign-in have signed in already.
    if (m_signInRenewed) {
        m_startSignIn = StartSignIn::Done;
    }
    if (m_startSignIn == StartSignIn::NotStarted) {
        BeginStartSignIn();
    }
    if (m_startSignIn != StartSignIn::Done) {
        return;
    }
    m_connectWait.Stop();
    // Without a tab asked for, the tab the window closed on.
    const int savedTab = ReadWindowPlace().tab;
    const TabId lastTab =
        savedTab >= static_cast<int>(TabId::Sets) && savedTab <= static_cast<int>(TabId::Welcome)
            ? static_cast<TabId>(savedTab)
            : TabId::Welcome;
    // The brand's title format (text 1611) of its short name (text 1001).
    wxString title = Branding::FormatString(1611, {Branding::GetText(1001)});
    if (title.empty() || Branding::GetText(1001).empty()) {
        title = ProductName() + " Configuration";
    }
    m_frame = new MainFrame(title, TabForStart(m_switches.tab, lastTab));
    m_frame->Bind(wxEVT_DESTROY, [this](wxWindowDestroyEvent& event) {
        if (event.GetEventObject() == m_frame) {
            m_frame = nullptr;
        }
        event.Skip();
    });
    SetTopWindow(m_frame);
    if (m_switches.tab == StartTab::Schedule) {
        m_frame->ShowStartTab(m_switches.tab);
    }
    RefreshStatus();
    m_frame->Show();
    // Shown first: a refusal's box stands over it.
    if (!m_switches.restorePath.empty()) {
        m_frame->OpenRestoreAt(m_switches.restorePath);
    }
    if (!m_versionsPath.empty()) {
        (new NamespaceFrame([this](const pipe::PipeMessageBase& m) { return SendPipeMessage(m); },
                            m_versionsPath))
            ->Show();
    }
    if (m_splash != nullptr) {
        m_splash->Destroy();
        m_splash = nullptr;
    }
}

void ConfApp::OnHandOver(StartTab tab, const wxString& path) {
    wxTopLevelWindow* window = m_frame != nullptr ? static_cast<wxTopLevelWindow*>(m_frame)
                                                  : static_cast<wxTopLevelWindow*>(m_splash);
    if (m_frame != nullptr && tab != StartTab::None) {
        // A dialog of the window's is open: the window comes forward as it stands.
        if (ModalDialogOpen()) {
            tab = StartTab::None;
        } else if (tab == StartTab::Restore && !path.empty()) {
            m_frame->OpenRestoreAt(path);
        } else {
            m_frame->ShowStartTab(tab);
        }
    } else if (tab != StartTab::None) {
        m_switches.tab = tab;  // the main window opens on it
        m_switches.restorePath = tab == StartTab::Restore ? path : wxString();
    }
    if (window != nullptr) {
        window->Show();
        window->Iconize(false);
        window->Raise();
    }
}

void ConfApp::Quit() {
    // Closed windows go only at the next idle time, and a splash closed before the model or the
    // service's state arrived would otherwise be followed by a main window: the loop is ended
    // here, and nothing opens once quitting.
    m_quitting = true;
    m_connectWait.Stop();
    m_backupWait.Stop();
    m_signInWatchdog.Stop();
    m_mauWait.Stop();
    std::vector<wxWindow*> windows(wxTopLevelWindows.begin(), wxTopLevelWindows.end());
    for (wxWindow* window : windows) {
        window->Close(true);
    }
    ExitMainLoop();
}

bool ConfApp::StartFirstBackup() {
    if (!m_firstBackupAtSave) {
        return true;
    }
    if (!AskForBackup()) {
        return false;
    }
    m_firstBackupAtSave = false;
    return true;
}

bool ConfApp::SendPipeMessage(const pipe::PipeMessageBase& message) {
    return m_client != nullptr && m_client->SendPipeMessage(message);
}

int ConfApp::OnExit() {
    CancellableThread::NoteApplicationQuitting();
    SetDatabaseSettings(nullptr);
    m_connectWait.Stop();
    if (m_probe) {
        m_probe->Stop();
    }
    if (m_worker) {
        m_worker->Stop();
    }
    if (m_client) {
        m_client->Stop();
    }
    if (m_instance) {
        m_instance->Release();
    }
    m_activation.reset();  // its worker may write a setting: done before the settings go
    m_renewal.reset();     // its worker reads the settings
    m_model.reset();
    UserInfoSettings::Shutdown();
    SchedulingSettings::Shutdown();
    m_stockLabels.reset();
    CacheSettings::Shutdown();
    StateSettings::Shutdown();
    OptionsSettings::Shutdown();
    return wxApp::OnExit();
}

}  // namespace brelloc::conf
