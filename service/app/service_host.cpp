// The emulated service host: the entry DllWinMain, which runs the service under the service
// controls, in a console, or the command line, and the control handlers that reach BrellocApp.
#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>

#include "platform/crtstring.h"
#include "platform/errors.h"
#include "platform/event.h"
#include "platform/handle.h"
#include "platform/locations.h"
#include "platform/pendingreplace.h"
#include "platform/processmemory.h"
#include "platform/systemstate.h"
#include "platform/wait.h"
#include "service/app/access_rights.h"
#include "service/app/configuration.h"
#include "service/app/service_app.h"
#include "service/branding/branding.h"
#include "service/cli/command_line.h"
#include "service/clistore/store_commands.h"
#include "service/dbsettings/database_settings.h"
#include "service/log/crashhandler.h"
#include "service/log/servicelog.h"
#include "service/secrets/storedvaluecipher.h"
#include "service/settings/brandeddefaults.h"
#include "service/settings/cachesettings.h"
#include "service/settings/optionssettings.h"
#include "service/settings/schedulingsettings.h"
#include "service/settings/settingssection.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"
#include "service/shares/local_backup_drive.h"
#include "service/shares/network_share_credentials.h"
#include "veltan/thread.h"

namespace brelloc::app {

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
        return platform::ERROR_CALL_NOT_IMPLEMENTED;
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

// Runs `work` on a thread of its own and returns its result; the main thread flushes the log
// meanwhile. Start-up and stop join threads under the service's life lock, and a join on the
// toolkit's main thread leaves and takes again the toolkit's own lock: under our lock, that
// orders the two locks against every other place that takes ours under the toolkit's.
bool offMainThread(const char* name, const std::function<bool()>& work) {
    platform::HANDLE done = platform::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool result = false;
    Veltan::Thread thread(
        [&] {
            AttachThreadToServiceLog();
            result = work();
            platform::SetEvent(done);
        },
        name);
    waitFlushingLog(done);
    thread.join();
    platform::CloseHandle(done);
    return result;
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
    if (!offMainThread("start-up", [&] { return app.OnInit(handle); })) {
        platform::shutdownServiceControls();
        platform::CloseHandle(g_consoleStop);
        g_app = nullptr;
        return 1;
    }
    std::fputs("Running as a process... Hit Ctrl+C to stop.\n", stdout);
    std::fflush(stdout);
    waitFlushingLog(g_consoleStop);
    offMainThread("stop", [&] {
        app.Shutdown();
        return true;
    });
    // A second stop signal may still be setting the event on the control thread: it goes only
    // once that thread has been joined.
    platform::shutdownServiceControls();
    platform::CloseHandle(g_consoleStop);
    g_consoleStop = nullptr;
    g_app = nullptr;
    return 0;
}

int runService() {
    BrellocApp app;
    g_app = &app;
    platform::DWORD error = 0;
    const bool ok = offMainThread("dispatcher", [&] {
        const bool started = platform::StartServiceCtrlDispatcherW(serviceName(), serviceMain);
        error = platform::GetLastError();
        return started;
    });
    offMainThread("stop", [&] {
        app.Shutdown();
        return true;
    });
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

// The commands that need the service's own code, for the command line.
cli::HostCommands commandLineHost() {
    cli::HostCommands host;
    host.storeCommand = cli::StoreCommand;
    host.secureService = SecureServiceInstallation;
    host.setLocalBackupDrive = [](const std::string& destination) {
        return shares::SetLocalBackupDrive(wxString::FromUTF8(destination));
    };
    host.storeLocalBackupShareUser = [](const std::string& share, const std::string& user) {
        return shares::NetworkShareCredentials(true).SetUser(wxString::FromUTF8(share),
                                                             wxString::FromUTF8(user));
    };
    return host;
}

int runHost(int argc, char** argv) {
    cli::PrepareHostProcess();
    RegisterServiceConfiguration();
    if (argc >= 2 && platform::_stricmp(argv[1], "/d") != 0) {
        // The stores of the commands that open them.
        SetDatabaseSettings(&g_databaseSettings);
        const int rc = cli::RunCommandLineHost(argc, argv, commandLineHost());
        SetDatabaseSettings(nullptr);
        return rc;
    }
    wxInitializer toolkit;
    Branding::Load();
    const bool branded = Branding::IsLoaded();
    if (branded) {
        InitBrandedSettingsDefaults();
        // The package makes these; a first start without them makes them itself.
        platform::createServiceFolder(platform::serviceConfigDir().string());
        platform::createServiceFolder(platform::serviceLogDir().string());
        ShareServiceStores();
        // Before anything opens the registry: a restored hive replaces the live one now.
        const std::vector<std::string> replaced = platform::applyPendingReplacements();
        SettingsSection::SetSecretCodec(&g_cipher);
        OptionsSettings::Init();
        if (!InitializeServiceLogging()) {
            OptionsSettings::Shutdown();
            return 3;
        }
        InstallCrashHandler();
        for (const std::string& line : replaced) {
            wxLogMessage("Replacement at start: %s", line);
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
    const int rc = runConsole();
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
