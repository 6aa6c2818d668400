#include "conf/closing/after_save.h"

#include <algorithm>

#include <wx/datetime.h>
#include <wx/log.h>

#include "gui/format/display_format.h"
#include "service/branding/branding.h"
#include "service/db/history_store.h"
#include "service/settings/cachesettings.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"

namespace brelloc::conf {

namespace {

constexpr std::int32_t kLeastThresholdGiB = 9;
constexpr std::int64_t kFallbackRate = 256000;  // bits per second when nothing is known

SeedingSuggestion& InstalledSuggestion() {
    static SeedingSuggestion show;
    return show;
}

}  // namespace

bool RequestRescan(const wxDateTime& now) {
    bool stored = StateSettings::SetFsScan(true);
    stored &= StateSettings::SetSetScan(true);
    stored &= StateSettings::SetNeedScancache();
    stored &= StateSettings::SetConfigMTime(now);
    return stored;
}

std::optional<std::int64_t> SeedingSuggestionSeconds(std::int64_t selectedBytes,
                                                     const SeedingFigures& figures) {
    if (figures.thresholdGiB <= kLeastThresholdGiB || figures.seedMode != 0 ||
        (selectedBytes >> 30) < figures.thresholdGiB) {
        return std::nullopt;
    }
    const std::int64_t remaining = selectedBytes - std::max<std::int64_t>(figures.sentBytes, 0);
    if ((remaining >> 30) < figures.thresholdGiB) {
        return std::nullopt;
    }
    std::int64_t rate = figures.bandwidth;
    if (figures.speedCap != -1 && figures.speedCap < rate) {
        rate = figures.speedCap;
    }
    std::int64_t usable = rate * 75 / 100;
    if (usable <= 0) {
        usable = kFallbackRate;
    }
    // In 128 bits: petabytes times eight must not wrap.
    const std::int64_t seconds =
        static_cast<std::int64_t>(static_cast<__int128>(remaining) * 8 / usable);
    if (seconds < static_cast<std::int64_t>(figures.days) * 86400) {
        return std::nullopt;
    }
    return seconds;
}

SeedingFigures ReadSeedingFigures() {
    SeedingFigures figures;
    figures.thresholdGiB = Branding::GetDword(6023);
    figures.days = Branding::GetDword(6024);
    if (figures.thresholdGiB <= kLeastThresholdGiB) {
        return figures;  // nothing else matters
    }
    figures.seedMode = StateSettings::GetDataSeedMode();
    figures.bandwidth = CacheSettings::GetBandwidth();
    figures.speedCap = OptionsSettings::GetSpeedCap();
    HistoryStore history;
    if (const auto last = history.GetLastSuccessfulBackup(nullptr)) {
        figures.sentBytes = last->size;
    }
    return figures;
}

void SetSeedingSuggestion(SeedingSuggestion show) {
    InstalledSuggestion() = std::move(show);
}

void SuggestSeeding(wxWindow* parent, std::int64_t bytes, std::int64_t seconds) {
    if (InstalledSuggestion()) {
        InstalledSuggestion()(parent, bytes, seconds);
        return;
    }
    wxLogMessage(
        "The first upload of %s would take about %lld days: seeding by disk would be "
        "quicker",
        gui::FormatByteSize(bytes), static_cast<long long>(seconds / 86400));
}

}  // namespace brelloc::conf
