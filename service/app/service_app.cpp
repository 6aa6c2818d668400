#include "service/app/service_app.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/utils.h>

#include <strings.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <thread>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/handle.h"
#include "platform/locations.h"
#include "platform/systemstate.h"
#include "platform/wait.h"
#include "service/app/access_rights.h"
#include "service/app/account_probes.h"
#include "service/app/auto_configure.h"
#include "service/app/bandwidth_job.h"
#include "service/app/configuration.h"
#include "service/app/database_settings.h"
#include "service/app/nla_thread.h"
#include "service/app/pending_subsystems.h"
#include "service/app/registry_watch.h"
#include "service/app/request_handlers.h"
#include "service/app/restore_downloads.h"
#include "service/app/restores_thread.h"
#include "service/app/scheduler.h"
#include "service/app/session_agents.h"
#include "service/app/update_download.h"
#include "service/app/update_versions.h"
#include "service/app/vss_files.h"
#include "service/backup/backup_job.h"
#include "service/backup/job_services.h"
#include "service/branding/branding.h"
#include "service/changes/filter_handler.h"
#include "service/cli/command_line.h"
#include "service/connect/veltan_connector.h"
#include "service/db/state_database.h"
#include "service/helpers/tempfolders.h"
#include "service/localbackup/local_backup_job.h"
#include "service/log/crashhandler.h"
#include "service/log/logbridge.h"
#include "service/log/servicelog.h"
#include "service/pipe/pipe_client.h"
#include "service/pipe/pipe_server.h"
#include "service/restore/restore_start.h"
#include "service/restore/vss_restore_job.h"
#include "service/restore/vss_staging.h"
#include "service/secrets/openssl_helper.h"
#include "service/secrets/storedvaluecipher.h"
#include "service/seeding/seed_devices.h"
#include "service/selection/seeding_disk.h"
#include "service/selection/selection_hooks.h"
#include "service/selection/special_folder_helper.h"
#include "service/selection/volume_location.h"
#include "service/settings/cachesettings.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"
#include "service/settings/schedulingsettings.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"
#include "service/shares/local_backup_drive.h"
#include "service/shares/network_share_credentials.h"
#include "service/shares/smb_destination.h"
#include "service/shares/store_restore_source.h"
#include "service/upload/worker_threads.h"
#include "veltan/http/proxy.h"
#include "veltan/log.h"

