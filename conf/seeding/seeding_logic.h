// The decisions of seeding by shipped disk, apart from the windows: which disks the list shows
// checked after a refresh, when the wizard offers seeding, what a refused choice tells the
// user, and when the first upload is slow enough to suggest seeding.
//
// Pure functions, except ReadSeedSuggestionInput, which reads the stores (any thread but the
// GUI thread: the history is a database).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <wx/string.h>

#include "conf/controls/seed_device_list.h"
#include "service/pipe/seed_devices.h"

namespace brelloc::conf {

// The list's rows for the disks the service found. The first filling checks every disk; a
// refresh (`keepChecks`) keeps the disks that were checked checked and brings new ones in
// unchecked.
std::vector<SeedDevice> SeedListRows(const std::vector<pipe::SeedDeviceRow>& disks,
                                     const std::vector<wxString>& checkedBefore, bool keepChecks);

// The sign-in switched seeding on and at least one seeding disk is attached.
bool SeedingOffered(std::uint8_t seedingMode, std::size_t attachedDisks);

// The choice did not reach the service, or its connection ended before the answer.
inline constexpr std::uint32_t kSeedServiceUnreachable = 0xFF000003;

// What the user reads when the service did not take the chosen disks (the answer's code).
wxString SeedChoiceErrorText(std::uint32_t code);

// What the suggestion to seed weighs.
struct SeedSuggestionInput {
    std::int32_t thresholdGiB = -1;  // the brand's threshold (-1: none)
    std::int32_t days = -1;          // the brand's upload time, in days, worth a disk
    std::uint64_t selectedBytes = 0;
    std::int32_t seedMode = 0;   // the state's seeding mode (0: not seeding)
    std::int64_t sentBytes = 0;  // what the last backup already sent
    std::int64_t bandwidth = 0;  // measured, bits per second
    std::int64_t speedCap = -1;  // the user's cap, bits per second (-1: none)
};

// The upload time (seconds) of what is left to send when it is worth suggesting a disk;
// nothing otherwise.
std::optional<std::uint64_t> SeedSuggestionSeconds(const SeedSuggestionInput& input);

// The brand's figures, the seeding mode, the measured bandwidth, the speed cap and the last
// backup's sent bytes (0 when the history cannot be read), for `selectedBytes`.
SeedSuggestionInput ReadSeedSuggestionInput(std::uint64_t selectedBytes);

}  // namespace brelloc::conf
