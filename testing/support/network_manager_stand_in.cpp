/*
 * Runs a Python child that plays the network manager on a bus of its own, and sends system-bus
 * look-ups there through DBUS_SYSTEM_BUS_ADDRESS. The constructor passes the connections as one
 * JSON argument and takes the bus address from the child's first line. The child lives as long as
 * its input pipe stays open, so the destructor restores the variable, closes the pipe and then
 * waits.
 */
#include "testing/support/network_manager_stand_in.h"

#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "testing/support/announcing_child.h"
#include "testing/support/json_text.h"

namespace testing_support {

bool NetworkManagerStandIn::available() {
    return !pythonProgram().empty() &&
           std::filesystem::exists(
               "/usr/lib/python3/dist-packages/dbusmock/templates/"
               "networkmanager.py") &&
           std::filesystem::exists("/usr/bin/dbus-daemon");
}

NetworkManagerStandIn::NetworkManagerStandIn(const std::vector<StandInConnection>& connections) {
    std::string json = "[";
    for (const StandInConnection& c : connections) {
        // Longer than the bracket means an object is already in, so a comma is due; no connections
        // give "[]".
        if (json.size() > 1) {
            json += ",";
        }
        json += "{\"kind\":" + jsonString(c.kind) + ",\"interface\":" + jsonString(c.interface) +
                ",\"uuid\":" + jsonString(c.uuid) + ",\"name\":" + jsonString(c.name) +
                ",\"ssid\":" + jsonString(c.ssid) + "}";
    }
    json += "]";
    AnnouncingChild child = spawnAnnouncing(
        {pythonProgram(), (sourceDir() / "testing/support/network_manager_stand_in.py").string(),
         json},
        m_dir / "log.txt", "the network manager's stand-in");
    m_pid = child.pid;
    m_input = child.input;
    // A prefix test: the search may match only at position 0. The destructor does not run after a
    // throw here, so the pipe and the child are ended first.
    if (child.firstLine.rfind("BUS ", 0) != 0) {
        ::close(m_input);
        terminateProcess(m_pid, SIGKILL);
        throw std::runtime_error("the network manager's stand-in said: " + child.firstLine);
    }
    m_address = child.firstLine.substr(4);
    // Left empty when the variable was unset, so that the destructor unsets it again.
    if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        m_previous = previous;
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.c_str(), 1);
}

NetworkManagerStandIn::~NetworkManagerStandIn() {
    if (m_previous) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_previous->c_str(), 1);
    } else {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    // Its input closed, it ends its bus and itself.
    ::close(m_input);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
}

std::vector<StandInConnection> NetworkManagerStandIn::WiredOnEveryInterface(
    const std::string& prefix) {
    std::vector<StandInConnection> connections;
    struct if_nameindex* names = ::if_nameindex();
    // An entry with index 0 ends the list; a null list gives no connections.
    for (struct if_nameindex* n = names; n != nullptr && n->if_index != 0; ++n) {
        const std::string name = n->if_name;
        if (name == "lo") {
            continue;
        }
        char uuid[40];
        // The first connection ends in 000000000001; the skipped loopback uses up no number.
        std::snprintf(uuid, sizeof uuid, "0f6c1e2a-3b4d-4e5f-8a9b-%012zx", connections.size() + 1);
        connections.push_back({"wired", name, uuid, prefix + " " + name, {}});
    }
    if (names != nullptr) {
        ::if_freenameindex(names);
    }
    return connections;
}

}  // namespace testing_support
