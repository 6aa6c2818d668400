// The service control manager's side of a service process, the console control handler, the
// process's privileges and priority.
//
// On Linux the launcher is the service host. A control thread of this layer turns the events
// of the system into service controls for the handler that `RegisterServiceCtrlHandlerExW`
// installed: SIGTERM and SIGINT become the stop control (or, when a console handler is set,
// console events: SIGINT Ctrl+C, SIGQUIT Ctrl+Break, SIGHUP close, SIGTERM shutdown); logind's
// PrepareForShutdown the shutdown control, PrepareForSleep the power events (suspend, resume
// suspend) and SessionNew the session log-on; a change of /proc/self/mountinfo (POLLPRI) the
// device event (arrival) while a device notification is registered. The status reported with
// `SetServiceStatus` goes to systemd (sd_notify: READY, STOPPING, STATUS, ERRNO) when the
// process runs under it.
//
// `blockControlSignals` must run on the main thread before any other thread starts, so that
// the stop signals reach only the control thread.
//
// Privileges: the backup and restore privileges are CAP_DAC_READ_SEARCH (backup) and
// CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_CHOWN (restore) in the effective set. Capabilities and the
// nice value are per thread on Linux: threads started later inherit the caller's.
//
// Thread safety: the handler runs on the control thread; other calls may come from any thread.
#pragma once

#include <string>

#include "platform/types.h"

namespace platform {

inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;

inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;
inline constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x40;
inline constexpr DWORD SERVICE_ACCEPT_SESSIONCHANGE = 0x80;

inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr DWORD SERVICE_CONTROL_DEVICEEVENT = 11;
inline constexpr DWORD SERVICE_CONTROL_POWEREVENT = 13;
inline constexpr DWORD SERVICE_CONTROL_SESSIONCHANGE = 14;

inline constexpr DWORD PBT_APMSUSPEND = 4;
inline constexpr DWORD PBT_APMRESUMECRITICAL = 6;
inline constexpr DWORD PBT_APMRESUMESUSPEND = 7;
inline constexpr DWORD PBT_APMRESUMEAUTOMATIC = 18;
inline constexpr DWORD WTS_SESSION_LOGON = 5;
inline constexpr DWORD DBT_DEVICEARRIVAL = 0x8000;
inline constexpr DWORD DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 5;
inline constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;

inline constexpr DWORD CTRL_C_EVENT = 0;
inline constexpr DWORD CTRL_BREAK_EVENT = 1;
inline constexpr DWORD CTRL_CLOSE_EVENT = 2;
inline constexpr DWORD CTRL_LOGOFF_EVENT = 5;
inline constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};

struct DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
};

struct WTSSESSION_NOTIFICATION {
    DWORD cbSize;
    DWORD dwSessionId;
};

using SERVICE_STATUS_HANDLE = void*;
using HANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD eventType, void* eventData,
                                      void* context);
using SERVICE_MAIN_FUNCTION = void (*)(DWORD argc, char** argv);
using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrlType);

// Resets SIGINT, SIGTERM, SIGHUP and SIGQUIT to their default handling and blocks them on the
// calling thread (and so on every thread it starts later); the control thread takes them
// through a signalfd.
void blockControlSignals();

// Runs `serviceMain` on a new thread with the service name as its only argument and serves
// controls on the calling thread until the service reports SERVICE_STOPPED and its main
// function has returned. FALSE when the control thread cannot start.
//
// While it runs, the dispatcher is the launcher of servicecontrol.h: it answers the control
// socket of `serviceName` ("status" to anyone; "stop" and "start" only to root and the
// service's own user, else ERROR_ACCESS_DENIED). A "stop" there delivers the stop control and
// leaves the launcher waiting, stopped, for a "start" (or a stop signal, which ends it); after
// a "start" the dispatcher returns and serviceRestartRequested() tells the host to run itself
// again with restartServiceHost, which hands the socket over to the new image. Without a usable
// socket the service runs all the same (serviceControlNotes says why).
BOOL StartServiceCtrlDispatcherW(const std::string& serviceName, SERVICE_MAIN_FUNCTION serviceMain);

// Installs the control handler and starts the control thread when none runs (console mode
// uses it too, for the system's events). Null when the control thread cannot start
// ("RegisterServiceCtrlHandlerExW" injectable).
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(const std::string& serviceName,
                                                    HANDLER_FUNCTION_EX handler, void* context);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

// Console control events from the stop signals; a set handler takes them before the service
// handler. `add` FALSE removes it.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

// Volume arrival and removal through the control handler. Null when the mount table cannot be
// watched ("RegisterDeviceNotificationW" injectable).
HANDLE RegisterDeviceNotificationW(SERVICE_STATUS_HANDLE recipient);
BOOL UnregisterDeviceNotification(HANDLE notification);

// Whether the last dispatcher run ended with a "start" for a service stopped through its
// control socket.
bool serviceRestartRequested();
// Runs the host program again with `argv` (exec of the running program), passing the control
// socket on. Returns only on failure, FALSE ("CreateProcessW" injectable).
BOOL restartServiceHost(char** argv);

// Stops the control thread and forgets the handlers (the end of a console run, tests).
void shutdownServiceControls();

// The system facilities that are missing, once (for one log line at start-up): empty when the
// system bus and logind answer.
std::string serviceControlNotes();

// Privileges. `enable` FALSE drops them from the effective set.
BOOL setBackupPrivilege(BOOL enable);   // CAP_DAC_READ_SEARCH ("AdjustTokenPrivileges")
BOOL setRestorePrivilege(BOOL enable);  // CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_CHOWN
BOOL isBackupPrivilegeEnabled();
BOOL isRestorePrivilegeEnabled();

// Below-normal priority (nice 5) for the calling thread and the threads it starts later.
BOOL setBelowNormalPriority();
// The calling thread's nice value, and a change of it for that thread and the threads it starts
// later ("SetThreadPriority" injectable). Raising it (a lower value) takes CAP_SYS_NICE.
int getThreadNice();
BOOL setThreadNice(int nice);

// Makes a folder root-owned with exactly `mode` (no link followed). FALSE with
// ERROR_ACCESS_DENIED when it is not a folder or belongs to a user other than root, since such
// a folder may have been prepared by someone else ("SetFileSecurityW" injectable).
BOOL secureFolder(const std::string& path, DWORD mode);

// Creates a folder of the service and its missing parents, root's with mode 0755 (an
// existing one is left as it is). ("CreateDirectoryW" injectable)
BOOL createServiceFolder(const std::string& path);

// The running program's full path (the host program: /proc/self/exe), empty when unknown.
std::string GetModuleFileNameW();

// True when the machine booted into the rescue or emergency target (fail-safe boot).
bool isFailSafeBoot();

}  // namespace platform