namespace brelloc::app {

namespace {

constexpr std::int32_t kServiceStopCode = -30;
constexpr std::int32_t kSystemShutdownCode = -28;

void step(const char* what) {
    wxLogMessage("Start-up: %s", what);
}

void stopped(const char* what) {
    wxLogMessage("Stopped: %s", what);
}

void LogMappedVolumes() {
    wxString list;
    for (const wxString& drive : GetMappedDrives())
        list += (list.empty() ? "" : ", ") + drive;
    wxLogMessage("Mapped volumes: %s", list);
}

// A seeding disk that appeared goes to the seeding manager. A removable volume has no drive
// path in the signal, only its mount path as its name: that is where it is mounted too.
void OnVolumesAdded(const std::vector<VolumeLocationHelper::VolumeSignalInfo>& volumes,
                    const seeding::SeedVolumeActions& actions) {
    if (volumes.empty())
        return;
    std::vector<SeedDevice> devices;
    DetectSeedDevices(devices, true, true);
    for (const VolumeLocationHelper::VolumeSignalInfo& volume : volumes) {
        const wxString& drive = volume.drivePath.empty() ? volume.volumeName : volume.drivePath;
        for (const SeedDevice& device : devices) {
            if (device.drive == drive) {
                wxLogMessage("Found a new PelkCorvane volume (%s) at %s", volume.volumeName, drive);
                seeding::OnSeedVolumeAdded(drive, actions);
            }
        }
    }
}

// Settings the pipe's status record reads.
class StatusSettings : public pipe::ServiceStateSettings {
public:
    bool GetConfigured() const override { return StateSettings::GetConfigured(); }
    bool GetShowInternalRestores() const override {
        return OptionsSettings::GetShowInternalRestores();
    }
};

}  // namespace

// The scheduler's view of the machine and of the service.
class ServiceSchedulerEnvironment : public SchedulerEnvironment {
public:
    explicit ServiceSchedulerEnvironment(BrellocApp& app) : m_app(app) {}
    wxDateTime Now() override { return wxDateTime::Now(); }
    std::uint64_t Tick() override { return platform::GetTickCount64(); }
    std::uint64_t LastInputTick() override { return m_app.GetLastInputTick(); }
    const StandbyState& Standby() override { return GetProcessState().standby; }
    std::optional<NetworkFacts> Network() override {
        if (!m_app.m_nla) {
            return std::nullopt;
        }
        return NetworkFacts{m_app.m_nla->IsConnected(), m_app.m_nla->IsConnectedToInternet()};
    }
    std::optional<bool> OnAcPower() override {
        platform::SYSTEM_POWER_STATUS status{};
        if (!platform::GetSystemPowerStatus(&status)) {
            return std::nullopt;
        }
        return status.ACLineStatus == 1;
    }
    bool BackupRunning() override { return m_app.m_jobs->Token(pipe::JobKind::backup).IsBusy(); }
    void StartBackup(int trigger) override { m_app.m_jobs->StartBackup(trigger, 0); }
    bool CheckConnection(Veltan::IOManager* ioManager) override {
        return ioManager && CheckAccountConnection(*ioManager, SchedulerStopping());
    }
    bool SendKeepAlive(Veltan::IOManager* ioManager) override {
        return ioManager && SendKeepAliveRecord(*ioManager, SchedulerStopping());
    }
    int CorpAutoConfigure() override { return app::CorpAutoConfigure(wxString(), std::string()); }

private:
    // The account calls run on the scheduler thread, which exists while they do.
    std::function<bool()> SchedulerStopping() {
        SchedulerThread* scheduler = m_app.m_scheduler.get();
        return [scheduler] {
            return scheduler && platform::WaitForSingleObject(scheduler->GetCancelEvent(), 0) ==
                                    platform::WAIT_OBJECT_0;
        };
    }

