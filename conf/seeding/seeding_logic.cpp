/*
 * Works out the answers behind seeding a backup by disk: the rows of the device list, the wording
 * of a refused choice, and the upload time that makes a disk worth suggesting. The suggestion
 * takes two steps. ReadSeedSuggestionInput gathers figures from the branding, the settings and the
 * history into one struct, and SeedSuggestionSeconds judges that struct without touching a store.
 * A brand figure that is not loaded keeps the struct's default of -1, which ends in no suggestion.
 */
#include "conf/seeding/seeding_logic.h"

#include <wx/log.h>

#include <algorithm>

#include "gui/format/display_format.h"
#include "service/branding/branding.h"
#include "service/db/history_store.h"
#include "service/pipe/pipe_server.h"
#include "service/settings/cachesettings.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"

namespace brelloc::conf {

namespace {

constexpr std::uint32_t kBrandThresholdGiB = 6023;
constexpr std::uint32_t kBrandDays = 6024;
// A usable rate of nothing is taken as this many bits per second.
constexpr std::uint64_t kFallbackRate = 256000;

}  // namespace

std::vector<SeedDevice> SeedListRows(const std::vector<pipe::SeedDeviceRow>& disks,
                                     const std::vector<wxString>& checkedBefore, bool keepChecks) {
    std::vector<SeedDevice> rows;
    for (const pipe::SeedDeviceRow& disk : disks) {
        SeedDevice row;
        row.path = disk.drive;
        row.label = disk.label;
        row.freeSpace = wxString::Format(
            "%s of %s", gui::FormatByteSize(static_cast<std::int64_t>(disk.freeBytes)),
            gui::FormatByteSize(static_cast<std::int64_t>(disk.totalBytes)));
        // Disks are matched by their exact path, so a disk that comes back under another path
        // counts as new. Without `keepChecks` the earlier checks are not even looked at.
        row.chosen = !keepChecks || std::find(checkedBefore.begin(), checkedBefore.end(),
                                              disk.drive) != checkedBefore.end();
        rows.push_back(row);
    }
    return rows;
}

bool SeedingOffered(std::uint8_t seedingMode, std::size_t attachedDisks) {
    return seedingMode != 0 && attachedDisks > 0;
}

wxString SeedChoiceErrorText(std::uint32_t code) {
    switch (code) {
        case pipe::kRequestRefused:
            return "Only an administrator of this computer can choose the seeding disks.";
        case pipe::kNotASeedingDisk:
            return "A chosen disk is no longer attached. Check the list and try again.";
        case pipe::kSeedIdNotWritten:
            return "A chosen disk could not be marked for this computer. Check that it is not "
                   "full or read-only, then try again.";
        case pipe::kSeedTargetsNotStored:
            return "The backup service could not record the chosen disks. Try again.";
        case kSeedServiceUnreachable:
            return "The backup service cannot be reached, so the disks were not chosen. Make "
                   "sure the service runs, then try again.";
        default:
            return wxString::Format("The seeding disks could not be chosen (error %u).", code);
    }
}

std::optional<std::uint64_t> SeedSuggestionSeconds(const SeedSuggestionInput& in) {
    if (in.thresholdGiB <= 9 || in.seedMode != 0) {
        return std::nullopt;
    }
    const auto threshold = static_cast<std::uint64_t>(in.thresholdGiB);
    // The shift rounds down to whole GiB: with a threshold of 10, a selection one byte short of 10
    // GiB gives 9 and is turned away.
    if ((in.selectedBytes >> 30) < threshold) {
        return std::nullopt;
    }
    // What the last backup sent need not be sent again; more than the selection leaves nothing.
    const std::uint64_t sent = in.sentBytes > 0 ? static_cast<std::uint64_t>(in.sentBytes) : 0;
    const std::uint64_t left = sent < in.selectedBytes ? in.selectedBytes - sent : 0;
    if ((left >> 30) < threshold) {
        return std::nullopt;
    }
    std::int64_t rate = in.bandwidth;
    // -1 has to be ruled out first, since it is lower than a real rate and would otherwise win as
    // the cap. Other negative caps do win, and end at the fallback rate below.
    if (in.speedCap != -1 && in.speedCap < rate) {
        rate = in.speedCap;
    }
    // Three quarters of the rate, rounded down. Quotient and remainder are scaled apart so that
    // multiplying by 75 cannot overflow: 150 gives 75 + 37 = 112. A rate of 1 gives 0.
    std::uint64_t usable = rate > 0 ? static_cast<std::uint64_t>(rate) / 100 * 75 +
                                          static_cast<std::uint64_t>(rate) % 100 * 75 / 100
                                    : 0;
    if (usable == 0) {
        usable = kFallbackRate;
    }
    // Bytes times 8 can pass 64 bits, hence the wide type; `usable` is above zero here, so the
    // division is defined. 100 GiB at 7,500,000 bits per second gives 114,532 seconds.
    const auto wide = static_cast<unsigned __int128>(left) * 8 / usable;
    const std::uint64_t seconds = wide > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(wide);
    // Zero or negative days set no minimum. With one day the limit is 86,400, so 114,532 seconds
    // is returned; with two days it is 172,800 and nothing is. A time equal to the limit still
    // counts as slow enough.
    const std::int64_t limit = static_cast<std::int64_t>(in.days) * 86400;
    if (limit > 0 && seconds < static_cast<std::uint64_t>(limit)) {
        return std::nullopt;
    }
    return seconds;
}

SeedSuggestionInput ReadSeedSuggestionInput(std::uint64_t selectedBytes) {
    SeedSuggestionInput in;
    in.selectedBytes = selectedBytes;
    if (Branding::IsLoaded()) {
        in.thresholdGiB = Branding::GetDword(kBrandThresholdGiB);
        in.days = Branding::GetDword(kBrandDays);
    }
    in.seedMode = StateSettings::GetDataSeedMode();
    in.bandwidth = CacheSettings::GetBandwidth();
    in.speedCap = OptionsSettings::GetSpeedCap();
    try {
        HistoryStore history;
        history.Open();
        // A history without a backup gives a null entry, and `sentBytes` stays 0.
        if (const std::shared_ptr<HistoryEntry> last = history.GetLastBackup()) {
            in.sentBytes = last->sizeTransferred;
        }
    } catch (...) {
        // Without the history (a user outside the admin group) nothing counts as sent.
        wxLogDebug("The backup history could not be read for the seeding suggestion");
    }
    return in;
}

}  // namespace brelloc::conf
