// The network connection an interface belongs to, as the connection filter of the storage
// connections asks for it (in place of the adapter and Network List Manager queries).
//
// On Linux: the interface index from the kernel; the interface type as the IANA ifType number
// (6 Ethernet, 71 wireless, 23 PPP, 24 loopback, 131 tunnel, 243 mobile broadband, 1 other),
// from /sys/class/net; the connection id is the UUID of NetworkManager's active connection on
// that device, the network's name that connection's name, and the network's description the
// wireless network's name (SSID) where the connection is to an access point; the adapter's
// description is the device's driver as NetworkManager names it (its bus names no product). Without
// NetworkManager (asked on the system bus, DBUS_SYSTEM_BUS_ADDRESS where set), or for a device
// it does not manage, there is no connection id, name or description of either.
//
// Any thread; nothing throws. "getNetworkConnectionInfo" is injectable (platform/faults.h).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct NetworkConnectionInfo {
    std::string connectionId;
    std::uint32_t interfaceIndex = 0;
    std::uint32_t interfaceType = 0;
    std::string networkName;         // UTF-8
    std::string networkDescription;  // the SSID's bytes as they are (most are UTF-8)
    std::string adapterDescription;  // UTF-8
};

// False when the interface does not exist (or the call is made to fail).
bool getNetworkConnectionInfo(const std::string& interfaceName, NetworkConnectionInfo* info);

// The IANA ifType of a kernel device type (ARPHRD_*) and whether the device is wireless.
std::uint32_t interfaceTypeNumber(unsigned kernelType, bool wireless, bool mobileBroadband);

}  // namespace platform
