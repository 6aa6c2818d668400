/*
 * Answers questions about the machine by reading kernel files under /proc and /sys, asking logind
 * and NetworkManager over a bus connection opened for the one query, and listening on a netlink
 * socket. When the bus or a service does not answer, the caller gets a fallback and `note` records
 * the text, which `systemStateNotes` later hands out. Sleep inhibition is the part that keeps
 * state: a map of per-thread requests and one process-wide descriptor, both changed under the same
 * mutex, where the first request takes the descriptor and the last release closes it.
 */
#include "platform/systemstate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/handle.h"
#include "platform/systemdcalls.h"
#include "platform/thread.h"

namespace platform {

namespace {

// Guards both g_notes and g_noted, which change together.
std::mutex g_notesMutex;
std::vector<std::string> g_notes;
// Every text recorded so far. It is not emptied when the notes are handed out, which is what keeps
// a text from being reported twice.
std::set<std::string> g_noted;

// Queues a text the first time it is seen. The whole text is the key, so the same failure with a
// different error string counts as a new note.
void note(const std::string& text) {
    std::lock_guard lock(g_notesMutex);
    if (g_noted.insert(text).second) {
        g_notes.push_back(text);
    }
}

// A missing or unreadable file gives an empty string, so callers compare with the value they want
// and treat absence as no match.
std::string readFirstLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// A system-bus connection for one query; null (with a note) when there is no bus.
struct Bus {
    sd_bus* bus = nullptr;
    Bus() {
        int r = systemd::bus_open_system(&bus);
        // sd-bus returns failures as negative errno values, hence the sign change before strerror.
        if (r < 0) {
            bus = nullptr;
            note(std::string("no system bus (") + std::strerror(-r) +
                 "): idle time, sleep, shutdown and log-on events and network connectivity use "
                 "their defaults");
        }
    }
    ~Bus() {
        if (bus) {
            systemd::bus_flush_close_unref(bus);
        }
    }
    // A copy would release the same connection a second time in its destructor.
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
};

// Seconds are widened before the multiplication, and the nanoseconds are cut to whole
// microseconds: 1 s and 500,000,999 ns give 1,500,000.
ULONGLONG monotonicMicros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000000u +
           static_cast<ULONGLONG>(ts.tv_nsec) / 1000u;
}

}  // namespace

// Uses the clock that logind's monotonic idle stamp is on, so the result can be compared with
// getLastUserInputTick.
ULONGLONG GetTickCount64() {
    return monotonicMicros() / 1000u;
}

BOOL GetSystemTimes(ULONGLONG* idle, ULONGLONG* kernel, ULONGLONG* user) {
    if (takeInjectedFault("GetSystemTimes")) {
        return FALSE;
    }
    std::ifstream in("/proc/stat");
    std::string cpu;
    // user nice system idle iowait irq softirq steal
    unsigned long long v[8] = {};
    // The first line of /proc/stat sums all processors and starts with exactly "cpu"; the
    // per-processor lines carry a number.
    if (!(in >> cpu) || cpu != "cpu") {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    // With fewer than eight columns the first failed read leaves the stream failed, so that column
    // and the later ones become 0. Guest time is not read because the kernel already counts it in
    // user and nice.
    for (auto& x : v) {
        if (!(in >> x)) {
            x = 0;
        }
    }
    // USER_HZ ticks to 100 ns units.
    const long hz = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
    // At 100 ticks a second one tick is 100,000 units, so 250 ticks become 25,000,000 units, or
    // 2.5 s.
    auto units = [hz](unsigned long long ticks) { return ticks * (10000000ull / hz); };
    const unsigned long long idleTicks = v[3] + v[4];
    // Idle and iowait are part of the kernel figure, so busy time is kernel + user - idle.
    const unsigned long long kernelTicks = v[2] + v[5] + v[6] + v[7] + idleTicks;
    const unsigned long long userTicks = v[0] + v[1];
    if (idle)
        *idle = units(idleTicks);
    if (kernel)
        *kernel = units(kernelTicks);
    if (user)
        *user = units(userTicks);
    return TRUE;
}

BOOL GetSystemPowerStatus(SYSTEM_POWER_STATUS* status) {
    if (takeInjectedFault("GetSystemPowerStatus")) {
        return FALSE;
    }
    *status = SYSTEM_POWER_STATUS{1, 128, 255, 0, 0xFFFFFFFF, 0xFFFFFFFF};  // 128: no battery
    bool mainsOnline = false;
    bool mainsSeen = false;
    bool batterySeen = false;
    bool charging = false;
    std::error_code ec;
    // With an error code, a missing directory gives an empty loop instead of an exception, and the
    // no-battery values set above stand.
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/power_supply", ec)) {
        const std::string type = readFirstLine(entry.path() / "type");
        if (type == "Mains" || type == "USB") {
            mainsSeen = true;
            mainsOnline = mainsOnline || readFirstLine(entry.path() / "online") == "1";
        } else if (type == "Battery") {
            batterySeen = true;
            const std::string state = readFirstLine(entry.path() / "status");
            // "Full" counts as charging because this value is used only when no mains or USB entry
            // exists.
            charging = charging || state == "Charging" || state == "Full";
            const std::string capacity = readFirstLine(entry.path() / "capacity");
            // Without a capacity file the percentage stays at 255.
            if (!capacity.empty()) {
                status->BatteryLifePercent = static_cast<BYTE>(std::atoi(capacity.c_str()));
            }
            status->BatteryFlag = 0;
        }
    }
    // A mains or USB entry decides alone: an offline adapter beside a "Full" battery gives 0. The
    // battery's state is the substitute when there is no such entry.
    if (mainsSeen) {
        status->ACLineStatus = mainsOnline ? 1 : 0;
    } else if (batterySeen) {
        status->ACLineStatus = charging ? 1 : 0;
    }
    return TRUE;
}

