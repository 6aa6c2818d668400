// The seeding disks as the service lists them to the programs (QM_GET_SEED_DEVICES) and the
// disks a program chooses (QM_SELECT_SEED_DEVICES), as the messages' text carries them.
//
// A listed disk is one line "<mount path>\t<label>\t<total bytes>\t<free bytes>"; the chosen
// disks are one mount path a line. A mount path that holds a tab or a line break cannot be
// carried and is left out when written. Pure functions; any thread.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <vector>

namespace brelloc::pipe {

// Result codes of QM_SELECT_SEED_DEVICES beside 0 and kRequestRefused (not an administrator).
inline constexpr std::uint32_t kNotASeedingDisk = 87;         // ERROR_INVALID_PARAMETER
inline constexpr std::uint32_t kSeedIdNotWritten = 29;        // ERROR_WRITE_FAULT
inline constexpr std::uint32_t kSeedTargetsNotStored = 1013;  // ERROR_CANTWRITE

struct SeedDeviceRow {
    wxString drive;  // mount path, ending in "/"
    wxString label;
    std::uint64_t totalBytes = 0;
    std::uint64_t freeBytes = 0;
    bool operator==(const SeedDeviceRow&) const = default;
};

wxString FormatSeedDeviceRows(const std::vector<SeedDeviceRow>& rows);
// Lines that do not hold four fields with two numbers are skipped.
std::vector<SeedDeviceRow> ParseSeedDeviceRows(const wxString& text);

wxString FormatSeedDrives(const std::vector<wxString>& drives);
// Empty lines are skipped.
std::vector<wxString> ParseSeedDrives(const wxString& text);

}  // namespace brelloc::pipe
