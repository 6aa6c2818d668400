/*
 * Finds the first network interface that belongs to a modem and is up, and reports its roaming
 * state and speed class. readMobileBroadbandStatus walks the interface folders, filters them by
 * their sysfs entries, and asks for modem details just for the interface it settles on. The
 * details come from the caller's query or, without one, from NetworkManager and then ModemManager
 * over the system bus. Details that cannot be read stay 0, so a live link is still reported
 * without them.
 */
#include "platform/mobilebroadband.h"

#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/faults.h"
#include "platform/systemdcalls.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be read gives an empty string; callers compare the text or let
// std::stoul throw on it.
std::string firstLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Compares whole lines, so the wanted line may stand anywhere in the file, but a longer line that
// contains it does not match.
bool fileHoldsLine(const fs::path& path, const std::string& wanted) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line == wanted)
            return true;
    }
    return false;
}

constexpr unsigned kRawIpLink = 519;
constexpr unsigned kInterfaceUp = 0x1;
constexpr std::uint32_t kRoaming = 5;

bool linkIsUp(const fs::path& folder) {
    const std::string state = firstLine(folder / "operstate");
    // A state other than "up" or "unknown" counts as down, and so does a missing operstate file.
    if (state == "up")
        return true;
    // Raw-IP modem links often report no operational state: up and carrying counts.
    if (state != "unknown")
        return false;
    unsigned long flags = 0;
    try {
        // Base 16 accepts the 0x prefix: "0x1003" has its lowest bit set, so the interface is up.
        // A missing file throws and counts as down.
        flags = std::stoul(firstLine(folder / "flags"), nullptr, 16);
    } catch (const std::exception&) {
        return false;
    }
    return (flags & kInterfaceUp) != 0 && firstLine(folder / "carrier") == "1";
}

// Lets the unique_ptr in askModemManagers release the bus on each return after the connection
// opens.
struct BusCloser {
    void operator()(sd_bus* bus) const { systemd::bus_flush_close_unref(bus); }
};

// `type` is both the signature asked for and the one read into a char pointer, so it must name a
// single string type such as "s" or "o". Failure gives an empty string.
std::string objectProperty(sd_bus* bus, const char* service, const std::string& path,
                           const char* interface, const char* name, const char* type) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::string value;
    if (systemd::bus_get_property(bus, service, path.c_str(), interface, name, &error, &reply,
                                  type) >= 0) {
        const char* text = nullptr;
        // The text lives inside the reply message, so it has to be copied before the unref below.
        if (systemd::bus_message_read(reply, type, &text) >= 0 && text)
            value = text;
    }
    systemd::bus_message_unref(reply);
    systemd::bus_error_free(&error);
    return value;
}

std::uint32_t unsignedProperty(sd_bus* bus, const char* service, const std::string& path,
                               const char* interface, const char* name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::uint32_t value = 0;
    if (systemd::bus_get_property_trivial(bus, service, path.c_str(), interface, name, &error, 'u',
                                          &value) < 0)
        value = 0;
    systemd::bus_error_free(&error);
    return value;
}

// Goes from the interface name to NetworkManager's device path, then to the device's Udi, then to
// the ModemManager object. Each step needs the answer before it; where the chain stops, the fields
// not yet filled stay 0.
ModemTechnology askModemManagers(const std::string& interfaceName) {
    ModemTechnology modem;
    sd_bus* raw = nullptr;
    if (systemd::bus_open_system(&raw) < 0)
        return modem;
    std::unique_ptr<sd_bus, BusCloser> bus(raw);
    constexpr const char* kNetworkManager = "org.freedesktop.NetworkManager";
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::string device;
    if (systemd::bus_call_method(bus.get(), kNetworkManager, "/org/freedesktop/NetworkManager",
                                 kNetworkManager, "GetDeviceByIpIface", &error, &reply, "s",
                                 interfaceName.c_str()) >= 0) {
        const char* path = nullptr;
        if (systemd::bus_message_read(reply, "o", &path) >= 0 && path)
            device = path;
    }
    systemd::bus_message_unref(reply);
    systemd::bus_error_free(&error);
    if (device.empty())
        return modem;
    modem.capabilities =
        unsignedProperty(bus.get(), kNetworkManager, device,
                         "org.freedesktop.NetworkManager.Device.Modem", "CurrentCapabilities");
    // For a modem NetworkManager's device identifier is ModemManager's object.
    const std::string udi = objectProperty(bus.get(), kNetworkManager, device,
                                           "org.freedesktop.NetworkManager.Device", "Udi", "s");
    constexpr const char* kModemManager = "org.freedesktop.ModemManager1";
    // Tests for a prefix at position 0. A Udi of another form leaves the access technologies at 0,
    // so the capabilities read above decide the bearer.
    if (udi.rfind("/org/freedesktop/ModemManager1/", 0) == 0) {
        modem.accessTechnologies =
            unsignedProperty(bus.get(), kModemManager, udi, "org.freedesktop.ModemManager1.Modem",
                             "AccessTechnologies");
        modem.registration =
            unsignedProperty(bus.get(), kModemManager, udi,
                             "org.freedesktop.ModemManager1.Modem.Modem3gpp", "RegistrationState");
    }
    return modem;
}

}  // namespace

