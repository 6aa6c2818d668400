/*
 * Starts and stops the service in a fixed order and answers the system's service controls. OnInit
 * works under the life lock and builds each part on those before it: settings and database, job
 * controls and handlers, the pipe server, then the threads that broadcast through it. Callbacks
 * made before the pipe server exists look it up when they are called. A failed start runs the same
 * ordered stop as Shutdown, which closes the job controls first and frees the pipe server only
 * after the threads that push to it have ended. Volume rebuilds and the standby stop run off the
 * control thread.
 */
#include "service/app/service_app.h"

#include <wx/app.h>
#include <wx/log.h>
#include <wx/utils.h>
#include <wx/wxsqlite3.h>

#include <ctime>
#include <filesystem>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/handle.h"
#include "platform/locations.h"
#include "platform/processmemory.h"
#include "platform/systemstate.h"
#include "platform/wait.h"
#include "service/app/registry_watch.h"
#include "service/app/restore_downloads.h"
#include "service/backup/backup_job.h"
#include "service/backup/job_services.h"
#include "service/backup/job_steps.h"
#include "service/backup/scan.h"
#include "service/backup/vss_file_list.h"
#include "service/branding/branding.h"
#include "service/changes/file_state_recovery.h"
#include "service/changes/filter_handler.h"
#include "service/connect/veltan_connector.h"
#include "service/db/state_database.h"
#include "service/helpers/filesystem.h"
#include "service/helpers/tempfolders.h"
#include "service/localbackup/local_backup_job.h"
#include "service/log/logbridge.h"
#include "service/log/servicelog.h"
#include "service/pipe/pipe_client.h"
#include "service/pipe/pipe_server.h"
#include "service/requests/auto_configure.h"
#include "service/requests/bandwidth_job.h"
#include "service/requests/request_handlers.h"
#include "service/requests/update_download.h"
#include "service/requests/update_install.h"
#include "service/requests/update_versions.h"
#include "service/requests/vss_files.h"
#include "service/restore/restore_start.h"
#include "service/restore/restores_thread.h"
#include "service/restore/system_state_restore.h"
#include "service/restore/vss_restore_job.h"
#include "service/restore/vss_staging.h"
#include "service/scheduler/account_probes.h"
#include "service/scheduler/nla_thread.h"
#include "service/scheduler/scheduler.h"
#include "service/scheduler/session_agents.h"
#include "service/secrets/openssl_helper.h"
#include "service/seeding/data_seed_manager.h"
#include "service/seeding/seed_devices.h"
#include "service/selection/configuration_store.h"
#include "service/selection/seeding_disk.h"
#include "service/selection/selection_hooks.h"
#include "service/selection/special_folder_helper.h"
#include "service/selection/volume_location.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"
#include "service/shares/local_backup_drive.h"
#include "service/shares/network_share_credentials.h"
#include "service/shares/smb_destination.h"
#include "service/shares/store_restore_source.h"
#include "service/translators/servicetranslators.h"
#include "service/upload/worker_threads.h"
#include "veltan/http/proxy.h"
#include "veltan/log.h"
#include "veltan/thread.h"

namespace brelloc::app {

namespace {

// Stop codes passed to running backups and restores: this one by ShutdownLocked, the next by
// OnSystemShutdown, which stops those jobs and leaves the rest of the service standing.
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
    // Leaves before the device scan when the signal names no volume.
    if (volumes.empty())
        return;
    std::vector<SeedDevice> devices;
    DetectSeedDevices(devices, true, true);
    for (const VolumeLocationHelper::VolumeSignalInfo& volume : volumes) {
        const wxString& drive = volume.drivePath.empty() ? volume.volumeName : volume.drivePath;
        for (const SeedDevice& device : devices) {
            // A volume that matches no detected seeding device is passed over without a message.
            if (device.drive == drive) {
                wxLogMessage("Found a new PelkCorvane volume (%s) at %s", volume.volumeName, drive);
                seeding::OnSeedVolumeAdded(drive, actions);
            }
        }
    }
}

}  // namespace

