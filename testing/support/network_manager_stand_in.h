// The machine's network manager stood in for on a private system bus
// (network_manager_stand_in.py over python3-dbusmock): the connections a test names are what the
// platform layer's network look-ups find, in this process and in the programs it starts while
// the stand-in lives.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/support/testing.h"

namespace testing_support {

struct StandInConnection {
    std::string kind;  // "wired" or "wifi"
    std::string interface;
    std::string uuid;
    std::string name;
    std::string ssid;  // "wifi" only
};

class NetworkManagerStandIn {
public:
    // Whether python3-dbusmock and the bus daemon are installed.
    static bool available();

    // Starts the stand-in and points DBUS_SYSTEM_BUS_ADDRESS at its bus until destroyed; throws
    // std::runtime_error with its log when it cannot start.
    explicit NetworkManagerStandIn(const std::vector<StandInConnection>& connections);
    ~NetworkManagerStandIn();
    NetworkManagerStandIn(const NetworkManagerStandIn&) = delete;
    NetworkManagerStandIn& operator=(const NetworkManagerStandIn&) = delete;

    const std::string& address() const { return m_address; }

    // A wired connection on each of this machine's interfaces but the loopback, named
    // "<prefix> <interface>", its id a fixed UUID for the interface's place in the kernel's list.
    static std::vector<StandInConnection> WiredOnEveryInterface(const std::string& prefix);

private:
    TempDir m_dir;
    pid_t m_pid = -1;
    int m_input = -1;
    std::string m_address;
    std::optional<std::string> m_previous;
};

}  // namespace testing_support

// Skips (fails under CI) a test that needs the stand-in where it is not installed.
#define SKIP_WITHOUT_NETWORK_MANAGER_STAND_IN()                              \
    SKIP_WITHOUT_PEER(::testing_support::NetworkManagerStandIn::available(), \
                      "python3-dbusmock or dbus-daemon is missing")
