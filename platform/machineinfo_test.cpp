/*
 * Feeds the machine information functions with files written to temporary folders and with literal
 * texts, so that most expectations do not depend on the host. A small fixture imitates the layout
 * of the kernel's network device tree. The exception is the running kernel's version, where the
 * test asks just for plausible values.
 */
#include "platform/machineinfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/support/testing.h"

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::writeWhole;

namespace {

// A stand-in for /sys/class/net: each device a folder, physical ones with a "device" link.
class NetFixture {
public:
    // An empty `assignType` writes no file, which is how a device without that attribute looks.
    // The link needs a real folder behind it, since the code under test follows it with stat and a
    // dangling link would count as no device.
    void add(const std::string& name, const std::string& address, bool physical,
             const std::string& assignType = "0") {
        fs::path device = dir.path() / name;
        fs::create_directories(device);
        writeWhole(device / "address", address + "\n");
        if (!assignType.empty())
            writeWhole(device / "addr_assign_type", assignType + "\n");
        if (physical) {
            fs::create_directories(dir.path() / "pci" / name);
            fs::create_directory_symlink(dir.path() / "pci" / name, device / "device");
        }
    }
    std::string root() const { return dir.path().string(); }

private:
    TempDir dir;
};

// Builds the text byte by byte, so zero bytes stay part of it instead of ending it as they would
// in a C string.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

}  // namespace

TEST(MachineInfo, OnlyPermanentAddressesOfPhysicalDevicesCountSorted) {
    NetFixture net;
    // Added in the reverse of the expected order: 0x00 sorts before 0xf4, so "eno1" has to come
    // out first.
    net.add("wlp2s0", "f4:8c:50:00:00:02", true);
    net.add("eno1", "00:1b:21:aa:bb:cc", true);
    const std::vector<std::string> physical = {bytes({0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc}),
                                               bytes({0xf4, 0x8c, 0x50, 0x00, 0x00, 0x02})};
    EXPECT_EQ(physical, platform::physicalNetworkAddresses(net.root()));

    // What containers, bridges, VPNs and MAC randomisation add leaves the list unchanged.
    net.add("lo", "00:00:00:00:00:00", false);
    net.add("docker0", "02:42:ac:11:00:01", false, "3");
    net.add("veth1a2b3c", "aa:00:00:00:00:01", false, "1");
    net.add("br-5f2e", "02:42:00:00:00:09", false);
    // Has neither an address nor an assignment type. Like the four devices before it, it is left
    // out for want of a "device" link.
    net.add("tun0", "", false, "");
    net.add("wlan1", "7a:11:22:33:44:55", true, "1");  // a randomised address on a real card
    // Passes the link and assignment checks, so the all-zero address alone keeps it out.
    net.add("usb0", "00:00:00:00:00:00", true);
    EXPECT_EQ(physical, platform::physicalNetworkAddresses(net.root()));

    EXPECT_TRUE(platform::physicalNetworkAddresses(net.root() + "/missing").empty());
}

TEST(MachineInfo, MalformedAddressesAreSkipped) {
    NetFixture net;
    int n = 0;
    // The first is well formed but short, and any number of groups is accepted. The second fails
    // on its separators, the third on its digits, and the last because index 2 holds "1" where a
    // colon belongs.
    for (const char* bad : {"00:1b:21:aa:bb", "00-1b-21-aa-bb-cc", "zz:1b:21:aa:bb:cc", "0:1b:2"})
        net.add("eth" + std::to_string(n++), bad, true);
    for (const auto& address : platform::physicalNetworkAddresses(net.root()))
        EXPECT_EQ(5u, address.size());  // only the five-byte one parses; none is garbage
}

TEST(MachineInfo, MachineIdIsSixteenBytesOrNothing) {
    TempDir dir;
    // The good value mixes lower and upper case digits. The bad ones fail in different ways: no
    // text, a wrong length, a "g" as the very last digit, and 34 digits, which must be refused and
    // not cut to 32.
    struct Case {
        std::string content;
        std::string expected;
    } cases[] = {
        {"0123456789abcdef0123456789ABCDEF\n",
         bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab,
                0xcd, 0xef})},
        {"", ""},
        {"uninitialized\n", ""},
        {"0123456789abcdef0123456789abcdeg\n", ""},
        {"0123456789abcdef0123456789abcdef00\n", ""},
    };
    for (const Case& c : cases) {
        // Each round replaces the file's content, so a case sees only its own text.
        writeWhole(dir / "machine-id", c.content);
        EXPECT_EQ(c.expected, platform::readMachineId((dir / "machine-id").string())) << c.content;
    }
    EXPECT_EQ("", platform::readMachineId((dir / "absent").string()));
}

TEST(MachineInfo, KernelReleaseFields) {
    // The four-part release shows that parsing stops after three fields, and "6.8" that a missing
    // one is 0. In the last case the first number does not fit 32 bits, which clears all three
    // fields, so the 1 and 2 behind it are not reported either.
    struct Case {
        const char* release;
        std::uint32_t major, minor, patch;
    } cases[] = {
        {"6.1.0-18-amd64", 6, 1, 0},
        {"5.15.153.1-microsoft-standard-WSL2", 5, 15, 153},
        {"6.8", 6, 8, 0},
        {"4.19.0+", 4, 19, 0},
        {"", 0, 0, 0},
        {"x.y", 0, 0, 0},
        {"99999999999.1.2", 0, 0, 0},
    };
    for (const Case& c : cases) {
        platform::KernelVersion v;
        platform::parseKernelRelease(c.release, v);
        EXPECT_EQ(c.major, v.major) << c.release;
        EXPECT_EQ(c.minor, v.minor) << c.release;
        EXPECT_EQ(c.patch, v.patch) << c.release;
    }
    platform::KernelVersion running = platform::kernelVersion();
    EXPECT_FALSE(running.release.empty());
    EXPECT_FALSE(running.machine.empty());
    // Holds for any kernel of series 3 or later, so the test is not tied to one machine.
    EXPECT_GT(running.major, 2u);
}

TEST(MachineInfo, OsReleaseFields) {
    // VERSION and HOME_URL are not among the stored keys. VERSION must not be taken for
    // VERSION_ID, which holds because keys are compared whole.
    platform::OsRelease debian = platform::parseOsRelease(
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
        "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\n"
        "HOME_URL=\"https://www.debian.org/\"\n");
    EXPECT_EQ("debian", debian.id);
    EXPECT_EQ("Debian GNU/Linux", debian.name);
    EXPECT_EQ("12", debian.versionId);
    EXPECT_EQ("Debian GNU/Linux 12 (bookworm)", debian.prettyName);

    // The first three lines are skipped: a comment, an empty key, and a line without "=". NAME
    // ends in "\r", which has to go before the quotes can be matched. The escaped quotes around hi
    // lose their backslashes, and "ID=" gives an empty value.
    platform::OsRelease odd = platform::parseOsRelease(
        "# comment\n=nothing\nbroken line\nNAME='Single Quoted'\r\n"
        "PRETTY_NAME=\"Say \\\"hi\\\"\"\nID=\n");
    EXPECT_EQ("Single Quoted", odd.name);
    EXPECT_EQ("Say \"hi\"", odd.prettyName);
    EXPECT_EQ("", odd.id);

    TempDir dir;
    writeWhole(dir / "os-release", "ID=fixture\n");
    EXPECT_EQ("fixture", platform::readOsRelease((dir / "os-release").string()).id);
    // A path other than the default has no fallback, so the host's own os-release cannot show up
    // here.
    EXPECT_EQ("", platform::readOsRelease((dir / "absent").string()).id);
}
