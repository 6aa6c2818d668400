// What identifies the machine and its operating system: the host name, the machine id of
// /etc/machine-id, the hardware addresses of physical network devices, the kernel's version
// and the distribution's os-release fields.
//
// Thread safety: any thread. Nothing throws except std::bad_alloc; a source that cannot be read
// gives an empty result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The node name (gethostname); empty on failure.
std::string computerName();

// The 16 bytes of the machine id (32 hexadecimal digits on the file's first line); empty when
// the file is absent or holds anything else.
std::string readMachineId(const std::string& path = "/etc/machine-id");

// The hardware addresses (raw bytes) of the physical network devices under `sysfsNetRoot`,
// sorted bytewise. A device counts when it has a "device" link (bridges, veth pairs, tunnels
// and other virtual links have none), its address was assigned permanently ("addr_assign_type"
// 0 or absent) and is not all zeros. Containers and VPN links therefore leave the list alone.
std::vector<std::string> physicalNetworkAddresses(
    const std::string& sysfsNetRoot = "/sys/class/net");

struct KernelVersion {
    std::string release;  // uname's release text ("6.1.0-18-amd64")
    std::string machine;  // uname's machine ("x86_64", "aarch64")
    std::uint32_t major = 0, minor = 0, patch = 0;
};
KernelVersion kernelVersion();
// Reads "6.1.0-18-amd64" as 6, 1, 0: leading digits of the dot-separated fields; missing or
// non-numeric fields are 0.
void parseKernelRelease(const std::string& release, KernelVersion& version);

// The os-release fields the client reports; empty when absent.
struct OsRelease {
    std::string id, name, versionId, prettyName;
};
// Reads `path`, else /usr/lib/os-release when `path` is the default and absent. Lines are
// KEY=value with the value unquoted (single or double quotes; backslash escapes in double
// quotes); malformed lines are skipped; at most 64 KiB are read.
OsRelease readOsRelease(const std::string& path = "/etc/os-release");
OsRelease parseOsRelease(const std::string& text);

// The system's default locale name ("de_DE.UTF-8"): LANG of /etc/default/locale, else of
// /etc/locale.conf; empty when neither sets it.
std::string systemLocaleName(const std::string& path = "/etc/default/locale");

}  // namespace platform