// The first property is required, the second only refines it: if IdleHint cannot be read, the idle
// stamp is still returned, converted from microseconds to milliseconds.
BOOL getLastUserInputTick(ULONGLONG* tick) {
    Bus bus;
    if (!bus.bus) {
        return FALSE;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    uint64_t since = 0;
    int r = systemd::bus_get_property_trivial(
        bus.bus, "org.freedesktop.login1", "/org/freedesktop/login1",
        "org.freedesktop.login1.Manager", "IdleSinceHintMonotonic", &error, 't', &since);
    if (r < 0) {
        note(std::string("logind does not answer (") +
             (error.message ? error.message : std::strerror(-r)) +
             "): the users' idle time is measured from the service start");
        // Freed after the note is built, since the text reads error.message.
        systemd::bus_error_free(&error);
        return FALSE;
    }
    systemd::bus_error_free(&error);
    // sd-bus stores a 'b' property in an int, so a C++ bool here would be overrun.
    int idleHint = 0;
    r = systemd::bus_get_property_trivial(
        bus.bus, "org.freedesktop.login1", "/org/freedesktop/login1",
        "org.freedesktop.login1.Manager", "IdleHint", &error, 'b', &idleHint);
    systemd::bus_error_free(&error);
    // While not idle the last input is now; IdleSinceHint then marks the last change to busy.
    *tick = (r >= 0 && !idleHint) ? GetTickCount64() : since / 1000u;
    return TRUE;
}

namespace {

// Looks through the IPv4 table and then the IPv6 one; a default route in either is enough.
bool hasDefaultRoute() {
    std::ifstream v4("/proc/net/route");
    std::string line;
    std::getline(v4, line);  // heading
    while (std::getline(v4, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags;
        // Destination and flags are hexadecimal text; flags "0003" has bit 1 set and so counts as
        // up.
        fields >> iface >> destination >> gateway >> flags;
        if (iface != "lo" && destination == "00000000" &&
            (std::strtoul(flags.c_str(), nullptr, 16) & 1u)) {  // RTF_UP
            return true;
        }
    }
    std::ifstream v6("/proc/net/ipv6_route");
    while (std::getline(v6, line)) {
        std::istringstream fields(line);
        std::string destination, length;
        fields >> destination >> length;
        std::string iface;
        // The interface name is the last column, so the loop keeps overwriting until the final
        // field remains.
        for (std::string field; fields >> field;) {
            iface = field;
        }
        // Thirty-two zero digits with prefix length "00" is ::/0. Loopback is left out because the
        // kernel can list an unreachable default route on it.
        if (destination == std::string(32, '0') && length == "00" && iface != "lo") {
            return true;
        }
    }
    return false;
}

bool anyInterfaceUp() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec)) {
        if (entry.path().filename() == "lo") {
            continue;
        }
        const std::string state = readFirstLine(entry.path() / "operstate");
        // "unknown" is what virtual links (veth, tun) report while they carry traffic.
        if (state == "up" || state == "unknown") {
            // An "unknown" state does not show that the link was switched on, so the flags must
            // confirm it. strtoul in base 16 accepts the file's 0x prefix: "0x1003" has the lowest
            // bit set.
            const std::string flags = readFirstLine(entry.path() / "flags");
            if (std::strtoul(flags.c_str(), nullptr, 16) & 1u) {  // IFF_UP
                return true;
            }
        }
    }
    return false;
}

// NetworkManager's connectivity: 1 none, 2 portal, 3 limited, 4 full; 0 unknown or absent.
unsigned networkManagerConnectivity() {
    Bus bus;
    if (!bus.bus) {
        return 0;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    uint32_t value = 0;
    int r = systemd::bus_get_property_trivial(
        bus.bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
        "org.freedesktop.NetworkManager", "Connectivity", &error, 'u', &value);
    systemd::bus_error_free(&error);
    // A failed query returns 0, the same as NetworkManager's own "unknown", so both lead
    // getNetworkState to the route test.
    if (r < 0) {
        note("NetworkManager is not running: internet access is judged by a default route");
        return 0;
    }
    return value;
}

// Lets a netlink socket take part in handle waits: the wait polls waitFd, then tryAcquire consumes
// what arrived. The object owns the descriptor.
class NetlinkHandle : public HandleObject {
public:
    explicit NetlinkHandle(int fd) : m_fd(fd) {}
    ~NetlinkHandle() override { ::close(m_fd); }
    int waitFd() const override { return m_fd; }
    bool tryAcquire() override {
        char buffer[8192];
        bool any = false;
        // Reads until nothing is left, so a burst of messages ends one wait and does not wake the
        // next. The contents are discarded: a waiter learns that something changed and reads the
        // state again to see what.
        while (::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
            any = true;
        }
        return any;
    }

private:
    int m_fd;
};

}  // namespace

