/*
 * Runs a Windows-style service on Linux. A control thread turns signals, logind messages and
 * mount-table changes into service controls for the registered handler, and a second thread
 * answers status, stop and start requests on a Unix socket. Both work on one mutex-guarded
 * ControlState, which the status reports of the service also update and on which the dispatcher
 * waits. A service stopped by signal ends the dispatcher; one stopped through the socket leaves it
 * parked until a start request or a signal arrives. blockControlSignals has to run before other
 * threads exist, and restartServiceHost after the dispatcher has returned. The remaining functions
 * map privileges, priorities and folder setup to Linux calls.
 */
#include "platform/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/capability.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/locations.h"
#include "platform/servicecontrol.h"
#include "platform/systemdcalls.h"

namespace platform {

namespace {

// The one list used both for blocking and for the signalfd. The two must agree: a signal read
// through the signalfd but left unblocked would take its default action and end the process.
sigset_t controlSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    return set;
}

// The descriptor stays open between calls, so each read starts again from offset 0. The lines go
// into a set, which lets controlLoop find new and vanished mounts by lookup, whatever their order
// in the table.
std::set<std::string> readMountTable(int fd) {
    std::set<std::string> lines;
    std::string text;
    char buffer[8192];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Drop the mount id and parent id: a remount keeps its place.
        lines.insert(line);
    }
    return lines;
}

// State shared by the control thread, the socket thread, the dispatcher and the service's own
// threads. The mutex is not recursive, so code that holds it must not call deliver, addNote or
// SetServiceStatus.
struct ControlState {
    std::mutex mutex;
    // Notified when stopped, restart or leave becomes true, the three flags on which the
    // dispatcher waits.
    std::condition_variable changed;
    HANDLER_FUNCTION_EX handler = nullptr;
    void* context = nullptr;
    PHANDLER_ROUTINE console = nullptr;
    // A stop that arrived while no handler was registered; RegisterServiceCtrlHandlerExW takes it
    // over and clears it.
    bool pendingStop = false;
    bool stopped = false;
    // An eventfd that gets controlLoop out of its poll, so that it looks again at quit,
    // deliverStop and mountFd.
    int wakeFd = -1;
    int mountFd = -1;
    // The mount table as last seen, the baseline against which the next change is compared.
    std::set<std::string> mounts;
    std::thread thread;
    std::thread::id threadId;
    bool running = false;
    bool quit = false;
    std::string notes;
    bool notesTaken = false;
    // The launcher's control socket (servicecontrol.h) and the state it reports.
    DWORD reported = SERVICE_STOPPED;
    bool socketStop = false;   // the running service was asked to stop through the socket
    bool deliverStop = false;  // that stop still has to reach the handler
    bool parked = false;       // stopped through the socket; the launcher waits for "start"
    bool restart = false;      // "start" came while parked
    bool leave = false;        // a stop signal came while parked
    // The listening socket is kept apart from its thread's life: it stays open after the thread
    // has ended when a restarted host is to inherit it.
    int listener = -1;
    int socketWake = -1;
    std::thread socketThread;
};

ControlState& state() {
    static ControlState* s = new ControlState;  // lives to the end: the thread may outlive main
    return *s;
}

// Both handles are fixed tokens that callers hand back for comparison. They point at nothing and
// must not be dereferenced.
const SERVICE_STATUS_HANDLE kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(0x5e4);
const HANDLE kDeviceNotification = reinterpret_cast<HANDLE>(0xde1);

// Copies the handler under the lock and calls it after the lock is released, because a handler
// normally reports its progress through SetServiceStatus, which takes the same mutex. Without a
// handler a stop is remembered, while other controls are dropped.
void deliver(DWORD control, DWORD eventType, void* data) {
    HANDLER_FUNCTION_EX handler;
    void* context;
    {
        std::lock_guard lock(state().mutex);
        handler = state().handler;
        context = state().context;
        if (!handler && control == SERVICE_CONTROL_STOP) {
            state().pendingStop = true;
        }
    }
    if (handler) {
        handler(control, eventType, data, context);
    }
}

