// The operating system the client runs on, in two forms: the eight-value descriptor the account
// service receives as named fields ("platform", "arch", "os1" ... "os6") and a readable name for
// the log ("Client OS is %s").
//
// On Linux: "platform" stays 0, the value every client of the account service sends (the
// service knows no other); "arch" is 1 ("x64") on x86-64, 2 on IA64, else 0; os1-os3 are the
// kernel's major, minor and patch numbers; os4 and os5 are 0; os6 is the edition word built
// from a workstation without suites (0x40040010), there being no product information. The name
// is the distribution's PRETTY_NAME (else NAME and VERSION_ID, else "Linux"), the bitness and
// the kernel release.
//
// Any thread; nothing throws but bad_alloc.
#pragma once

#include <cstdint>
#include <string>

#include "platform/findfile.h"
#include "platform/machineinfo.h"
#include "platform/types.h"

inline constexpr std::uint32_t kOsInfoCount = 8;

// Without `count` false; with *count below 8 sets it to 8 and fails; else sets it to 8, fills
// values[0..7] and succeeds.
bool GetOsInfo(std::uint32_t* values, std::uint32_t* count);
std::string OsInfoFieldName(std::uint32_t index);
std::string OsInfoFieldValue(std::uint32_t value, std::uint32_t index);

std::string GetOsDisplayName();
std::string OsDisplayName(const platform::OsRelease& release, const platform::KernelVersion& kernel,
                          platform::WORD architecture);

// The version tests of other callers, answered for this system: there are no pre-Vista
// versions and no Windows 2000, and a Linux machine is treated as a workstation.
bool IsVistaOrLater();
bool IsWindows2000();
// GetFileAttributesExW with GetFileExInfoStandard: no system here needs another way.
bool GetFileAttributesExCompat(const wchar_t* path, platform::WIN32_FILE_ATTRIBUTE_DATA* data);
bool IsNotNtWorkstation();
// Tests: makes IsNotNtWorkstation answer `serverEdition`; -1 gives the machine's answer back.
void SetServerEditionForTesting(int serverEdition);