// The scheduler's view of the machine and of the service.
class ServiceSchedulerEnvironment : public SchedulerEnvironment {
public:
    // Keeps a plain reference: the app owns this object and frees it only after the scheduler
    // thread has ended.
    explicit ServiceSchedulerEnvironment(BrellocApp& app) : m_app(app) {}
    wxDateTime Now() override { return wxDateTime::Now(); }
    std::uint64_t Tick() override { return platform::GetTickCount64(); }
    std::uint64_t LastInputTick() override { return m_app.GetLastInputTick(); }
    const StandbyState& Standby() override { return GetProcessState().standby; }
    std::optional<NetworkFacts> Network() override {
        // No value means that the network state is unknown, which the caller can tell apart from
        // "not connected".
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
        // Only a line status of exactly 1 counts as mains power; any other status gives false,
        // while a failed query gives no value at all.
        return status.ACLineStatus == 1;
    }
    bool BackupRunning() override { return m_app.m_jobs->Token(pipe::JobKind::backup).IsBusy(); }
    void StartBackup(int trigger) override { m_app.m_jobs->StartBackup(trigger, 0); }
    bool CheckConnection(Veltan::IOManager* ioManager) override {
        // Without an I/O manager the answer is false and no account call is made; the keep-alive
        // below follows the same rule.
        return ioManager && CheckAccountConnection(*ioManager, SchedulerStopping());
    }
    bool SendKeepAlive(Veltan::IOManager* ioManager) override {
        return ioManager && SendKeepAliveRecord(*ioManager, SchedulerStopping());
    }
    int CorpAutoConfigure() override { return app::CorpAutoConfigure(wxString(), std::string()); }

private:
    // The account calls run on the scheduler thread, which exists while they do.
    std::function<bool()> SchedulerStopping() {
        // m_scheduler is assigned before Run starts its thread, so the pointer is set by the time
        // that thread gets here. The wait below has a timeout of 0: it polls the cancel event and
        // does not block.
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
    // Held for the whole start, so a stop that arrives meanwhile waits in Shutdown until the start
    // has either finished or been undone.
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
    // Set before the first step, because ShutdownLocked does nothing for an app that is not marked
    // as started, and a start that fails half-way relies on it.
    m_started = true;
    // Before any thread that maps an exception to a result code.
    RegisterServiceExceptionTranslators();
    // 1, 2: a sealed machine image (first boot not completed) defers the start.
    if (StateSettings::GetOobeSealed()) {
        // A machine-id file with content is taken as the sign that first boot is over; the reboot
        // count then defers further starts. With a count of 2, this start stores 1 and defers, the
        // next stores 0 and defers, and the third finds 0, clears the seal and goes on.
        if (std::filesystem::exists("/etc/machine-id") &&
            !std::filesystem::is_empty("/etc/machine-id")) {
            const std::int32_t reboots = StateSettings::GetOobeRebootCount();
            if (reboots != 0) {
                wxLogVerbose("Installation will unseal after %d reboots", reboots);
                StateSettings::SetOobeRebootCount(reboots - 1);
                // A deferred start still returns true: the process stays up with none of its parts
                // created. ShutdownLocked and the power and session controls test this flag before
                // they go on.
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
    // Each privilege is switched on and then read back, so the flag is set only when both are
    // really in effect. A failure is logged and the start goes on without them.
    if (platform::setBackupPrivilege(TRUE) && platform::setRestorePrivilege(TRUE) &&
        platform::isBackupPrivilegeEnabled() && platform::isRestorePrivilegeEnabled()) {
        process.backupPrivilegesHeld = true;
    } else {
        wxLogError("Could not grant myself Backup or Restore privilege.");
    }
    // 7: a proxy password left in the clear moves to the protected store.
    const wxString plainProxyPass = OptionsSettings::GetProxyPass();
    // The protected copy is written before the plain one is deleted: a stop between the two leaves
    // the password in both places, not in neither, and the next start repeats the move.
    if (!plainProxyPass.empty()) {
        UserInfoSettings::SetProxyPass(plainProxyPass);
        OptionsSettings::DeleteProxyPass();
    }
    // 8: the selection model asks the real volumes and special folders from now on.
    step("volume maps, temporary folders and TLS");
    InstallVolumeSelectionHooks();
    {
        // Reads the installed hooks, changes one and stores the whole set again, so it must follow
        // InstallVolumeSelectionHooks, whose other entries it keeps.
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
    // One of the two steps whose failure ends the start; the other is the device notification near
    // the end. Other failures on the way are logged and passed over.
    if (!CheckStateDb()) {
        wxLogError("Failed to prepare the state database");
        return false;
    }
    // 10
    m_vssFiles = std::make_unique<VssFilesBuilder>(::BuildVssFileList);
    // A configured machine with both options on builds the list at start if a scan is already on
    // record or sets are not forced. The flag passed is the opposite of that record: with a scan
    // recorded it is Start(false), and without one, which needs ForceSets to be off, Start(true).
    if (OptionsSettings::GetOpenFile() && OptionsSettings::GetVssBackupSetSupport() &&
        (StateSettings::GetVssScan() || !OptionsSettings::GetForceSets()) &&
        StateSettings::GetConfigured()) {
        step("VSS file list");
        m_vssFiles->Start(!StateSettings::GetVssScan());
    }
    // 12
    step("change-log handler");
    // A recovery reads the files below the folders a backup's walks start from as the backup
    // reads them: through those folders, never through a link below them.
    SetRecoveryWalkRoots([] {
        RecoveryRoots walkRoots;
        std::unique_ptr<ConfigurationStore> store;
        // The callback loads the configuration each time it is asked, so it follows later changes
        // to the selection. One that cannot be loaded gives empty roots instead of an error.
        if (LoadConfiguration(store) != 0)
            return walkRoots;
        SetRootList setRoots;
        CollectSetRoots(*store, setRoots, nullptr, JobStop{});
        for (const wxString& root : WalkRoots(*store, setRoots))
            walkRoots.folders.insert(PathBytes(root));
        // Owners are keyed by the same byte form of the path as the folders above, so that both
        // can be looked up with one key.
        for (const auto& [root, owner] : store->selectionOwners)
            walkRoots.owners[PathBytes(root)] = static_cast<uid_t>(owner);
        return walkRoots;
    });
    // Created after the walk-root callback is in place, so the handler's thread does not run
    // without it.
    m_filterHandler = std::make_unique<FilterHandler>();
    m_filterHandler->Run();
    step("pipe server");
    restore::InstallRestoreKeyProtection();
    // Runs before the job controls exist, so no restore of this process can have a staging folder
    // in use yet.
    restore::CleanupRestoreStagingDirectories(static_cast<std::int64_t>(std::time(nullptr)));
    SetBackupJobServices(ServiceBackupJobServices());
    InstallBackupUpload();  // after the job's own services, which it extends
    localbackup::InstallLocalBackup();
    {
        // Takes the current services, replaces one entry and stores the set again, which keeps
        // what the installers above put there. The update entries further down are added in the
        // same way.
        BackupJobServices services = GetBackupJobServices();
        services.connectNetworkShares = [](const SetRootList& roots, FolderSet& unreachable,
                                           RescanPathSet& rescan,
                                           std::vector<HistoryMessage>& messages) {
            for (const shares::ShareConnection& connection :
                 shares::ConnectSharesOfRoots({roots.begin(), roots.end()})) {
                // Each share ends up in one of two sets. If one share connects and a second fails
                // with error 5, the first goes to `rescan`, and the second to `unreachable` with a
                // history message that carries the 5 and the share.
                if (connection.error == 0) {
                    rescan.insert(connection.share);
                } else {
                    unreachable.insert(connection.share);
                    messages.push_back({kPathMessage, static_cast<std::int64_t>(connection.error),
                                        connection.share});
                }
            }
        };
        SetBackupJobServices(std::move(services));
    }
    localbackup::SetShareDestinationOpener([](const std::string& root, bool create) {
        return std::unique_ptr<localbackup::Destination>(
            shares::SmbDestination::OpenWithStoredLogon(root, create));
    });
    // The second argument is the create flag: a restore opens with false, while the local backup
    // opener above passes on what its caller asked for.
    restore::SetShareTargetOpener([](const std::string& share) {
        return std::unique_ptr<localbackup::Destination>(
            shares::SmbDestination::OpenWithStoredLogon(share, false, false));
    });
    // The job controls come before the pipe server, which takes them as an argument. The factory's
    // callbacks therefore read m_pipeServer at each call and cope with null, as it is before the
    // server is made and after it is freed.
    m_jobs = std::make_shared<pipe::JobControls>(MakeBackupJobFactory(
        [this]() -> pipe::ThreadSafePipeMessageQueue* {
            return m_pipeServer ? &m_pipeServer->BroadcastQueue() : nullptr;
        },
        [this](pipe::JobKind kind, pipe::JobToken& token) -> std::unique_ptr<pipe::JobThread> {
            // The test takes the queue by reference and cannot do without it. With no pipe server
            // this kind falls through to the default job at the end.
            if (kind == pipe::JobKind::bandwidthTest && m_pipeServer) {
                return std::make_unique<BandwidthTest>(token, m_pipeServer->BroadcastQueue());
            }
            if (kind == pipe::JobKind::restore) {
                // Administrators are who the pipe takes for them; without it, root alone.
                return restore::CreateNextRestoreJob(
                    token, m_pipeServer ? &m_pipeServer->BroadcastQueue() : nullptr,
                    ServiceRestoreDownloads,
                    m_pipeServer ? m_pipeServer->AdminGroup() : std::string(), [this] {
                        // Evaluated when the restore asks for its source, not when the job is
                        // made, so the queue is looked up afresh.
                        return shares::StoreRestoreSource::ForRestore(
                            m_pipeServer ? &m_pipeServer->BroadcastQueue() : nullptr);
                    });
            }
            // The restore's id is read back from m_jobs, the very object this factory is built
            // into; that works because the factory runs only after the assignment.
            if (kind == pipe::JobKind::vssRestore) {
                // The writers are those the backup saved in the staging folder.
                return std::make_unique<restore::VssRestoreThread>(
                    static_cast<std::int64_t>(m_jobs->VssRestoreId()), token,
                    m_pipeServer ? &m_pipeServer->BroadcastQueue() : nullptr,
                    [] { return std::make_unique<restore::WriterRestoreSession>(); });
            }
            if (kind == pipe::JobKind::purge) {
                return std::make_unique<localbackup::PurgeArchiveThread>(
                    token, m_pipeServer ? &m_pipeServer->BroadcastQueue() : nullptr);
            }
            // Kinds not matched above, and a bandwidth test without a pipe server, get the default
            // job.
            return pipe::MakeDefaultJob(kind, token);
        }));
    // Started only once the pipe server exists, and stopped before it goes.
    m_restores = std::make_unique<RestoresController>(*m_jobs, [this](bool queued) {
        // The controller is made before the pipe server, so a change of its queue state is dropped
        // while there is no server to announce it.
        if (m_pipeServer) {
            m_pipeServer->BroadcastQueue().SetRestoresQueued(queued);
        }
    });
    m_updates = std::make_unique<UpdateVersionTable>(
        std::filesystem::path(platform::GetModuleFileNameW()).parent_path() /
            "update_signing_key.pem",
        [this](const UpdateVersion& v, const wxString& command, bool required, bool manual) {
            // Joins the two halves of the version into one number, the reverse of the split in the
            // request handlers: high 2 and low 5 give 0x0000000200000005. The cast has to come
            // before the shift, because shifting a 32-bit value by 32 is undefined.
            if (m_pipeServer) {
                m_pipeServer->BroadcastQueue().Push(pipe::UpdatePipeMessage(
                    (static_cast<std::uint64_t>(v.high) << 32) | v.low, command, required,
                    manual ? pipe::PipeMessageId::QM_MANUAL_UPDATE_INSTALL
                           : pipe::PipeMessageId::QM_UPDATE));
            }
        });
    // The downloader and the installer are set before the pipe server runs, which is when clients
    // can begin to ask for updates.
    m_updates->SetDownloader(DownloadUpdatePackage);
    m_updates->SetInstaller(platform::serviceDataDir() / "update", StartUpdateInstallUnit);
    {
        // The backup job records the updates its server configuration offers.
        BackupJobServices services = GetBackupJobServices();
        // The services keep this plain pointer. It holds through the stop, since ShutdownLocked
        // shuts the table down only after the jobs and does not free it.
        UpdateVersionTable* updates = m_updates.get();
        services.registerClientUpdate = [updates](std::uint64_t version, const wxString& digest,
                                                  const wxString& address, const wxString& command,
                                                  int kind) {
            // The table takes the low half first and the high half second; swapping them would
            // register a different version from the one that startClientUpdate asks for.
            return updates->RegisterUpdateVersion(static_cast<std::uint32_t>(version),
                                                  static_cast<std::uint32_t>(version >> 32), digest,
                                                  address, command, kind);
        };
        services.startClientUpdate = [updates](std::uint64_t version) {
            updates->StartUpdate(static_cast<std::uint32_t>(version),
                                 static_cast<std::uint32_t>(version >> 32));
        };
        SetBackupJobServices(services);
    }
    // The handlers keep references to all four objects, so these must exist by now and must not be
    // freed or replaced while the handlers live.
    m_handlers =
        std::make_shared<ServiceRequestHandlers>(*m_restores, *m_updates, *m_vssFiles, *m_jobs);
    {
        // The runs of the scheduler and the backup job.
        AutoConfigureEnvironment autoConfigure;
        VssFilesBuilder* vssFiles = m_vssFiles.get();
        autoConfigure.startVssList = [vssFiles] { vssFiles->Start(false); };
        // Asks about whichever thread makes the call. wxThread::This() gives null on a thread that
        // wxWidgets did not create, which then counts as not stopping; request threads are of that
        // kind, and RequestActivation gives them a test of their own.
        autoConfigure.stopping = [] {
            wxThread* thread = wxThread::This();
            return thread != nullptr && thread->TestDestroy();
        };
        SetAutoConfigureEnvironment(std::move(autoConfigure));
    }
    // Comes after the handlers and the job controls because requests can arrive as soon as Run has
    // been called.
    m_pipeServer = std::make_unique<pipe::PipeServerThread>(
        pipe::ServicePipeName(), m_handlers, m_jobs, pipe::StoredServiceStateSettings());
    m_pipeServer->Run();
    // A manager that does not become ready is only logged, and the start goes on.
    if (!m_pipeServer->Manager().WaitReady()) {
        wxLogError("AsyncIOManager::WaitReady() failed");
    }
    // 13
    step("registry watch");
    m_registryWatch = std::make_unique<RegistryWatch>();
    // The watch uses the pipe server's I/O manager, so it is made after the server and freed
    // before it.
    m_registryWatch->Start(&m_pipeServer->Manager());
    UpdateFileTraceLogger();
    InstallServiceLogSinks();
    // 14
    Veltan::Logger::ptr http = Veltan::lookupLogger("veltan:http:client");
    // Changes the level only when VERBOSE is not enabled yet, so a more detailed setting is not
    // lowered.
    if (!http->enabled(Veltan::Log::VERBOSE)) {
        http->setLevel(Veltan::Log::VERBOSE, true);
    }
    // 16: the priority was set before any thread started (DllWinMain).
    // 17
    step("network awareness");
    m_nla = std::make_unique<NlaThread>(
        [this](bool connected, bool internet) {
            // The two facts travel as separate numbers: a network without internet access is sent
            // as 1 and 0. The server is not tested for null here, so it has to outlive this
            // thread, and the stop order sees to that.
            m_pipeServer->BroadcastQueue().Push(
                pipe::PipeMessage(pipe::PipeMessageId::QM_NETWORK_STATUS,
                                  std::uint64_t{connected ? 1u : 0u}, internet ? 1u : 0u));
        },
        // A proxy that failed to be found on one network may be there on the next.
        &Veltan::HTTP::ProxyCache::resetDetectionResultCache);
    m_nla->Run();
    // 18
    step("session idle time");
    // Until this object exists GetLastInputTick() answers 0.
    m_sessions = std::make_unique<SessionAgents>(platform::GetTickCount64());
    // 19
    step("scheduler");
    // The scheduler holds a reference to this environment, so it is made first. Its thread reads
    // the job controls, the network state and the sessions, which is why it starts after all of
    // them.
    m_schedulerEnvironment = std::make_unique<ServiceSchedulerEnvironment>(*this);
    m_scheduler = std::make_unique<SchedulerThread>(*m_schedulerEnvironment);
    m_scheduler->Run();
    // 20
    step("restores thread");
    m_restores->Start();
    // 21
    CleanPreparedFiles();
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
            // The callback uses the pipe server and the job controls without testing them. It is
            // connected only once both exist, and ShutdownLocked disconnects it before either is
            // taken down.
            seeding::SeedVolumeActions actions;
            actions.post = [this](pipe::PipeMessageId id) {
                m_pipeServer->BroadcastQueue().Push(pipe::PipeMessage(id));
            };
            actions.stopBackup = [this](std::int32_t code) { m_jobs->StopBackup(code); };
            actions.loadConfiguration = seeding::RefreshSeedingMode;
            OnVolumesAdded(volumes, actions);
        });
    // 23: last, the volume notifications; without them the service must not run half-blind.
    step("volume notifications");
    // Without a status handle there is nothing to register against, and the start succeeds without
    // volume notifications.
    if (statusHandle) {
        // The events asked for here reach ControlHandler as SERVICE_CONTROL_DEVICEEVENT and lead
        // to a rebuild of the volume maps. If the registration fails, returning false makes OnInit
        // stop all that is already running.
        m_deviceNotification = platform::RegisterDeviceNotificationW(statusHandle);
        if (!m_deviceNotification) {
            wxLogSysError("Failed to register device notification");
            return false;
        }
    }
    // The database wrapper's package links the toolkit's GUI library and its many dependencies,
    // which the service never calls: what their loading and constructors made resident goes.
    const platform::ReleasedLibraryPages released = platform::releaseLibraryPagesOnlyNeededBy(
        reinterpret_cast<const void*>(&wxSQLite3Database::GetVersion));
    wxLogVerbose(
        "Start-up: read-only pages of %zu libraries only the database wrapper needs "
        "released (%zu KiB)",
        released.libraries.size(), released.bytes / 1024);
    wxLogMessage("Start-up: complete");
    return true;
}

// Both the stop control and the destructor come here; the later call finds m_stopped set and
// changes nothing.
void BrellocApp::Shutdown() {
    // Before the life lock: a join under one of our locks would order it before the toolkit's.
    m_controlWork.joinAll();
    std::lock_guard life(m_lifeLock);
    ShutdownLocked();
}

void BrellocApp::ShutdownLocked() {
    if (!m_started || m_stopped) {
        return;
    }
    m_stopped = true;
    // The source captures `this` and reads m_sessions, which is freed further down, so it is
    // withdrawn first.
    SetLastInputTickSource(nullptr);
    // A deferred start left before any of the objects below was made, so there is nothing more to
    // undo.
    if (GetProcessState().serviceStartDeferred) {
        return;
    }
    wxLogMessage("Service is stopping...");
    if (m_jobs) {
        // First: a start waiting for a job's end (a scheduled one, a client's) must not run a
        // job that nothing would stop.
        m_jobs->Close();
    }
    // Disconnected before the jobs and the pipe server go, because its callback uses both.
    m_volumesAdded.disconnect();
    if (m_deviceNotification) {
        if (!platform::UnregisterDeviceNotification(m_deviceNotification)) {
            wxLogSysError("UnregisterDeviceNotification");
        }
        m_deviceNotification = nullptr;
    }
    // The scheduler ends while the network thread, the sessions and its environment still exist,
    // since its thread reads all three.
    if (m_scheduler) {
        m_scheduler->Delete();
        m_scheduler.reset();
        stopped("scheduler");
    }
    if (m_pipeServer) {
        // Only the server's thread ends here. The object and its broadcast queue stay until the
        // reset further down, as request threads, jobs and the network thread may still push to
        // it.
        m_pipeServer->Wait();  // stops the pipe I/O manager and joins its thread
        stopped("pipe server");
    }
    if (m_handlers) {
        // Request threads answer through the pipe server's queue: they end before it goes.
        m_handlers->ShutdownRequestThreads();
    }
    if (m_restores) {
        // The controller works through the job controls, so its thread is stopped before the jobs
        // themselves are.
        m_restores->Stop();
        stopped("restores thread");
    }
    // The jobs stop while they still hold their privileges: their last opens must not fail.
    if (m_jobs) {
        // Keeps wxWidgets log calls on this thread quiet until the end of this block.
        wxLogNull quiet;
        m_jobs->StopBackup(kServiceStopCode);
        m_jobs->StopRestore(kServiceStopCode);
        m_jobs->StopBandwidthTest();
    }
    stopped("jobs");
    platform::setBackupPrivilege(FALSE);
    // Follows the jobs, because a backup reaches the update table through the services registered
    // at start.
    if (m_updates) {
        m_updates->Shutdown();
    }
    // Goes before the pipe server is freed, since it was started on that server's I/O manager.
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
    // Stopped but not freed: the handlers and the auto-configure hook still refer to it.
    if (m_vssFiles) {
        m_vssFiles->Stop();
        stopped("VSS file list");
    }
    ShutdownSsl();
    CleanPreparedFiles();
    restore::CleanupRestoreStagingDirectories(static_cast<std::int64_t>(std::time(nullptr)));
    // Freed only now, long after the scheduler that held a reference to it.
    m_schedulerEnvironment.reset();
    wxLogMessage("Service stopped");
}

// Judges mostly by which objects exist, so the pipe server counts until it is freed, even if its
// thread has already ended. Taking the life lock makes the call wait for a start or stop in
// progress.
bool BrellocApp::AnyThreadRunning() {
    std::lock_guard life(m_lifeLock);
    return m_scheduler || m_nla || m_filterHandler || (m_restores && m_restores->IsRunning()) ||
           m_pipeServer;
}

void BrellocApp::OnSystemShutdown() {
    // Uses a lock of its own, not the life lock, so that it need not wait for a start or stop that
    // is under way.
    std::lock_guard lock(m_systemShutdownLock);
    if (m_jobs) {
        wxLogNull quiet;
        m_jobs->StopBackup(kSystemShutdownCode);
        m_jobs->StopRestore(kSystemShutdownCode);
    }
}

// Gives 0 when there are no session agents, which is the case early in the start and after the
// stop.
std::uint64_t BrellocApp::GetLastInputTick() const {
    return m_sessions ? m_sessions->GetLastInputTick() : 0;
}

platform::DWORD BrellocApp::ControlHandler(platform::DWORD control, platform::DWORD eventType,
                                           void* eventData) {
    AttachThreadToServiceLog();  // the control thread; once
    ProcessState& process = GetProcessState();
    switch (control) {
        case platform::SERVICE_CONTROL_STOP:
            // The whole ordered stop runs on the control thread, so the control is answered only
            // when it has finished.
            Shutdown();
            return 0;
        case platform::SERVICE_CONTROL_SHUTDOWN:
            OnSystemShutdown();
            return 0;
        case platform::SERVICE_CONTROL_DEVICEEVENT: {
            const auto* header = static_cast<const platform::DEV_BROADCAST_HDR*>(eventData);
            // Only the arrival or completed removal of a device interface leads to a rebuild;
            // other device events are answered with 0 and ignored. The event data is read here and
            // not passed to the work, which may run after this call has returned.
            if ((eventType == platform::DBT_DEVICEARRIVAL ||
                 eventType == platform::DBT_DEVICEREMOVECOMPLETE) &&
                header && header->dbch_devicetype == platform::DBT_DEVTYP_DEVICEINTERFACE) {
                // The rebuild runs off the control thread: it may take a while.
                StartControlWork([] { VolumeLocationHelper::UpdateVolumeMaps(); }, "volume maps");
            }
            return 0;
        }
        case platform::SERVICE_CONTROL_POWEREVENT:
            // After a deferred start there are no jobs and no scheduler to use the standby state,
            // so it is left alone.
            if (!process.serviceStartDeferred) {
                if (eventType == platform::PBT_APMSUSPEND) {
                    // The scheduler reads this state through its environment's Standby(), which
                    // returns a reference to the same object.
                    process.standby.standbyTick = platform::GetTickCount64();
                    process.standby.inStandby = true;
                    wxLogMessage("The computer is entering standby");
                    if (m_jobs) {
                        // The stop waits for the test: not on the control thread.
                        auto jobs = m_jobs;
                        // The work holds its own shared pointer, so the job controls live until
                        // the stop has returned.
                        StartControlWork([jobs] { jobs->StopBandwidthTest(); }, "standby stop");
                    }
                } else if (eventType == platform::PBT_APMRESUMECRITICAL ||
                           eventType == platform::PBT_APMRESUMESUSPEND ||
                           eventType == platform::PBT_APMRESUMEAUTOMATIC) {
                    // One wake-up can bring more than one of these events; each stores a new
                    // resume tick, so the last one counts.
                    process.standby.resumeTick = platform::GetTickCount64();
                    process.standby.inStandby = false;
                    wxLogMessage(eventType == platform::PBT_APMRESUMEAUTOMATIC
                                     ? "The computer woke up from standby (unattended)"
                                     : "The computer woke up from standby");
                }
            }
            return 0;
        case platform::SERVICE_CONTROL_SESSIONCHANGE:
            // Only a logon starts an agent. A logon that comes before the session object exists,
            // or without event data, is answered with 0 and starts none.
            if (!process.serviceStartDeferred && eventType == platform::WTS_SESSION_LOGON &&
                eventData && m_sessions) {
                m_sessions->StartAgent(
                    static_cast<const platform::WTSSESSION_NOTIFICATION*>(eventData)->dwSessionId);
            }
            return 0;
        default:
            return platform::ERROR_CALL_NOT_IMPLEMENTED;
    }
}

}  // namespace brelloc::app