// Picks one of three routes: a stop already under way through the socket only gets the leave flag,
// a console handler gets the matching console event, and otherwise the service handler gets a
// stop. SIGINT takes the default case and so stays CTRL_C_EVENT.
void onSignal(int signal) {
    PHANDLER_ROUTINE console;
    {
        std::lock_guard lock(state().mutex);
        if (state().parked || state().socketStop) {
            // The service stops or has stopped through the socket: the launcher ends after it.
            state().leave = true;
            state().changed.notify_all();
            return;
        }
        console = state().console;
    }
    if (console) {
        DWORD code = CTRL_C_EVENT;
        switch (signal) {
            case SIGQUIT:
                code = CTRL_BREAK_EVENT;
                break;
            case SIGHUP:
                code = CTRL_CLOSE_EVENT;
                break;
            case SIGTERM:
                code = CTRL_SHUTDOWN_EVENT;
                break;
            default:
                break;
        }
        console(code);
        return;
    }
    deliver(SERVICE_CONTROL_STOP, 0, nullptr);
}

// logind sends true before the shutdown and false when it is over or called off, so false must not
// reach the handler as a shutdown. Returning 0 lets the bus go on with further messages.
int onPrepareForShutdown(sd_bus_message* message, void*, sd_bus_error*) {
    int starting = 0;
    if (systemd::bus_message_read(message, "b", &starting) >= 0 && starting) {
        deliver(SERVICE_CONTROL_SHUTDOWN, 0, nullptr);
    }
    return 0;
}

// Unlike the shutdown signal, both values count here: true comes before the suspend and false
// after the wake-up.
int onPrepareForSleep(sd_bus_message* message, void*, sd_bus_error*) {
    int sleeping = 0;
    if (systemd::bus_message_read(message, "b", &sleeping) >= 0) {
        deliver(SERVICE_CONTROL_POWEREVENT, sleeping ? PBT_APMSUSPEND : PBT_APMRESUMESUSPEND,
                nullptr);
    }
    return 0;
}

int onSessionNew(sd_bus_message* message, void*, sd_bus_error*) {
    const char* id = nullptr;
    const char* path = nullptr;
    if (systemd::bus_message_read(message, "so", &id, &path) >= 0 && id) {
        // The session id arrives as text, so "42" becomes session 42. The structure lives on this
        // stack frame, and a handler that needs it after returning has to copy it.
        WTSSESSION_NOTIFICATION notification{sizeof(WTSSESSION_NOTIFICATION),
                                             static_cast<DWORD>(std::strtoul(id, nullptr, 10))};
        deliver(SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOGON, &notification);
    }
    return 0;
}