    BrellocApp& m_app;
};

BrellocApp::BrellocApp() = default;

BrellocApp::~BrellocApp() {
    Shutdown();
}

bool BrellocApp::OnInit(platform::SERVICE_STATUS_HANDLE statusHandle) {
    std::lock_guard life(m_lifeLock);
    if (InitLocked(statusHandle)) {
        return true;
    }
    // What started before the failed step stops now, not at some later stop control.
    ShutdownLocked();
    return false;
}

bool BrellocApp::InitLocked(platform::SERVICE_STATUS_HANDLE statusHandle) {
    ProcessState& process = GetProcessState();
    m_started = true;
    // 1, 2: a sealed machine image (first boot not completed) defers the start.
    if (StateSettings::GetOobeSealed()) {
        if (std::filesystem::exists("/etc/machine-id") &&
            !std::filesystem::is_empty("/etc/machine-id")) {
            const std::int32_t reboots = StateSettings::GetOobeRebootCount();
            if (reboots != 0) {
                wxLogVerbose("Installation will unseal after %d reboots", reboots);
                StateSettings::SetOobeRebootCount(reboots - 1);
                process.serviceStartDeferred = true;
                return true;
            }
            StateSettings::ClearOobeSealed();
        } else {
            wxLogVerbose("Installation is sealed awaiting OOBE");
            process.serviceStartDeferred = true;
            return true;
        }
    }
    // The connectors' throttle and measurement ask for the users' last input.
    SetLastInputTickSource([this] { return GetLastInputTick(); });
    // 3
    wxLogMessage("%s service is starting... (version %s)", Branding::GetText(1000),
                 wxString(BRELLOC_VERSION));
    wxLogMessage("Client OS is %s", wxGetOsDescription());
    // 4: recovery actions are the unit's restart policy; only logged.
    step("recovery actions (the unit's restart policy)");
    wxLogVerbose("crashrestart is %d", OptionsSettings::GetCrashRestart());
    // 5
    step("privileges");
    if (platform::setBackupPrivilege(TRUE) && platform::setRestorePrivilege(TRUE) &&
        platform::isBackupPrivilegeEnabled() && platform::isRestorePrivilegeEnabled()) {
        process.backupPrivilegesHeld = true;
    } else {
        wxLogError("Could not grant myself Backup or Restore privilege.");
    }
    // 7: a proxy password left in the clear moves to the protected store.
    const wxString plainProxyPass = OptionsSettings::GetProxyPass();
    if (!plainProxyPass.empty()) {
        UserInfoSettings::SetProxyPass(plainProxyPass);
        OptionsSettings::DeleteProxyPass();
    }
    // 8: the selection model asks the real volumes and special folders from now on.
    step("volume maps, temporary folders and TLS");
    InstallVolumeSelectionHooks();
    {
        SelectionHooks hooks = GetSelectionHooks();
        hooks.sharesWithCredentials = [] {
            FolderSet shares;
            shares::NetworkShareCredentials(false).GetShares(shares);
            return shares;
        };
        SetSelectionHooks(std::move(hooks));
    }
    SetSeedingLabel(Branding::GetText(21160));
    VolumeLocationHelper::UpdateVolumeMaps();
    LogMappedVolumes();
    InitTempDirectories();
    InitSslContext();
    // 9
    step("state database");
    if (!CheckStateDb()) {
        wxLogError("Failed to prepare the state database");
        return false;
    }
    // 10
    m_vssFiles = std::make_unique<VssFilesBuilder>(BuildVssFileList);
    if (OptionsSettings::GetOpenFile() && OptionsSettings::GetVssBackupSetSupport() &&
        (StateSettings::GetVssScan() || !OptionsSettings::GetForceSets()) &&
        StateSettings::GetConfigured()) {
        step("VSS file list");
        m_vssFiles->Start(!StateSettings::GetVssScan());
    }
    // 12
    step("change-log handler");
    m_filterHandler = std::make_unique<FilterHandler>();
    m_filterHandler->Run();
    step("pipe server");
    restore::InstallRestoreKeyProtection();
    restore::CleanupRestoreStagingDirectories(static_cast<std::int64_t>(std::time(nullptr)));
    SetBackupJobServices(ServiceBackupJobServices());
    InstallBackupUpload();  // after the job's own services, which it extends
    localbackup::InstallLocalBackup();
    {
        BackupJobServices services = GetBackupJobServices();
        services.connectShare = [](const wxString& path) {
            return shares::NetworkShareCredentials(false).Connect(path);
        };
        SetBackupJobServices(std::move(services));
    }
    localbackup::SetShareDestinationOpener([](const std::string& root, bool create) {
        return std::unique_ptr<localbackup::Destination>(
            shares::SmbDestination::OpenWithStoredLogon(root, create));
    });
    m_jobs = std::make_shared<pipe::JobControls>(MakeBackupJobFactory(
        [this]() -> pipe::ThreadSafePipeMessageQueue* {
            return m_pipeServer ? &m_pipeServer->BroadcastQueue() : nullptr;
        },
        [this](pipe::JobKind kind, pipe::JobToken& token) -> std::unique_ptr<pipe::JobThread> {
            if (kind == pipe::JobKind::bandwidthTest && m_pipeServer) {
                return std::make_unique<BandwidthTest>(token, m_pipeServer->BroadcastQueue());
            }
            if (kind == pipe::JobKind::restore) {
                return restore::CreateNextRestoreJob(
                    token, m_pipeServer ? &m_pipeServer->BroadcastQueue() : nullptr,
                    ServiceRestoreDownloads, "sudo", shares::StoreRestoreSource::ForRestore);
            }
            if (kind == pipe::JobKind::vssRestore) {
                // No shadow-copy writers here: the job has no restore session to hand over.
                return std::make_unique<restore::VssRestoreThread>(
                    static_cast<std::int64_t>(m_jobs->VssRestoreId()), token,
                    m_pipeServer ? &m_pipeServer->BroadcastQueue() : nullptr, nullptr);
            }
            if (kind == pipe::JobKind::purge) {
                return std::make_unique<localbackup::PurgeArchiveThread>(
                    token, m_pipeServer ? &m_pipeServer->BroadcastQueue() : nullptr);
            }
            return pipe::MakeDefaultJob(kind, token);
        }));
    m_restores = std::make_unique<RestoresController>(*m_jobs);
    m_updates = std::make_unique<UpdateVersionTable>(
        std::filesystem::path(platform::GetModuleFileNameW()).parent_path() /
            "update_signing_key.pem",
        [this](const UpdateVersion& v, const wxString& command, bool required, bool manual) {
            if (m_pipeServer) {
                m_pipeServer->BroadcastQueue().Push(pipe::UpdatePipeMessage(
                    (static_cast<std::uint64_t>(v.high) << 32) | v.low, command, required,
                    manual ? pipe::PipeMessageId::QM_MANUAL_UPDATE_INSTALL
                           : pipe::PipeMessageId::QM_UPDATE));
            }
        });
    m_updates->SetDownloader(DownloadUpdatePackage);
    m_handlers =
        std::make_shared<ServiceRequestHandlers>(*m_restores, *m_updates, *m_vssFiles, *m_jobs);
    {
        // The runs of the scheduler and the backup job.
        AutoConfigureEnvironment autoConfigure;
        VssFilesBuilder* vssFiles = m_vssFiles.get();
        autoConfigure.startVssList = [vssFiles] { vssFiles->Start(false); };
        autoConfigure.stopping = [] {
            wxThread* thread = wxThread::This();
            return thread != nullptr && thread->TestDestroy();
        };
        SetAutoConfigureEnvironment(std::move(autoConfigure));
    }
    m_pipeServer = std::make_unique<pipe::PipeServerThread>(
        pipe::ServicePipeName(), m_handlers, m_jobs, std::make_shared<StatusSettings>());
    m_pipeServer->Run();
    if (!m_pipeServer->Manager().WaitReady()) {
        wxLogError("AsyncIOManager::WaitReady() failed");
    }
    // 13
    step("registry watch");
    m_registryWatch = std::make_unique<RegistryWatch>();
    m_registryWatch->Start(&m_pipeServer->Manager());
    UpdateFileTraceLogger();
    InstallServiceLogSinks();
    // 14
    Veltan::Logger::ptr http = Veltan::lookupLogger("veltan:http:client");
    if (!http->enabled(Veltan::Log::VERBOSE)) {
        http->setLevel(Veltan::Log::VERBOSE, true);
    }
    // 16: the priority was set before any thread started (DllWinMain).
    // 17
    step("network awareness");
    m_nla = std::make_unique<NlaThread>(
        [this](bool connected, bool internet) {
            m_pipeServer->BroadcastQueue().Push(
                pipe::PipeMessage(pipe::PipeMessageId::QM_NETWORK_STATUS,
                                  std::uint64_t{connected ? 1u : 0u}, internet ? 1u : 0u));
        },
        // A proxy that failed to be found on one network may be there on the next.
        &Veltan::HTTP::ProxyCache::resetDetectionResultCache);
    m_nla->Run();
    // 18
    step("session idle time");
    m_sessions = std::make_unique<SessionAgents>(platform::GetTickCount64());
    // 19
    step("scheduler");
    m_schedulerEnvironment = std::make_unique<ServiceSchedulerEnvironment>(*this);
    m_scheduler = std::make_unique<SchedulerThread>(*m_schedulerEnvironment);
    m_scheduler->Run();
    // 20
    step("restores thread");
    m_restores->Start();
    // 21
    CleanPreparedFiles();
    CleanRestoreStagingDirectories();
    for (const std::string& note : platform::systemStateNotes()) {
        wxLogMessage("Running with defaults: %s", note);
    }
    const std::string controls = platform::serviceControlNotes();
    if (!controls.empty()) {
        wxLogMessage("Running with defaults: %s", controls);
    }
    // 22
    m_volumesAdded = VolumeLocationHelper::m_volumesAdded.connect(
        [this](const std::vector<VolumeLocationHelper::VolumeSignalInfo>& volumes) {
            seeding::SeedVolumeActions actions;
            actions.post = [this](pipe::PipeMessageId id) {
                m_pipeServer->BroadcastQueue().Push(pipe::PipeMessage(id));
            };
            actions.stopBackup = [this](std::int32_t code) { m_jobs->StopBackup(code); };
            OnVolumesAdded(volumes, actions);
        });
    // 23: last, the volume notifications; without them the service must not run half-blind.
    step("volume notifications");
    if (statusHandle) {
        m_deviceNotification = platform::RegisterDeviceNotificationW(statusHandle);
        if (!m_deviceNotification) {
            wxLogSysError("Failed to register device notification");
            return false;
        }
    }
    wxLogMessage("Start-up: complete");
    return true;
}

void BrellocApp::Shutdown() {
    std::lock_guard life(m_lifeLock);
    ShutdownLocked();
}

void BrellocApp::ShutdownLocked() {
    if (!m_started || m_stopped) {
        return;
    }
    m_stopped = true;
    SetLastInputTickSource(nullptr);
    if (GetProcessState().serviceStartDeferred) {
        return;
    }
    wxLogMessage("Service is stopping...");
    m_volumesAdded.disconnect();
    if (m_deviceNotification) {
        if (!platform::UnregisterDeviceNotification(m_deviceNotification)) {
            wxLogSysError("UnregisterDeviceNotification");
        }
        m_deviceNotification = nullptr;
    }
    if (m_scheduler) {
        m_scheduler->Delete();
        m_scheduler.reset();
        stopped("scheduler");
    }
    if (m_pipeServer) {
        m_pipeServer->Wait();  // stops the pipe I/O manager and joins its thread
        stopped("pipe server");
    }
    if (m_handlers) {
        // Request threads answer through the pipe server's queue: they end before it goes.
        m_handlers->ShutdownRequestThreads();
    }
    if (m_restores) {
        m_restores->Stop();
        stopped("restores thread");
    }
    // The jobs stop while they still hold their privileges: their last opens must not fail.
    if (m_jobs) {
        wxLogNull quiet;
        m_jobs->StopBackup(kServiceStopCode);
        m_jobs->StopRestore(kServiceStopCode);
        m_jobs->StopBandwidthTest();
    }
    stopped("jobs");
    platform::setBackupPrivilege(FALSE);
    if (m_updates) {
        m_updates->Shutdown();
    }
    m_registryWatch.reset();
    stopped("registry watch");
    if (m_nla) {
        m_nla->Delete();
        m_nla.reset();
        stopped("network awareness");
    }
    // Gone only now: the network-awareness thread broadcasts through it until it has ended.
    m_pipeServer.reset();
    m_sessions.reset();
    if (m_filterHandler) {
        m_filterHandler->Delete();
        m_filterHandler.reset();
        stopped("change-log handler");
    }
    if (m_vssFiles) {
        m_vssFiles->Stop();
        stopped("VSS file list");
    }
    ShutdownSsl();
    CleanPreparedFiles();
    CleanRestoreStagingDirectories();
    m_schedulerEnvironment.reset();
    wxLogMessage("Service stopped");
}

bool BrellocApp::AnyThreadRunning() {
    std::lock_guard life(m_lifeLock);
    return m_scheduler || m_nla || m_filterHandler || (m_restores && m_restores->IsRunning()) ||
           m_pipeServer;
}

void BrellocApp::OnSystemShutdown() {
    std::lock_guard lock(m_systemShutdownLock);
    if (m_jobs) {
        wxLogNull quiet;
        m_jobs->StopBackup(kSystemShutdownCode);
        m_jobs->StopRestore(kSystemShutdownCode);
    }
}

std::uint64_t BrellocApp::GetLastInputTick() const {
    return m_sessions ? m_sessions->GetLastInputTick() : 0;
}

platform::DWORD BrellocApp::ControlHandler(platform::DWORD control, platform::DWORD eventType,
                                           void* eventData) {
    AttachThreadToServiceLog();  // the control thread; once
    ProcessState& process = GetProcessState();
    switch (control) {
        case platform::SERVICE_CONTROL_STOP:
            Shutdown();
            return 0;
        case platform::SERVICE_CONTROL_SHUTDOWN:
            OnSystemShutdown();
            return 0;
        case platform::SERVICE_CONTROL_DEVICEEVENT: {
            const auto* header = static_cast<const platform::DEV_BROADCAST_HDR*>(eventData);
            if ((eventType == platform::DBT_DEVICEARRIVAL ||
                 eventType == platform::DBT_DEVICEREMOVECOMPLETE) &&
                header && header->dbch_devicetype == platform::DBT_DEVTYP_DEVICEINTERFACE) {
                // The rebuild runs off the control thread: it may take a while.
                std::thread([] { VolumeLocationHelper::UpdateVolumeMaps(); }).detach();
            }
            return 0;
        }
        case platform::SERVICE_CONTROL_POWEREVENT:
            if (!process.serviceStartDeferred) {
                if (eventType == platform::PBT_APMSUSPEND) {
                    process.standby.standbyTick = platform::GetTickCount64();
                    process.standby.inStandby = true;
                    wxLogMessage("The computer is entering standby");
                    if (m_jobs) {
                        // The stop waits for the test: not on the control thread.
                        auto jobs = m_jobs;
                        std::thread([jobs] { jobs->StopBandwidthTest(); }).detach();
                    }
                } else if (eventType == platform::PBT_APMRESUMECRITICAL ||
                           eventType == platform::PBT_APMRESUMESUSPEND ||
                           eventType == platform::PBT_APMRESUMEAUTOMATIC) {
                    process.standby.resumeTick = platform::GetTickCount64();
                    process.standby.inStandby = false;
                    wxLogMessage(eventType == platform::PBT_APMRESUMEAUTOMATIC
                                     ? "The computer woke up from standby (unattended)"
                                     : "The computer woke up from standby");
                }
            }
            return 0;
        case platform::SERVICE_CONTROL_SESSIONCHANGE:
            if (!process.serviceStartDeferred && eventType == platform::WTS_SESSION_LOGON &&
                eventData && m_sessions) {
                m_sessions->StartAgent(
                    static_cast<const platform::WTSSESSION_NOTIFICATION*>(eventData)->dwSessionId);
            }
            return 0;
        default:
            return 120;  // ERROR_CALL_NOT_IMPLEMENTED
    }
}

// ---- the host's entry ----

namespace {

BrellocApp* g_app = nullptr;
platform::SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
// Written by the service thread and by the control handler's thread.
std::mutex g_statusLock;
platform::SERVICE_STATUS g_status{};
platform::HANDLE g_consoleStop = nullptr;
StoredValueCipher g_cipher;
ServiceDatabaseSettings g_databaseSettings;

std::string serviceName() {
    return platform::productCodeName() + "backup";
}

platform::DWORD WINAPI_ctrlHandler(platform::DWORD control, platform::DWORD eventType, void* data,
                                   void*) {
    if (!g_app) {
        return 120;
    }
    const platform::DWORD result = g_app->ControlHandler(control, eventType, data);
    std::lock_guard lock(g_statusLock);
    if (control == platform::SERVICE_CONTROL_STOP) {
        g_status.dwCurrentState = platform::SERVICE_STOPPED;
        g_status.dwWin32ExitCode = 0;
        g_status.dwCheckPoint = 0;
        g_status.dwWaitHint = 0;
    }
    if (control != platform::SERVICE_CONTROL_SHUTDOWN &&
        control != platform::SERVICE_CONTROL_DEVICEEVENT) {
        platform::SetServiceStatus(g_statusHandle, &g_status);
    }
    return result;
}

void serviceMain(platform::DWORD argc, char** argv) {
    AttachThreadToServiceLog();
    g_status = {platform::SERVICE_WIN32_OWN_PROCESS,
                platform::SERVICE_START_PENDING,
                platform::SERVICE_ACCEPT_STOP | platform::SERVICE_ACCEPT_SHUTDOWN |
                    platform::SERVICE_ACCEPT_POWEREVENT | platform::SERVICE_ACCEPT_SESSIONCHANGE,
                0,
                0,
                0,
                0};
    g_statusHandle =
        platform::RegisterServiceCtrlHandlerExW(serviceName(), WINAPI_ctrlHandler, nullptr);
    if (!g_statusHandle) {
        return;
    }
    std::unique_lock lock(g_statusLock);
    // A stop that came before the running report ends the service before it starts.
    if (g_status.dwCurrentState == platform::SERVICE_STOPPED) {
        return;
    }
    g_status.dwCurrentState = platform::SERVICE_RUNNING;
    if (!Branding::IsLoaded()) {
        g_status.dwWin32ExitCode = platform::ERROR_SERVICE_SPECIFIC_ERROR;
        g_status.dwServiceSpecificExitCode = 2;
        g_status.dwCurrentState = platform::SERVICE_STOPPED;
    } else if (platform::isFailSafeBoot()) {
        g_status.dwWin32ExitCode = platform::ERROR_SERVICE_SPECIFIC_ERROR;
        g_status.dwServiceSpecificExitCode = 1084;
        g_status.dwCurrentState = platform::SERVICE_STOPPED;
    }
    // Decided before the report: a stop control may rewrite the status as soon as "running"
    // is out, and such a stop waits for the start-up instead of cancelling it unlogged.
    const bool starting = g_status.dwCurrentState == platform::SERVICE_RUNNING;
    if (!platform::SetServiceStatus(g_statusHandle, &g_status) || !starting) {
        return;
    }
    lock.unlock();
    (void)argc;
    (void)argv;
    if (!g_app->OnInit(g_statusHandle)) {
        lock.lock();
        g_status.dwCurrentState = platform::SERVICE_STOPPED;
        platform::SetServiceStatus(g_statusHandle, &g_status);
    }
}

// The toolkit hands over the log lines of threads not attached to the service log only when
// the main thread flushes: the main thread does that while it waits.
void waitFlushingLog(platform::HANDLE event) {
    while (platform::WaitForSingleObject(event, 500) == platform::WAIT_TIMEOUT) {
        wxLog::FlushActive();
    }
    wxLog::FlushActive();
}

platform::BOOL consoleStopHandler(platform::DWORD type) {
    switch (type) {
        case platform::CTRL_C_EVENT:
        case platform::CTRL_BREAK_EVENT:
        case platform::CTRL_CLOSE_EVENT:
        case platform::CTRL_LOGOFF_EVENT:
        case platform::CTRL_SHUTDOWN_EVENT:
            platform::SetEvent(g_consoleStop);
            return TRUE;
        default:
            return FALSE;
    }
}

platform::DWORD consoleCtrlHandler(platform::DWORD control, platform::DWORD eventType, void* data,
                                   void*) {
    // The stop comes through the console handler; the rest as for the service.
    if (control == platform::SERVICE_CONTROL_STOP || !g_app) {
        return 0;
    }
    return g_app->ControlHandler(control, eventType, data);
}

int runConsole() {
    BrellocApp app;
    g_app = &app;
    g_consoleStop = platform::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    platform::SetConsoleCtrlHandler(consoleStopHandler, TRUE);
    platform::SERVICE_STATUS_HANDLE handle =
        platform::RegisterServiceCtrlHandlerExW(serviceName(), consoleCtrlHandler, nullptr);
    if (!app.OnInit(handle)) {
        platform::shutdownServiceControls();
        platform::CloseHandle(g_consoleStop);
        g_app = nullptr;
        return 1;
    }
    std::fputs("Running as a process... Hit Ctrl+C to stop.\n", stdout);
    std::fflush(stdout);
    waitFlushingLog(g_consoleStop);
    platform::CloseHandle(g_consoleStop);
    app.Shutdown();
    platform::shutdownServiceControls();
    g_app = nullptr;
    return 0;
}

int runService() {
    BrellocApp app;
    g_app = &app;
    platform::HANDLE done = platform::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool ok = false;
    platform::DWORD error = 0;
    std::thread dispatcher([&] {
        ok = platform::StartServiceCtrlDispatcherW(serviceName(), serviceMain);
        error = platform::GetLastError();
        platform::SetEvent(done);
    });
    waitFlushingLog(done);
    dispatcher.join();
    platform::CloseHandle(done);
    app.Shutdown();
    wxLog::FlushActive();
    g_app = nullptr;
    return ok ? 0 : static_cast<int>(error);
}

void initSections() {
    SchedulingSettings::Init();
    CacheSettings::Init();
    UserInfoSettings::Init();
    StateSettings::Init();
    SetDatabaseSettings(&g_databaseSettings);
}

void shutdownSections() {
    SetDatabaseSettings(nullptr);
    OptionsSettings::Shutdown();
    StateSettings::Shutdown();
    UserInfoSettings::Shutdown();
    CacheSettings::Shutdown();
    SchedulingSettings::Shutdown();
}

int runHost(int argc, char** argv) {
    // Before any thread: the stop signals go to the control thread alone, and the priority
    // (per thread on Linux) is inherited by every thread started later.
    platform::blockControlSignals();
    platform::setBelowNormalPriority();
    RegisterServiceConfiguration();
    wxInitializer toolkit;
    Branding::Load();
    const bool branded = Branding::IsLoaded();
    if (branded) {
        const wxString code = Branding::GetText(1004);
        if (!code.empty()) {
            platform::setProductCodeName(code.ToStdString(wxConvUTF8));
        }
    }
    // The command line prints its answer and its errors (cli_log.h): it never opens the
    // service's log, whose file other users cannot open and whose level lines are the
    // service's.
    const bool commandLine = argc >= 2 && ::strcasecmp(argv[1], "/d") != 0;
    if (branded) {
        // The package makes these; a first start without them makes them itself.
        if (!commandLine) {
            platform::createServiceFolder(platform::serviceConfigDir().string());
            platform::createServiceFolder(platform::serviceLogDir().string());
        }
        SettingsSection::SetSecretCodec(&g_cipher);
        OptionsSettings::Init();
        if (!commandLine) {
            if (!InitializeServiceLogging()) {
                OptionsSettings::Shutdown();
                return 3;
            }
            InstallCrashHandler();
        }
    }
    if (argc < 2) {
        if (branded) {
            initSections();
        }
        const int rc = runService();
        if (branded) {
            shutdownSections();
        }
        return rc;
    }
    if (!branded) {
        const std::string program = std::filesystem::path(argv[0]).filename().string();
        std::fprintf(stderr, "Unable to Start %s: oem.dll Not Found\n", program.c_str());
        return 2;
    }
    initSections();
    int rc;
    if (::strcasecmp(argv[1], "/d") == 0) {
        rc = runConsole();
    } else {
        cli::HostCommands host;
        host.secureService = SecureServiceInstallation;
        host.setLocalBackupDrive = [](const std::string& destination) {
            return shares::SetLocalBackupDrive(wxString::FromUTF8(destination));
        };
        host.storeLocalBackupShareUser = [](const std::string& share, const std::string& user) {
            return shares::NetworkShareCredentials(true).SetUser(wxString::FromUTF8(share),
                                                                 wxString::FromUTF8(user));
        };
        cli::SetHostCommands(host);
        rc = ::RunCommandLine(argc, argv);
    }
    shutdownSections();
    return rc;
}

}  // namespace

int DllWinMain(int argc, char** argv) {
    const int rc = runHost(argc, argv);
    // Started again through the control socket after a stop there: a new image of the host,
    // with everything of this one ended above.
    if (platform::serviceRestartRequested() && !platform::restartServiceHost(argv)) {
        std::fprintf(stderr, "Unable to restart the service host: error %u\n",
                     static_cast<unsigned>(platform::GetLastError()));
        return 1;
    }
    return rc;
}

}  // namespace brelloc::app