bool isMobileBroadbandInterface(const std::string& interfaceFolder) {
    const fs::path folder(interfaceFolder);
    if (fileHoldsLine(folder / "uevent", "DEVTYPE=wwan"))
        return true;
    // A missing or non-numeric type file makes std::stoul throw; the empty handler then leaves the
    // decision to the driver test.
    try {
        if (std::stoul(firstLine(folder / "type")) == kRawIpLink)
            return true;
    } catch (const std::exception&) {
    }
    // The link's last path component is the driver name. With the error code, an interface without
    // a driver link gives an empty name instead of an exception.
    std::error_code ec;
    const std::string driver =
        fs::read_symlink(folder / "device" / "driver", ec).filename().string();
    return driver == "cdc_mbim" || driver == "qmi_wwan" || driver == "cdc_ncm";
}

std::uint32_t mobileBearerClass(const ModemTechnology& modem) {
    // ModemManager: GSM 1<<1, GSM compact 1<<2, GPRS 1<<3, EDGE 1<<4, UMTS 1<<5, HSDPA 1<<6,
    // HSUPA 1<<7, HSPA 1<<8, HSPA+ 1<<9, 1xRTT 1<<10, EV-DO 1<<11..1<<13, LTE 1<<14, 5G 1<<15;
    // the fastest technology in use decides.
    const std::uint32_t t = modem.accessTechnologies;
    // The masks run from fastest to slowest: LTE with GSM is 0x4002, which hits this one and gives
    // 8. Together the four cover bits 1 to 31, so a value of 0 or bit 0 alone falls through to the
    // capabilities.
    if (t & 0xFFFFC3C0u)  // HSDPA, HSUPA, HSPA, HSPA+, LTE, 5G and later
        return 8;
    if (t & 0x3820u)  // UMTS, EV-DO
        return 4;
    if (t & 0x10u)  // EDGE
        return 2;
    if (t & 0x40Eu)  // GSM, GPRS, 1xRTT
        return 1;
    // NetworkManager: POTS 1, CDMA/EV-DO 2, GSM/UMTS 4, LTE 8, 5G 0x40.
    const std::uint32_t c = modem.capabilities;
    if (c & 0x48u)
        return 8;
    if (c & 0x6u)
        return 4;
    return 1;
}

MobileBroadbandStatus readMobileBroadbandStatus(const std::string& sysClassNet,
                                                const ModemQuery& query) {
    MobileBroadbandStatus status;
    if (takeInjectedFault("readMobileBroadbandStatus"))
        return status;
    std::error_code ec;
    // A folder that cannot be opened sets the error code and yields an empty range, so the status
    // stays not live.
    for (const auto& entry : fs::directory_iterator(sysClassNet, ec)) {
        const std::string folder = entry.path().string();
        if (!isMobileBroadbandInterface(folder) || !linkIsUp(entry.path()))
            continue;
        const std::string name = entry.path().filename().string();
        const ModemTechnology modem = query ? query(name) : askModemManagers(name);
        status.live = true;
        status.bearer = mobileBearerClass(modem);
        status.carrier = modem.registration == kRoaming ? 2 : 1;
        // Directory order is unspecified, so with two live modems either one may be reported.
        break;
    }
    return status;
}

}  // namespace platform
