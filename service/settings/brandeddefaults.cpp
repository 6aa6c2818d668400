/*
 * Copies the branded defaults out of the loaded branding bundle into one process-wide object and
 * renders the product version as text. The initialiser stores what it read as a whole, then hands
 * the code name to the platform layer. Getters and the version formatter read the stored object
 * without a lock, so writing must be over before other threads start.
 */
#include "service/settings/brandeddefaults.h"

#include <wx/log.h>

#include <atomic>
#include <stdexcept>

#include "platform/locations.h"
#include "service/branding/branding.h"

namespace {

std::atomic<bool> initialised{false};

// Built on first use; a later assignment shows through references handed out earlier.
BrandedSettingsDefaults& defaults() {
    static BrandedSettingsDefaults instance;
    return instance;
}

}  // namespace

const BrandedSettingsDefaults& GetBrandedSettingsDefaults() {
    return defaults();
}

void SetBrandedSettingsDefaults(const BrandedSettingsDefaults& value) {
    defaults() = value;
}

BrandedSettingsDefaults ReadBrandedSettingsDefaults() {
    BrandedSettingsDefaults read;
    read.oauthHost = Branding::GetText(1017);
    read.authHost = Branding::GetText(21305);
    read.subdomain = Branding::GetText(21304);
    read.bodHost = Branding::GetText(21074);
    read.bodService = Branding::GetText(21075);
    read.solvaneAppName = Branding::GetText(21309);
    read.bannerUrl = Branding::GetText(20585);
    read.halvexUseOauth1 = Branding::GetFlag(5114);
    read.drpEnabled = Branding::GetFlag(5115);
    read.drpThreshold = Branding::GetDword(6012);
    read.partnerId = Branding::GetDword(6000);
    // A missing or wrongly sized entry reads as -1: every part 65535.
    read.version = static_cast<std::uint64_t>(Branding::GetInt64(7002));
    return read;
}

void InitBrandedSettingsDefaults() {
    // The exchange marks the run as begun and tells whether one came before. Untouched defaults
    // carry the all-ones version, which is not 0, so only a bundle that gave version 0 lets a
    // repeat call through.
    if (initialised.exchange(true) && defaults().version != 0)
        return;
    // Stored before the code name is tried, so a refused name does not cost the other defaults.
    SetBrandedSettingsDefaults(ReadBrandedSettingsDefaults());
    const wxString code = Branding::GetText(1004);
    if (code.empty())
        return;
    try {
        platform::setProductCodeName(code.utf8_string());
    } catch (const std::invalid_argument&) {
        wxLogError("Branded product code name \"%s\" cannot name folders; keeping \"%s\"", code,
                   wxString::FromUTF8(platform::productCodeName()));
    }
}

wxString FormatVersionParts(std::uint64_t version, const wxString& separator) {
    wxString text;
    // Shifts 48, 32, 16 and 0 take 0x0001000200030004 apart as 1, 2, 3, 4.
    for (int shift = 48; shift >= 0; shift -= 16) {
        if (shift != 48)
            text += separator;
        text << static_cast<unsigned>((version >> shift) & 0xFFFF);
    }
    return text;
}

wxString FormatVersionNumber(const wxString& separator, bool dotIfEmpty) {
    return FormatVersionParts(defaults().version,
                              separator.empty() && dotIfEmpty ? wxString(".") : separator);
}

void ResetBrandedSettingsDefaultsForTesting() {
    initialised = false;
    SetBrandedSettingsDefaults(BrandedSettingsDefaults());
}
