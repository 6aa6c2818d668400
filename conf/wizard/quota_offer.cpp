/*
 * Rates how full the storage is and works out which offer of more storage goes with it. The pure
 * functions decide from their arguments alone, while the Current and Branded ones gather stored
 * values and pass them on. For an offer, the mode is chosen first, and the link's text and address
 * then follow from it.
 */
#include "conf/wizard/quota_offer.h"

#include "gui/address/address.h"
#include "service/branding/branding.h"
#include "service/settings/cachesettings.h"
#include "service/settings/optionssettings.h"
#include "service/settings/settingssection.h"
#include "service/settings/statesettings.h"

namespace brelloc::conf {

namespace {

constexpr std::int64_t kLowRemaining = 0xC0000000;  // 3 GiB

wxString BrandText(std::uint32_t id, const wxString& fallback) {
    const wxString text = Branding::GetText(id);
    return text.empty() ? fallback : text;
}

}  // namespace

QuotaThresholds BrandedQuotaThresholds() {
    return {Branding::GetDword(6020), Branding::GetDword(6021), Branding::GetDword(6022)};
}

// Thresholds are tested from the highest down, so the first one reached wins. With thresholds 80,
// 90 and 95, a quota of 1000, 850 used and 60 extra make 91 percent, which is level 3.
int QuotaLevel(std::int64_t quota, std::int64_t used, std::int64_t extra,
               const QuotaThresholds& t) {
    // Must come before the division by the quota below.
    if (quota == 0) {
        return 4;
    }
    // The unlimited mark is -1, which would make the percentage negative if it got as far as the
    // division.
    if (quota == kUnlimitedQuota) {
        return 0;
    }
    // Wide arithmetic: byte counts near the top of the range must not overflow.
    const __int128 taken = static_cast<__int128>(used) + extra;
    const __int128 remaining = static_cast<__int128>(quota) - taken;
    // The division drops the fraction: 899 of 1000 bytes count as 89 percent, so a threshold of 90
    // is not yet reached.
    const auto percent = static_cast<std::int32_t>(static_cast<std::int64_t>(taken * 100 / quota));
    if (percent >= t.level4) {
        return 4;
    }
    if (percent >= t.level3) {
        return 3;
    }
    if (percent >= t.level2) {
        return 2;
    }
    // Exactly 3 GiB left is still level 0; one byte less gives 1. A small quota can thus be at
    // level 1 while nearly empty.
    return remaining < kLowRemaining ? 1 : 0;
}

int CurrentQuotaLevel(std::int64_t extra) {
    return QuotaLevel(CacheSettings::GetQuota(), CacheSettings::GetQuotaUsed(), extra,
                      BrandedQuotaThresholds());
}

QuotaUpgrade QuotaUpgradeMode(const wxString& buyAddress, bool allowRequests,
                              const wxString& adminEmail) {
    if (!buyAddress.empty()) {
        return QuotaUpgrade::Buy;
    }
    return allowRequests && !adminEmail.empty() ? QuotaUpgrade::Request : QuotaUpgrade::None;
}

wxString QuotaUpgradeLinkText(QuotaUpgrade mode, bool inDialog) {
    switch (mode) {
        case QuotaUpgrade::Buy:
            return inDialog ? BrandText(20562, "Buy more storage")
                            : BrandText(1618, "Buy more storage...");
        case QuotaUpgrade::Request:
            return inDialog ? BrandText(20563, "Ask your administrator for more storage")
                            : BrandText(20676, "Ask for more storage...");
        case QuotaUpgrade::None:
            break;
    }
    return {};
}

// For None the address stays empty. Both other kinds pass the same check, so a refused address
// also comes back empty.
wxString QuotaUpgradeAddress(QuotaUpgrade mode, const wxString& buyAddress,
                             const wxString& adminEmail) {
    wxString address;
    if (mode == QuotaUpgrade::Buy) {
        address = buyAddress;
    } else if (mode == QuotaUpgrade::Request) {
        address = "mailto:" + adminEmail;
    }
    return gui::IsOpenableAddress(address) ? address : wxString();
}

QuotaOffer CurrentQuotaOffer() {
    const wxString buy = Branding::GetText(1011);
    // Kept sealed, as the sign-in stored it.
    SettingsSection* state = StateSettings::Section();
    // Without a state section the administrator's address is empty, which rules out Request but
    // not Buy.
    const wxString admin =
        state != nullptr ? state->GetEncryptedString("adminemail", wxString()) : wxString();
    QuotaOffer offer;
    // The mode is settled before the address is checked, so it can be Buy with an empty address; a
    // caller must look at the address before opening it.
    offer.mode = QuotaUpgradeMode(
        buy, OptionsSettings::Section()->GetBool("allowlimitrequests", false), admin);
    offer.address = QuotaUpgradeAddress(offer.mode, buy, admin);
    return offer;
}

}  // namespace brelloc::conf