// Gives back a bus with all three matches in place or null, never a partly watched one. The reason
// goes straight into the caller's string, since ensureThreadLocked already holds the mutex that
// addNote would take. A missing bus is not an error for the caller: the control thread then runs
// on signals, wake-ups and mounts alone.
sd_bus* openLogindEvents(std::string& notes) {
    sd_bus* bus = nullptr;
    int r = systemd::bus_open_system(&bus);
    if (r < 0) {
        // The bus calls return a negative errno value, hence the changed sign for strerror.
        notes = std::string("no system bus (") + std::strerror(-r) +
                "): no shutdown, sleep or log-on events";
        return nullptr;
    }
    struct {
        const char* member;
        sd_bus_message_handler_t handler;
    } const matches[] = {{"PrepareForShutdown", onPrepareForShutdown},
                         {"PrepareForSleep", onPrepareForSleep},
                         {"SessionNew", onSessionNew}};
    for (const auto& m : matches) {
        r = systemd::bus_match_signal(bus, nullptr, "org.freedesktop.login1",
                                      "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                      m.member, m.handler, nullptr);
        if (r < 0) {
            notes = std::string("logind's signals cannot be watched (") + std::strerror(-r) +
                    "): no shutdown, sleep or log-on events";
            systemd::bus_flush_close_unref(bus);
            return nullptr;
        }
    }
    return bus;
}

// Owns signalFd and the bus from here on and releases both at its end. The poll list is rebuilt on
// each turn because the mount descriptor can be set or removed by other threads in between.
void controlLoop(int signalFd, sd_bus* bus) {
    ControlState& s = state();
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({s.wakeFd, POLLIN, 0});
        fds.push_back({signalFd, POLLIN, 0});
        int mountFd;
        {
            std::lock_guard lock(s.mutex);
            if (s.quit) {
                break;
            }
            mountFd = s.mountFd;
        }
        // The entry is added even when mountFd is -1: poll skips negative descriptors, and the
        // mount entry keeps its fixed index 2. The kernel reports a changed mount table as POLLPRI
        // with POLLERR, not as readable data.
        fds.push_back({mountFd, POLLPRI, 0});
        if (bus) {
            fds.push_back(
                {systemd::bus_get_fd(bus), static_cast<short>(systemd::bus_get_events(bus)), 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[0].revents) {
            // Reading resets the eventfd to zero, and without it the next poll would return at
            // once. Several wake-ups may have merged into this one, so the reason is taken from
            // the flags and not from the count.
            std::uint64_t value;
            (void)::read(s.wakeFd, &value, sizeof value);
            bool stop;
            {
                std::lock_guard lock(s.mutex);
                stop = s.deliverStop;
                // Cleared under the lock before delivery, so that one socket request gives one
                // stop even if the socket thread wakes this loop twice.
                s.deliverStop = false;
            }
            if (stop) {
                deliver(SERVICE_CONTROL_STOP, 0, nullptr);
            }
        }
        if (fds[1].revents & POLLIN) {
            // Takes one signal per turn. If more are waiting, the descriptor stays readable and
            // the next poll returns immediately.
            signalfd_siginfo info{};
            if (::read(signalFd, &info, sizeof info) == sizeof info) {
                onSignal(static_cast<int>(info.ssi_signo));
            }
        }
        if (mountFd >= 0 && (fds[2].revents & (POLLPRI | POLLERR))) {
            std::set<std::string> now = readMountTable(mountFd);
            bool added = false;
            bool removed = false;
            {
                std::lock_guard lock(s.mutex);
                for (const auto& line : now) {
                    added = added || !s.mounts.count(line);
                }
                for (const auto& line : s.mounts) {
                    removed = removed || !now.count(line);
                }
                s.mounts = std::move(now);
            }
            // One header serves both events and carries no device name. However many lines
            // changed, the handler gets at most one arrival and one removal for this turn, and the
            // header is valid only during the call.
            DEV_BROADCAST_HDR header{sizeof(DEV_BROADCAST_HDR), DBT_DEVTYP_DEVICEINTERFACE, 0};
            if (added) {
                deliver(SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEARRIVAL, &header);
            }
            if (removed) {
                deliver(SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEREMOVECOMPLETE, &header);
            }
        }
        if (bus) {
            // Runs until nothing is left to process, because messages already read into the bus's
            // own queue no longer make its descriptor readable and would wait for the next
            // unrelated event.
            while (systemd::bus_process(bus, nullptr) > 0) {
            }
        }
    }
    if (bus) {
        systemd::bus_flush_close_unref(bus);
    }
    ::close(signalFd);
}

// With the state's mutex held.
bool ensureThreadLocked() {
    // Calling this again while the thread runs changes nothing, so the dispatcher, the service
    // handler and the console handler can each ask for it in whichever order they come.
    ControlState& s = state();
    if (s.running) {
        return true;
    }
    sigset_t set = controlSignals();
    int signalFd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    // Created once and kept open across a shutdown, so a later start of the thread uses the same
    // descriptor.
    if (s.wakeFd < 0) {
        s.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    sd_bus* bus = openLogindEvents(s.notes);
    s.quit = false;
    s.running = true;
    // The new thread takes the mutex on its first turn, so it waits there until the caller has
    // finished setting up and let go of the lock.
    s.thread = std::thread(controlLoop, signalFd, bus);
    s.threadId = s.thread.get_id();
    return true;
}

void wake() {
    std::uint64_t one = 1;
    (void)::write(state().wakeFd, &one, sizeof one);
}

// Changes only the effective set. Raising a capability works only if it is in the permitted set,
// otherwise cap_set_proc fails; clearing one here leaves it permitted, so it can be raised again
// later.
BOOL setCapabilities(const std::vector<cap_value_t>& caps, bool enable) {
    if (takeInjectedFault("AdjustTokenPrivileges")) {
        return FALSE;
    }
    cap_t current = cap_get_proc();
    if (!current) {
        setLastErrorFromErrno(errno);
        return FALSE;
    }
    cap_set_flag(current, CAP_EFFECTIVE, static_cast<int>(caps.size()), caps.data(),
                 enable ? CAP_SET : CAP_CLEAR);
    const int r = cap_set_proc(current);
    // Saved at once, because cap_free may overwrite errno before the failure is reported.
    const int err = errno;
    cap_free(current);
    if (r != 0) {
        setLastErrorFromErrno(err);
        return FALSE;
    }
    return TRUE;
}

// True only when the whole list is effective: with CAP_DAC_OVERRIDE and CAP_FOWNER raised but
// CAP_CHOWN clear, the restore privilege counts as off. A failed query also reads as off, since
// value starts as CAP_CLEAR.
BOOL capabilitiesEnabled(const std::vector<cap_value_t>& caps) {
    cap_t current = cap_get_proc();
    if (!current) {
        return FALSE;
    }
    bool all = true;
    for (cap_value_t cap : caps) {
        cap_flag_value_t value = CAP_CLEAR;
        cap_get_flag(current, cap, CAP_EFFECTIVE, &value);
        all = all && value == CAP_SET;
    }
    cap_free(current);
    return all ? TRUE : FALSE;
}

// Reading for a backup needs only the bypass of read and search permission checks. A restore also
// has to write into foreign folders, change modes and times of files it does not own, and set
// their owners.
const std::vector<cap_value_t> kBackupCaps = {CAP_DAC_READ_SEARCH};
const std::vector<cap_value_t> kRestoreCaps = {CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_CHOWN};

// ---- the launcher's control socket ----

constexpr const char* kInheritedControlSocket = "BRELLOC_CONTROL_FD";

// Joins the notes with "; ", so "a" followed by "b" reads "a; b". It locks the mutex itself and
// must be called without it.
void addNote(const std::string& note) {
    std::lock_guard lock(state().mutex);
    state().notes += state().notes.empty() ? note : "; " + note;
}

// The listener a restarted host inherited, when it is the socket of `path`.
int inheritedListener(const std::string& path) {
    const char* text = std::getenv(kInheritedControlSocket);
    if (!text) {
        return -1;
    }
    // Converted before the variable is removed, as text points into the environment. Removing it
    // keeps later child processes from taking a descriptor number that means nothing to them.
    const int fd = std::atoi(text);
    ::unsetenv(kInheritedControlSocket);
    sockaddr_un bound{};
    socklen_t length = sizeof bound;
    struct stat st {};
    // Numbers up to 2 are the standard streams, and text that is no number converts to 0, so both
    // are turned away. Comparing the bound path keeps the host from adopting a socket that belongs
    // to another service name.
    if (fd <= 2 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
        path != bound.sun_path) {
        return -1;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

// Binds and listens on `path`: a socket file left by a launcher that is gone is replaced; a
// live launcher's, or anything that is not a socket, is left alone.
int bindListener(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit together with its terminating null: sun_path has 108 bytes on Linux, so
    // 107 characters pass and 108 are refused.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        addNote("no control socket: the runtime folder has no usable path");
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const std::string folder = path.substr(0, path.rfind('/'));
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        addNote("no control socket: cannot make " + folder + ": " + error.message());
        return -1;
    }
    struct stat st {};
    // lstat looks at the entry itself and not at a link's target. The trial connection then tells
    // the two kinds of socket file apart: it succeeds while somebody listens and is refused when
    // only the file was left behind, which would make bind fail.
    if (::lstat(path.c_str(), &st) == 0) {
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live =
            probe >= 0 &&
            ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0) {
            ::close(probe);
        }
        if (!S_ISSOCK(st.st_mode) || live) {
            addNote("no control socket: " + path + " is in use");
            return -1;
        }
        ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Anyone may ask for the state; stop and start are checked per request.
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 16) != 0) {
        addNote("no control socket at " + path + ": " + std::strerror(errno));
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

// One request: a line of at most a few bytes, read within a short time so that a silent
// client cannot hold the launcher.
std::string readRequest(int fd) {
    const timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string line;
    char buffer[16];
    // Both requests and their line end fit well within 16 bytes: "stop" with its newline is 5. The
    // loop ends at the newline or once 16 bytes have come without one; the latter gives an empty
    // string, as do a timeout and a closed connection, and the caller answers ERROR_INVALID_DATA.
    while (line.find('\n') == std::string::npos && line.size() < 16) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return {};
        }
        line.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t end = line.find('\n');
    return end == std::string::npos ? std::string() : line.substr(0, end);
}

// The answer to `request` from a peer of uid `uid`; moves the state as the request asks.
std::string answerRequest(const std::string& request, uid_t uid) {
    // The lock covers the check and the change together, so a status report from the service
    // cannot slip in between them. An answer is an error number, with 0 for success, and for
    // "status" the 0 is followed by the state's number.
    ControlState& s = state();
    std::lock_guard lock(s.mutex);
    if (request == "status") {
        return "0 " + std::to_string(s.reported);
    }
    if (request != "stop" && request != "start") {
        return std::to_string(ERROR_INVALID_PARAMETER);
    }
    // Only root and the service's own user control it.
    if (uid != 0 && uid != ::geteuid()) {
        return std::to_string(ERROR_ACCESS_DENIED);
    }
    if (request == "stop") {
        if (s.reported == SERVICE_STOPPED) {
            return std::to_string(ERROR_SERVICE_NOT_ACTIVE);
        }
        if (s.reported != SERVICE_RUNNING) {
            return std::to_string(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
        }
        // Set here rather than by the handler, so that a second "stop" arriving before the handler
        // has run is answered with ERROR_SERVICE_CANNOT_ACCEPT_CTRL.
        s.reported = SERVICE_STOP_PENDING;
        s.socketStop = true;
        s.deliverStop = true;
        return "0";
    }
    // A start is possible only while the dispatcher is parked, and once. In the short time between
    // the stopped report and the parking the caller is told to try later; in other states, a start
    // already accepted included, the service counts as running.
    if (s.parked && !s.restart) {
        s.restart = true;
        s.reported = SERVICE_START_PENDING;
        s.changed.notify_all();
        return "0";
    }
    return std::to_string(s.reported == SERVICE_STOPPED ? ERROR_SERVICE_CANNOT_ACCEPT_CTRL
                                                        : ERROR_SERVICE_ALREADY_RUNNING);
}

// Serves one client at a time until wakeFd is signalled. The wake-up is looked at before the
// listener, so waiting clients do not delay the end; they stay queued on the listener, which a
// restarted host can take over.
void serveControlSocket(int listener, int wakeFd) {
    for (;;) {
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {listener, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[0].revents) {
            return;
        }
        if (!(fds[1].revents & POLLIN)) {
            continue;
        }
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        ucred peer{};
        socklen_t length = sizeof peer;
        std::string answer;
        // The kernel supplies these credentials for the connection, so the uid checked in
        // answerRequest does not rest on what the client writes.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) {
            const std::string request = readRequest(fd);
            answer = request.empty() ? std::to_string(ERROR_INVALID_DATA)
                                     : answerRequest(request, peer.uid);
            answer += '\n';
            (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
        // A stop reaches the handler on the control thread, after its answer left.
        bool stop;
        {
            std::lock_guard lock(state().mutex);
            stop = state().deliverStop;
        }
        if (stop) {
            wake();
        }
    }
}

// A failure here leaves the service running without a control socket. The inherited listener comes
// first, because binding would find the path live and refuse it. The mutex is taken only at the
// end, as bindListener adds notes under it.
void openControlSocket(const std::string& serviceName) {
    const std::string path = serviceControlSocket(serviceName);
    int listener = inheritedListener(path);
    if (listener < 0) {
        listener = bindListener(path);
    }
    if (listener < 0) {
        return;
    }
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        ::close(listener);
        return;
    }
    ControlState& s = state();
    std::lock_guard lock(s.mutex);
    s.listener = listener;
    s.socketWake = wakeFd;
    s.socketThread = std::thread(serveControlSocket, listener, wakeFd);
}

// Ends the socket's thread; the listener stays open for the next image when `keep`.
void closeControlSocket(bool keep) {
    ControlState& s = state();
    std::thread thread;
    int wakeFd;
    {
        // Thread and descriptor are taken out under the lock, but the join happens outside it: the
        // socket thread needs the same mutex to finish an answer, and waiting for it with the lock
        // held would deadlock.
        std::lock_guard lock(s.mutex);
        thread = std::move(s.socketThread);
        wakeFd = s.socketWake;
        s.socketWake = -1;
    }
    // No wake descriptor means that the socket was never opened or is already closed, so a second
    // call does nothing.
    if (wakeFd < 0) {
        return;
    }
    std::uint64_t one = 1;
    (void)::write(wakeFd, &one, sizeof one);
    thread.join();
    ::close(wakeFd);
    std::lock_guard lock(s.mutex);
    if (!keep && s.listener >= 0) {
        ::close(s.listener);
        s.listener = -1;
    }
}

}  // namespace

void blockControlSignals() {
    // An ignored signal never becomes pending: a parent that ignored one must not take the
    // stop away from us.
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        ::signal(signal, SIG_DFL);
    }
    // Threads inherit the mask of the thread that creates them. Called early in main, this covers
    // all later threads, and the signals stay pending until the signalfd reads them.
    sigset_t set = controlSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Blocks until the service has stopped and, after a stop through the socket, until it is started
// again or the process is told to leave. serviceMain gets its own thread and may return early, as
// services do that work on threads of their own; the end is decided by the SERVICE_STOPPED report
// and not by that return.
BOOL StartServiceCtrlDispatcherW(const std::string& serviceName,
                                 SERVICE_MAIN_FUNCTION serviceMain) {
    ControlState& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.stopped = false;
        s.reported = SERVICE_START_PENDING;
        s.socketStop = s.deliverStop = s.parked = s.restart = s.leave = false;
        if (!ensureThreadLocked()) {
            return FALSE;
        }
    }
    openControlSocket(serviceName);
    // A local copy, because argv needs writable characters; it outlives the thread, which is
    // joined below.
    std::string name = serviceName;
    std::thread main([&] {
        char* argv[] = {name.data(), nullptr};
        serviceMain(1, argv);
    });
    main.join();
    bool restart;
    {
        std::unique_lock lock(s.mutex);
        s.changed.wait(lock, [&] { return s.stopped; });
        // Stopped through the socket: the launcher stays to answer, and to start it again.
        s.parked = s.socketStop;
        // Passes at once when the stop came by signal. When a start and a signal have both
        // arrived, restart is what counts below, and the listener is kept.
        s.changed.wait(lock, [&] { return !s.parked || s.restart || s.leave; });
        restart = s.restart;
        s.parked = false;
    }
    closeControlSocket(restart);
    shutdownServiceControls();
    return TRUE;
}

// Meant for the time after the dispatcher has returned. Without a kept listener the answer is
// false even if a start was accepted.
bool serviceRestartRequested() {
    std::lock_guard lock(state().mutex);
    return state().restart && state().listener >= 0;
}

// Replaces the running program by a fresh image of itself under the same process id, and returns
// only on failure. The listener crosses over by losing its close-on-exec flag and having its
// number, for example "7", put into the environment; both are undone if execv fails.
BOOL restartServiceHost(char** argv) {
    int listener;
    {
        std::lock_guard lock(state().mutex);
        listener = state().listener;
    }
    if (takeInjectedFault("CreateProcessW")) {
        return FALSE;
    }
    if (listener >= 0) {
        ::fcntl(listener, F_SETFD, 0);
        ::setenv(kInheritedControlSocket, std::to_string(listener).c_str(), 1);
    }
    ::execv("/proc/self/exe", argv);
    setLastErrorFromErrno(errno);
    ::unsetenv(kInheritedControlSocket);
    if (listener >= 0) {
        ::fcntl(listener, F_SETFD, FD_CLOEXEC);
    }
    return FALSE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(const std::string& /*serviceName*/,
                                                    HANDLER_FUNCTION_EX handler, void* context) {
    if (takeInjectedFault("RegisterServiceCtrlHandlerExW")) {
        return nullptr;
    }
    bool pendingStop;
    {
        std::lock_guard lock(state().mutex);
        if (!ensureThreadLocked()) {
            return nullptr;
        }
        // Handler and pendingStop change hands under one lock. deliver tests them under the same
        // lock, so a stop either finds the handler or is seen here, and none falls between.
        state().handler = handler;
        state().context = context;
        pendingStop = state().pendingStop;
        state().pendingStop = false;
    }
    if (pendingStop) {
        // A stop that came before the handler: sent again, so that the control thread
        // delivers it (process-directed, which the control thread's signalfd sees).
        ::kill(::getpid(), SIGTERM);
    }
    return kStatusHandle;
}

// Records the state for the socket's clients, tells systemd, and on SERVICE_STOPPED lets the
// dispatcher go on. During a stop through the socket a late running or pending report does not
// change what clients are told.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
    if (handle != kStatusHandle || !status) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    bool socketStop;
    {
        std::lock_guard lock(state().mutex);
        socketStop = state().socketStop;
        // A stop asked through the socket stays "stop pending" until the service has stopped.
        if (!socketStop || status->dwCurrentState == SERVICE_STOPPED) {
            state().reported = status->dwCurrentState;
        }
    }
    switch (status->dwCurrentState) {
        case SERVICE_RUNNING:
            systemd::notify("READY=1\nSTATUS=Running");
            break;
        case SERVICE_STOP_PENDING:
            if (!socketStop) {
                systemd::notify("STOPPING=1");
            }
            break;
        case SERVICE_STOPPED: {
            // As on Windows, ERROR_SERVICE_SPECIFIC_ERROR is only a marker that the real code is
            // in the second field.
            const DWORD code = status->dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR
                                   ? status->dwServiceSpecificExitCode
                                   : status->dwWin32ExitCode;
            // Stopped through the socket, the launcher process stays: systemd is not told
            // that it ends.
            if (socketStop) {
                systemd::notify(("STATUS=Stopped (" + std::to_string(code) + ")").c_str());
            } else {
                systemd::notify(
                    ("STOPPING=1\nSTATUS=Stopped (" + std::to_string(code) + ")").c_str());
            }
            // Done after systemd has been told, because once stopped is set the dispatcher may
            // return and the process may end.
            std::lock_guard lock(state().mutex);
            state().stopped = true;
            state().changed.notify_all();
            break;
        }
        default:
            break;
    }
    return TRUE;
}

// Holds a single handler: adding replaces the previous one, and removing clears it whatever
// pointer is passed. While one is set, signals go to it instead of the service handler.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
    std::lock_guard lock(state().mutex);
    if (!add) {
        state().console = nullptr;
        return TRUE;
    }
    if (!ensureThreadLocked()) {
        return FALSE;
    }
    state().console = handler;
    return TRUE;
}

HANDLE RegisterDeviceNotificationW(SERVICE_STATUS_HANDLE recipient) {
    if (takeInjectedFault("RegisterDeviceNotificationW")) {
        return nullptr;
    }
    if (recipient != kStatusHandle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return nullptr;
    }
    {
        // The descriptor and its baseline are stored together, so the control thread cannot
        // compare a new table with an old or empty one and report existing mounts as arrivals. A
        // second registration replaces the first.
        std::lock_guard lock(state().mutex);
        if (state().mountFd >= 0) {
            ::close(state().mountFd);
        }
        state().mountFd = fd;
        state().mounts = readMountTable(fd);
    }
    // The control thread may be sleeping in a poll that does not include the new descriptor; the
    // wake-up makes it build its list again.
    wake();
    return kDeviceNotification;
}

BOOL UnregisterDeviceNotification(HANDLE notification) {
    if (notification != kDeviceNotification) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard lock(state().mutex);
    // Closed by the control thread's next turn would race its poll: swap first, then close.
    const int fd = state().mountFd;
    state().mountFd = -1;
    wake();
    if (fd >= 0) {
        ::close(fd);
    }
    return TRUE;
}

// Clears the handlers, ends the control thread and then closes the mount descriptor. A call when
// nothing is running returns at once. The join is done without the lock, since the loop needs the
// mutex to see quit.
void shutdownServiceControls() {
    ControlState& s = state();
    std::thread thread;
    {
        std::lock_guard lock(s.mutex);
        if (!s.running) {
            return;
        }
        s.quit = true;
        s.running = false;
        s.handler = nullptr;
        s.console = nullptr;
        thread = std::move(s.thread);
    }
    wake();
    // A handler runs on the control thread and may call this itself. A thread cannot join itself,
    // so it is detached and ends after the handler returns.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else if (thread.joinable()) {
        thread.join();
    }
    std::lock_guard lock(s.mutex);
    if (s.mountFd >= 0) {
        ::close(s.mountFd);
        s.mountFd = -1;
    }
}

