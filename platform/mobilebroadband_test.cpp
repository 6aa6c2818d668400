/*
 * Checks modem detection and bearer classification against temporary folders laid out like
 * /sys/class/net. MakeInterface writes the files and driver link that the reader looks at, and a
 * lambda takes the place of the modem managers, so no system bus is needed. One test varies the
 * files to decide whether a link is live; the other keeps a live link and varies the modem's
 * answer.
 */
#include "platform/mobilebroadband.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/faults.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;

// One interface folder as the kernel shows it: file name -> first line.
using Interface = std::map<std::string, std::string>;

// Writes each file with a closing newline and, when a driver is named, a device/driver link whose
// target's last component is that name. The "drivers" folder lies in the same root, so the reader
// visits it as an interface too and skips it for want of modem marks.
void MakeInterface(const fs::path& root, const std::string& name, const Interface& files,
                   const std::string& driver = std::string()) {
    const fs::path folder = root / name;
    fs::create_directories(folder);
    for (const auto& [file, line] : files)
        std::ofstream(folder / file) << line << "\n";
    if (!driver.empty()) {
        fs::create_directories(root / "drivers" / driver);
        fs::create_directories(folder / "device");
        fs::create_symlink(root / "drivers" / driver, folder / "device" / "driver");
    }
}

const Interface kEthernetUp = {{"type", "1"}, {"operstate", "up"}, {"uevent", "INTERFACE=eth0"}};
// The type is the same as Ethernet's, so the uevent line alone marks this as a modem. The embedded
// newline makes it two lines in the file.
const Interface kWwanUp = {
    {"type", "1"}, {"operstate", "up"}, {"uevent", "DEVTYPE=wwan\nINTERFACE=wwan0"}};

TEST(MobileBroadband, OnlyAModemLinkThatIsUpIsLive) {
    struct Case {
        const char* name;
        Interface files;
        std::string driver;
        bool live;
    };
    const Case cases[] = {
        {"ethernet", kEthernetUp, "", false},
        {"wwan_up", kWwanUp, "", true},
        {"wwan_down",
         {{"type", "1"}, {"operstate", "down"}, {"uevent", "DEVTYPE=wwan"}},
         "",
         false},
        // Raw-IP links report no operational state: the up flag and the carrier decide.
        {"rawip_carrying",
         {{"type", "519"}, {"operstate", "unknown"}, {"flags", "0x1003"}, {"carrier", "1"}},
         "",
         true},
        {"rawip_no_carrier",
         {{"type", "519"}, {"operstate", "unknown"}, {"flags", "0x1003"}, {"carrier", "0"}},
         "",
         false},
        {"modem_driver", kEthernetUp, "qmi_wwan", true},
        {"other_driver", kEthernetUp, "e1000e", false},
    };
    for (const Case& c : cases) {
        testing_support::TempDir root;
        // A second interface that must be passed over: the lambda below fails the test if it is
        // asked about anything but if0.
        MakeInterface(root.path(), "lo", {{"type", "772"}, {"operstate", "unknown"}});
        MakeInterface(root.path(), "if0", c.files, c.driver);
        int asked = 0;
        const auto status =
            platform::readMobileBroadbandStatus(root.path().string(), [&](const std::string& name) {
                ++asked;
                EXPECT_EQ(name, "if0") << c.name;
                return platform::ModemTechnology{};
            });
        EXPECT_EQ(status.live, c.live) << c.name;
        // The modem managers are to be asked once for a live link and not at all otherwise.
        EXPECT_EQ(asked, c.live ? 1 : 0) << c.name;
        EXPECT_EQ(status.carrier, c.live ? 1u : 0u) << c.name;
    }
    // A missing folder must give a status that is not live rather than an exception.
    EXPECT_FALSE(platform::readMobileBroadbandStatus("/nonexistent").live);
}

TEST(MobileBroadband, TechnologyAndRoamingComeFromTheModemManagers) {
    struct Case {
        const char* name;
        platform::ModemTechnology modem;
        std::uint32_t bearer, carrier;
    };
    // Each modem lists access technologies, registration and capabilities. For
    // "lte_with_gsm_fallback" the bits 0x4002 give bearer 8 and registration 5 gives carrier 2; in
    // "modem_manager_wins" GPRS gives 1 although the capabilities say LTE.
    const Case cases[] = {
        {"nothing_known", {}, 1, 1},
        {"gprs", {1u << 3, 1, 0}, 1, 1},
        {"edge_roaming", {1u << 4, 5, 0}, 2, 2},
        {"umts", {1u << 5, 1, 0}, 4, 1},
        {"evdo", {1u << 12, 0, 0}, 4, 1},
        {"lte_with_gsm_fallback", {(1u << 14) | (1u << 1), 5, 0}, 8, 2},
        {"hspa_plus", {1u << 9, 1, 0}, 8, 1},
        {"nm_lte_only", {0, 0, 8}, 8, 1},
        {"nm_gsm_umts_only", {0, 0, 4}, 4, 1},
        {"modem_manager_wins", {1u << 3, 0, 8}, 1, 1},
    };
    testing_support::TempDir root;
    MakeInterface(root.path(), "wwan0", kWwanUp);
    for (const Case& c : cases) {
        const auto status = platform::readMobileBroadbandStatus(
            root.path().string(), [&](const std::string&) { return c.modem; });
        EXPECT_TRUE(status.live) << c.name;
        EXPECT_EQ(status.bearer, c.bearer) << c.name;
        EXPECT_EQ(status.carrier, c.carrier) << c.name;
    }
    // The same folder was live in the loop above, so a status that is not live can come just from
    // the injected fault.
    platform::injectFault("readMobileBroadbandStatus", 5);
    EXPECT_FALSE(platform::readMobileBroadbandStatus(root.path().string(), [](const std::string&) {
                     return platform::ModemTechnology{};
                 }).live);
    // Removes the fault so that it cannot reach tests that run later in this process.
    platform::clearInjectedFaults();
}

}  // namespace