NetworkState getNetworkState() {
    NetworkState state;
    state.connected = anyInterfaceUp();
    const unsigned connectivity = networkManagerConnectivity();
    if (connectivity != 0) {
        state.internet = connectivity == 4;
        // Connectivity 2, a portal, gives connected without internet.
        state.connected = state.connected || connectivity > 1;
    } else {
        state.internet = state.connected && hasDefaultRoute();
    }
    return state;
}

HANDLE createNetworkChangeHandle() {
    if (takeInjectedFault("createNetworkChangeHandle")) {
        return nullptr;
    }
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return nullptr;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                        RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Read before close, which may overwrite errno.
        setLastErrorFromErrno(errno);
        ::close(fd);
        return nullptr;
    }
    // From here the registered object owns the socket and closes it.
    return registerHandle(std::make_unique<NetlinkHandle>(fd));
}

// Hands over the queued texts and leaves the queue empty, so a second call returns only what was
// noted in between.
std::vector<std::string> systemStateNotes() {
    std::lock_guard lock(g_notesMutex);
    std::vector<std::string> notes;
    notes.swap(g_notes);
    return notes;
}

}  // namespace platform

namespace platform {

namespace {

// Guards the map and the descriptor. It stays locked during the bus call, so two threads asking at
// once cannot each take an inhibitor.
std::mutex g_executionMutex;
// Each thread's own request, as on Windows: the machine stays awake while any thread asks.
std::map<DWORD, DWORD> g_executionStates;  // thread id -> its continuous flags
// Logind holds the lock for as long as this descriptor is open; -1 means none is held.
int g_inhibitorFd = -1;

// An inhibitor descriptor from logind, or -1 (noted) when there is none.
int takeSleepInhibitor() {
    Bus bus;
    if (!bus.bus) {
        return -1;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = systemd::bus_call_method(bus.bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", "Inhibit", &error, &reply,
                                     "ssss", "sleep:idle", "brelloc",
                                     "A backup or restore is running", "block");
    int fd = -1;
    if (r >= 0) {
        int received = -1;
        if (systemd::bus_message_read(reply, "h", &received) >= 0 && received >= 0) {
            // The received descriptor belongs to the reply and is closed with it, so a duplicate
            // must be made before the unref. Starting at 3 keeps it off the standard streams.
            fd = fcntl(received, F_DUPFD_CLOEXEC, 3);
        }
    } else {
        note(std::string("no logind inhibitor (") + (error.message ? error.message : "") +
             "): the machine may sleep during a backup or restore");
    }
    systemd::bus_message_unref(reply);
    systemd::bus_error_free(&error);
    return fd;
}

}  // namespace

DWORD SetThreadExecutionState(DWORD flags) {
    if (takeInjectedFault("SetThreadExecutionState")) {
        return 0;
    }
    std::lock_guard lock(g_executionMutex);
    const DWORD thread = GetCurrentThreadId();
    auto own = g_executionStates.find(thread);
    // A thread without an entry reports ES_CONTINUOUS, so its first request returns 0x80000000 and
    // the next call returns 0x80000001.
    const DWORD previous = own == g_executionStates.end() ? ES_CONTINUOUS : own->second;
    if (!(flags & ES_CONTINUOUS)) {
        return previous;  // a one-off reset of the idle timer: nothing to hold
    }
    // Only requests with ES_SYSTEM_REQUIRED are stored, so a non-empty map means that some thread
    // wants the machine awake.
    if (flags & ES_SYSTEM_REQUIRED) {
        g_executionStates[thread] = flags;
    } else if (own != g_executionStates.end()) {
        g_executionStates.erase(own);
    }
    // One thread's release must not drop another's hold (a restore ending during a backup).
    const bool want = !g_executionStates.empty();
    // After a failed attempt the descriptor is still -1, so the next continuous call made while a
    // request stands tries again.
    if (want && g_inhibitorFd < 0) {
        g_inhibitorFd = takeSleepInhibitor();
    } else if (!want && g_inhibitorFd >= 0) {
        close(g_inhibitorFd);
        g_inhibitorFd = -1;
    }
    return previous;
}

// False while a request stands if logind gave no lock.
bool holdsSleepInhibitor() {
    std::lock_guard lock(g_executionMutex);
    return g_inhibitorFd >= 0;
}

}  // namespace platform
