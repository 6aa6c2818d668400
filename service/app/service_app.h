// The service's spine: start-up in a fixed order, the control handler, and the orderly stop.
//
// BrellocApp::OnInit starts, in order: the settings checks (sealed image), the privileges, the
// state database, the VSS file list, the change-log handler, the pipe server, the registry
// watch, network awareness, idle time, the scheduler, the restores thread, and last the volume
// notifications; each step is logged as it starts ("Start-up: ..."). When a step fails, every
// thread already started is stopped before OnInit returns false. Shutdown stops the jobs
// before it drops the backup privilege, and stops every thread in the reverse order, logging
// "Stopped: ..." for each.
//
// The process runs one of three lives (DllWinMain): the service under systemd (no argument),
// the console ("/d", any case), or one command of the command-line interface.
//
// Threads: OnInit and Shutdown join threads under the life lock, so they never run on the
// toolkit's main thread (whose joins take the toolkit's lock again): the hosts run them on a
// thread of their own, or the stop control runs Shutdown on the control thread. The control
// handler runs on the control thread.
// Nothing throws except std::bad_alloc.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>

#include "platform/service.h"
#include "service/scheduler/process_state.h"
#include "veltan/thread.h"

namespace brelloc::pipe {
class JobControls;
class PipeServerThread;
}  // namespace brelloc::pipe

class FilterHandler;

namespace brelloc::app {

class NlaThread;
class RegistryWatch;
class RestoresController;
class SchedulerThread;
class SessionAgents;
class UpdateVersionTable;
class VssFilesBuilder;
class ServiceSchedulerEnvironment;
class ServiceRequestHandlers;

class BrellocApp {
public:
    BrellocApp();
    ~BrellocApp();
    BrellocApp(const BrellocApp&) = delete;
    BrellocApp& operator=(const BrellocApp&) = delete;

    // `statusHandle`: where device notifications go (null in tests: none are registered).
    bool OnInit(platform::SERVICE_STATUS_HANDLE statusHandle);
    // serviceShutdown: stops what OnInit started; a second call does nothing.
    void Shutdown();
    void OnSystemShutdown();
    platform::DWORD ControlHandler(platform::DWORD control, platform::DWORD eventType,
                                   void* eventData);
    std::uint64_t GetLastInputTick() const;

    // For tests: whether the service's threads run.
    bool AnyThreadRunning();

private:
    friend class ServiceSchedulerEnvironment;
    bool InitLocked(platform::SERVICE_STATUS_HANDLE statusHandle);
    void ShutdownLocked();
    void StartRestoresThread();
    // Work the control handler hands to a thread of its own (it must answer at once); joined
    // at stop, and once ended at the next hand-off.
    void StartControlWork(std::function<void()> work, const char* name) {
        m_controlWork.start(std::move(work), name);
    }

    std::mutex m_lifeLock;
    bool m_started = false;
    bool m_stopped = false;
    platform::HANDLE m_deviceNotification = nullptr;
    boost::signals2::scoped_connection m_volumesAdded;
    std::shared_ptr<pipe::JobControls> m_jobs;
    std::shared_ptr<ServiceRequestHandlers> m_handlers;
    std::unique_ptr<RestoresController> m_restores;
    std::unique_ptr<pipe::PipeServerThread> m_pipeServer;
    std::unique_ptr<NlaThread> m_nla;
    std::unique_ptr<SessionAgents> m_sessions;
    std::unique_ptr<FilterHandler> m_filterHandler;
    std::unique_ptr<ServiceSchedulerEnvironment> m_schedulerEnvironment;
    std::unique_ptr<SchedulerThread> m_scheduler;
    std::unique_ptr<RegistryWatch> m_registryWatch;
    std::unique_ptr<UpdateVersionTable> m_updates;
    std::unique_ptr<VssFilesBuilder> m_vssFiles;
    std::mutex m_systemShutdownLock;
    Veltan::WorkThreads m_controlWork;
};

// The host's entry: the mode by the arguments; returns the process exit code.
int DllWinMain(int argc, char** argv);

}  // namespace brelloc::app
