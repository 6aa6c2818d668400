/*
 * Describes a network interface by combining what the kernel shows under /sys/class/net with what
 * NetworkManager says over the system bus. The kernel's part decides whether the call succeeds and
 * gives the index and the type number. NetworkManager's part is optional: it follows object paths
 * from the device to its active connection and on to the access point, and fills in the texts it
 * can read. The record's texts are cleared in between, so whatever is not found stays empty.
 */
#include "platform/netconnections.h"

#include <net/if.h>

#include <filesystem>
#include <fstream>

#include "platform/faults.h"
#include "platform/mobilebroadband.h"
#include "platform/systemdcalls.h"

namespace platform {

namespace {

// Serves both as the service's bus name and as the interface of its main object.
constexpr const char* kNetworkManager = "org.freedesktop.NetworkManager";

// Empty when the file cannot be opened, which the caller meets as a number that does not parse.
std::string readLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// A string or object-path property, empty when it cannot be read.
std::string stringProperty(sd_bus* bus, const char* path, const char* interface, const char* name,
                           char type) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::string value;
    if (systemd::bus_get_property(bus, kNetworkManager, path, interface, name, &error, &reply,
                                  type == 'o' ? "o" : "s") >= 0) {
        // Points into the reply, so the text is copied before the reply is released.
        const char* text = nullptr;
        if (systemd::bus_message_read(reply, type == 'o' ? "o" : "s", &text) >= 0 && text)
            value = text;
    }
    systemd::bus_message_unref(reply);
    systemd::bus_error_free(&error);
    return value;
}

// A byte-array property (an SSID), empty when it cannot be read.
std::string bytesProperty(sd_bus* bus, const char* path, const char* interface, const char* name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::string value;
    if (systemd::bus_get_property(bus, kNetworkManager, path, interface, name, &error, &reply,
                                  "ay") >= 0) {
        const void* data = nullptr;
        size_t size = 0;
        // Assigned by size and not as a C string, because an SSID may contain zero bytes.
        if (systemd::bus_message_read_array(reply, 'y', &data, &size) >= 0 && data)
            value.assign(static_cast<const char*>(data), size);
    }
    systemd::bus_message_unref(reply);
    systemd::bus_error_free(&error);
    return value;
}

// NetworkManager's active connection on the device: its UUID, name and wireless network.
void describeActiveConnection(const std::string& interfaceName, NetworkConnectionInfo* info) {
    // Each call opens a bus connection of its own, so threads share none. Failures on the way
    // return nothing: the fields not reached keep what the caller put there.
    sd_bus* bus = nullptr;
    if (systemd::bus_open_system(&bus) < 0)
        return;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (systemd::bus_call_method(bus, kNetworkManager, "/org/freedesktop/NetworkManager",
                                 kNetworkManager, "GetDeviceByIpIface", &error, &reply, "s",
                                 interfaceName.c_str()) >= 0) {
        // Also points into the reply, which therefore has to live until the last query on the
        // device.
        const char* device = nullptr;
        if (systemd::bus_message_read(reply, "o", &device) >= 0 && device) {
            info->adapterDescription =
                stringProperty(bus, device, "org.freedesktop.NetworkManager.Device", "Driver", 's');
            std::string active = stringProperty(
                bus, device, "org.freedesktop.NetworkManager.Device", "ActiveConnection", 'o');
            // "/" is how NetworkManager says that there is no such object. The driver is already
            // stored by then, so a device without a connection still gets its adapter description.
            if (!active.empty() && active != "/") {
                constexpr const char* kActive = "org.freedesktop.NetworkManager.Connection.Active";
                info->connectionId = stringProperty(bus, active.c_str(), kActive, "Uuid", 's');
                info->networkName = stringProperty(bus, active.c_str(), kActive, "Id", 's');
                // For a wireless link the access point; "/" or another kind for the others.
                const std::string specific =
                    stringProperty(bus, active.c_str(), kActive, "SpecificObject", 'o');
                // rfind from position 0 tests for a prefix: a path ending in AccessPoint/3 passes,
                // "/" does not.
                if (specific.rfind("/org/freedesktop/NetworkManager/AccessPoint/", 0) == 0) {
                    info->networkDescription =
                        bytesProperty(bus, specific.c_str(),
                                      "org.freedesktop.NetworkManager.AccessPoint", "Ssid");
                }
            }
        }
    }
    systemd::bus_message_unref(reply);
    systemd::bus_error_free(&error);
    systemd::bus_flush_close_unref(bus);
}

}  // namespace

// Mobile broadband is decided first, because a modem can present itself as Ethernet: type 1 gives
// 243 with that flag, 71 when only wireless, and 6 with neither. The wireless flag counts for type
// 1 alone.
std::uint32_t interfaceTypeNumber(unsigned kernelType, bool wireless, bool mobileBroadband) {
    if (mobileBroadband)
        return 243;
    switch (kernelType) {
        case 1:  // Ethernet
            return wireless ? 71 : 6;
        case 512:  // PPP
            return 23;
        case 772:  // loopback
            return 24;
        case 768:    // IP-in-IP
        case 769:    // IPv6-in-IPv6
        case 776:    // SIT
        case 778:    // GRE
        case 823:    // IPv6 GRE
        case 65534:  // tun ("none")
            return 131;
        case 519:  // raw IP (mobile broadband modems)
            return 243;
        default:
            // Also the answer for type 0, which stands for a type that could not be read.
            return 1;
    }
}

bool getNetworkConnectionInfo(const std::string& interfaceName, NetworkConnectionInfo* info) {
    if (takeInjectedFault("getNetworkConnectionInfo"))
        return false;
    unsigned index = if_nametoindex(interfaceName.c_str());
    // The name becomes part of a path below, so one with a slash is refused before it could point
    // elsewhere.
    if (index == 0 || interfaceName.find('/') != std::string::npos)
        return false;
    const std::filesystem::path sys = std::filesystem::path("/sys/class/net") / interfaceName;
    std::error_code ec;
    unsigned kernelType = 0;
    try {
        // stoul throws on an empty or non-numeric line; the type then stays 0 and the call goes
        // on.
        kernelType = static_cast<unsigned>(std::stoul(readLine(sys / "type")));
    } catch (const std::exception&) {
    }
    // Either entry marks a wireless device. The error_code overloads keep a failed lookup from
    // throwing; it counts as absent.
    const bool wireless = std::filesystem::exists(sys / "wireless", ec) ||
                          std::filesystem::exists(sys / "phy80211", ec);
    const bool mobile = isMobileBroadbandInterface(sys.string());
    info->interfaceIndex = index;
    info->interfaceType = interfaceTypeNumber(kernelType, wireless, mobile);
    // The record may be reused from an earlier call, and the query below writes only what it
    // finds.
    info->connectionId.clear();
    info->networkName.clear();
    info->networkDescription.clear();
    info->adapterDescription.clear();
    // Its outcome is not reported: an existing interface is a success even when NetworkManager
    // does not answer.
    describeActiveConnection(interfaceName, info);
    return true;
}

}  // namespace platform
