// The machine's mobile broadband link, as the network rules of backups and restores ask for it
// (in place of the mobile connection manager's connection data).
//
// On Linux: a mobile link is a network interface of /sys/class/net whose device is a modem
// (DEVTYPE "wwan", the raw-IP link type, or a modem's network driver) and that is up. Its
// technology and roaming come from ModemManager (the modem NetworkManager names for the
// interface), else from NetworkManager's modem capabilities; a link neither can describe counts
// as at home on the slowest bearer, so that rules written for mobile links still apply to it.
//
// Any thread; nothing throws. "readMobileBroadbandStatus" is injectable (platform/faults.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// What the modem managers say of the modem behind an interface; 0 where they say nothing.
struct ModemTechnology {
    std::uint32_t accessTechnologies = 0;  // ModemManager's access-technology bits
    std::uint32_t registration = 0;        // ModemManager's 3GPP registration state
    std::uint32_t capabilities = 0;        // NetworkManager's current modem capabilities
};

struct MobileBroadbandStatus {
    std::uint32_t carrier = 0;  // 1 home, 2 roaming
    std::uint32_t bearer = 0;   // 1 GPRS, 2 EDGE, 4 3G, 8 HSDPA and faster
    bool live = false;          // a mobile link is up
};

using ModemQuery = std::function<ModemTechnology(const std::string& interfaceName)>;

// The first mobile link that is up among the interfaces below `sysClassNet`; `query` asks the
// modem managers (by default over the system bus; no bus gives an empty answer).
MobileBroadbandStatus readMobileBroadbandStatus(const std::string& sysClassNet = "/sys/class/net",
                                                const ModemQuery& query = {});

// Whether the interface folder below /sys/class/net belongs to a modem.
bool isMobileBroadbandInterface(const std::string& interfaceFolder);

// The bearer class of a modem: from ModemManager's access technologies, else NetworkManager's
// capabilities, else 1.
std::uint32_t mobileBearerClass(const ModemTechnology& modem);

}  // namespace platform
