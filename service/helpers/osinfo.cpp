/*
 * Fills the eight-number system descriptor, turns its entries into field names and texts, and
 * composes a readable system name. GetOsInfo writes raw numbers; OsInfoFieldName and
 * OsInfoFieldValue then work on one entry at a time and must agree with its index layout. The only
 * shared state is the atomic override behind IsNotNtWorkstation.
 */
#include "service/helpers/osinfo.h"

#include <atomic>

#include "platform/sysinfo.h"
#include "veltan/entrypoints.h"

namespace {

constexpr std::uint32_t kProductEnterpriseServer = 10;
constexpr std::uint32_t kProductEnterpriseServerIa64 = 15;

// Without product information the word is that of a workstation without suites: single-user
// terminal services, workstation, neither server nor personal edition.
constexpr std::uint32_t kWorkstationEdition = 0x10 | 0x40000000 | 0x40000;

// Used by both the descriptor and the display name, so the two cannot disagree about the machine.
platform::WORD machineArchitecture() {
    platform::SYSTEM_INFO info{};
    Veltan::GetNativeSystemInfo(&info);
    return info.wProcessorArchitecture;
}

// Product 15 is reported as 10, so both enterprise server kinds look alike; other products pass
// unchanged. When the query fails, the result is 0x40040010.
std::uint32_t editionWord(const platform::KernelVersion& kernel) {
    platform::DWORD product = 0;
    if (Veltan::GetProductInfo(kernel.major, kernel.minor, 0, 0, &product))
        return product == kProductEnterpriseServerIa64 ? kProductEnterpriseServer : product;
    return kWorkstationEdition;
}

}  // namespace

// A caller can pass a count of 0 first to learn the size, then call again with room for the
// values. A larger count is accepted, but entries past the eighth stay untouched.
bool GetOsInfo(std::uint32_t* values, std::uint32_t* count) {
    if (count == nullptr)
        return false;
    if (*count < kOsInfoCount || values == nullptr) {
        *count = kOsInfoCount;
        return false;
    }
    *count = kOsInfoCount;
    const platform::KernelVersion kernel = platform::kernelVersion();
    const platform::WORD architecture = machineArchitecture();
    values[0] = 0;
    values[1] = architecture == platform::PROCESSOR_ARCHITECTURE_AMD64  ? 1
                : architecture == platform::PROCESSOR_ARCHITECTURE_IA64 ? 2
                                                                        : 0;
    values[2] = kernel.major;
    values[3] = kernel.minor;
    values[4] = kernel.patch;
    values[5] = 0;
    values[6] = 0;
    values[7] = editionWord(kernel);
    return true;
}

// Index 2 gives "os1" and index 7 gives "os6". There is no upper bound, so 9 gives "os8".
std::string OsInfoFieldName(std::uint32_t index) {
    if (index == 0)
        return "platform";
    if (index == 1)
        return "arch";
    return "os" + std::to_string(index - 1);
}

std::string OsInfoFieldValue(std::uint32_t value, std::uint32_t index) {
    static const char* const kPlatforms[] = {"win", "mac", "linux"};
    static const char* const kArchitectures[] = {"x86", "x64", "IA64", "PowerPC"};
    // The bounds here and below are the table sizes and must change with them. A value past the
    // end is written as a number, so platform 3 becomes "3".
    if (index == 0 && value < 3)
        return kPlatforms[value];
    if (index == 1 && value < 4)
        return kArchitectures[value];
    return std::to_string(value);
}

// Takes all its input as arguments, so it can be tested without the real machine.
std::string OsDisplayName(const platform::OsRelease& release, const platform::KernelVersion& kernel,
                          platform::WORD architecture) {
    std::string name = release.prettyName;
    if (name.empty() && !release.name.empty())
        name = release.versionId.empty() ? release.name : release.name + " " + release.versionId;
    if (name.empty())
        name = "Linux";
    // Other architectures, such as ARM64, get no bitness in the name.
    if (architecture == platform::PROCESSOR_ARCHITECTURE_AMD64)
        name += ", 64-bit";
    else if (architecture == platform::PROCESSOR_ARCHITECTURE_INTEL)
        name += ", 32-bit";
    if (!kernel.release.empty())
        name += " (kernel " + kernel.release + ")";
    return name;
}

std::string GetOsDisplayName() {
    return OsDisplayName(platform::readOsRelease(), platform::kernelVersion(),
                         machineArchitecture());
}

bool IsVistaOrLater() {
    return true;
}

bool IsWindows2000() {
    return false;
}

namespace {
// -1 means that no test has set an answer.
std::atomic<int> g_serverEditionForTesting{-1};
}  // namespace

bool IsNotNtWorkstation() {
    const int forced = g_serverEditionForTesting.load();
    return forced != -1 && forced != 0;
}

void SetServerEditionForTesting(int serverEdition) {
    g_serverEditionForTesting = serverEdition;
}

// Only converts the result to bool; the reason for a failure stays in the thread's last error.
bool GetFileAttributesExCompat(const wchar_t* path, platform::WIN32_FILE_ATTRIBUTE_DATA* data) {
    // Not platform::FALSE: where the toolkit's headers come first, FALSE is their macro.
    return platform::GetFileAttributesExW(path, platform::GetFileExInfoStandard, data) != 0;
}