// Hands the notes out once; the first call uses up the turn even when they are empty, so it
// belongs after the setup whose notes are wanted.
std::string serviceControlNotes() {
    std::lock_guard lock(state().mutex);
    if (state().notesTaken) {
        return {};
    }
    state().notesTaken = true;
    return state().notes;
}

BOOL setBackupPrivilege(BOOL enable) {
    return setCapabilities(kBackupCaps, enable != FALSE);
}

BOOL setRestorePrivilege(BOOL enable) {
    return setCapabilities(kRestoreCaps, enable != FALSE);
}

BOOL isBackupPrivilegeEnabled() {
    return capabilitiesEnabled(kBackupCaps);
}

BOOL isRestorePrivilegeEnabled() {
    return capabilitiesEnabled(kRestoreCaps);
}

BOOL setBelowNormalPriority() {
    if (takeInjectedFault("SetPriorityClass")) {
        return FALSE;
    }
    // PRIO_PROCESS with 0 names the calling thread on Linux.
    if (::setpriority(PRIO_PROCESS, 0, 5) != 0) {
        setLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

// getpriority can return -1 as a real nice value, so only errno, cleared beforehand, tells a
// failure. A failure reads as 0, the normal priority.
int getThreadNice() {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    return errno == 0 ? nice : 0;
}

// Raising the nice value is open to everyone, but lowering it again needs CAP_SYS_NICE or a
// fitting resource limit, so putting back an earlier value can fail.
BOOL setThreadNice(int nice) {
    if (takeInjectedFault("SetThreadPriority")) {
        return FALSE;
    }
    if (::setpriority(PRIO_PROCESS, 0, nice) != 0) {
        setLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

// Accepts only an existing directory owned by root, and O_NOFOLLOW refuses a link as the last part
// of the path. The group is set to root before the mode, and a failure there skips the mode, so
// the group bits are not applied for a foreign group.
BOOL secureFolder(const std::string& path, DWORD mode) {
    if (takeInjectedFault("SetFileSecurityW")) {
        return FALSE;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return FALSE;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Through the descriptor: the folder checked is the folder changed.
    const bool ok =
        (st.st_gid == 0 || ::fchown(fd, 0, 0) == 0) && ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
    const int err = errno;
    ::close(fd);
    if (!ok) {
        setLastErrorFromErrno(err);
        return FALSE;
    }
    return TRUE;
}

// Creates the levels from the top down: "/var/lib/x" tries "/var", "/var/lib" and "/var/lib/x".
// Existing levels are accepted with the mode they have, and doubled slashes are skipped. The path
// is taken from the root, so "a/b" means "/a/b".
BOOL createServiceFolder(const std::string& path) {
    if (takeInjectedFault("CreateDirectoryW")) {
        return FALSE;
    }
    std::string built;
    std::istringstream parts(path);
    for (std::string part; std::getline(parts, part, '/');) {
        if (part.empty()) {
            continue;
        }
        built += "/" + part;
        if (::mkdir(built.c_str(), 0755) != 0 && errno != EEXIST) {
            setLastErrorFromErrno(errno);
            return FALSE;
        }
    }
    return TRUE;
}

std::string GetModuleFileNameW() {
    char buffer[4096];
    // readlink adds no terminating null, so the string is built from the returned length. A
    // failure gives an empty string with the last error set.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
        setLastErrorFromErrno(errno);
        return {};
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

// Compares whole words of the kernel command line: a lone "1" counts, "quiet=1" does not. If the
// file cannot be read, the loop does not run and the boot counts as normal.
bool isFailSafeBoot() {
    std::ifstream in("/proc/cmdline");
    std::string word;
    while (in >> word) {
        if (word == "single" || word == "s" || word == "S" || word == "1" || word == "emergency" ||
            word == "rescue" || word == "systemd.unit=rescue.target" ||
            word == "systemd.unit=emergency.target") {
            return true;
        }
    }
    return false;
}

}  // namespace platform
