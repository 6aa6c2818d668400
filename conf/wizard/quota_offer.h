// How full the account's storage is, and which way to more storage the user has: the same
// levels and links wherever the programs warn about the quota (the wizard's sets page, the
// alert box, the main window).
//
// The pure forms take their inputs; the others read the cache settings, the options and the
// branding bundle, so they belong off the GUI thread (the wizard's worker).
#pragma once

#include <cstdint>

#include <wx/string.h>

namespace brelloc::conf {

// The branded percentages from which the levels 2, 3 and 4 start; -1 when the bundle has none
// (a threshold that is always reached).
struct QuotaThresholds {
    std::int32_t level2 = -1;
    std::int32_t level3 = -1;
    std::int32_t level4 = -1;
};
QuotaThresholds BrandedQuotaThresholds();

// A quota of all bits set is unlimited.
inline constexpr std::int64_t kUnlimitedQuota = -1;

// 0 (room enough) to 4 (full) for `used` bytes plus `extra` about to be added: 4 with no
// storage at all, 0 when unlimited, else the level whose percentage the use reaches, else 1
// with less than 3 GiB left (or less than nothing).
int QuotaLevel(std::int64_t quota, std::int64_t used, std::int64_t extra, const QuotaThresholds& t);
// From the cache settings and the bundle.
int CurrentQuotaLevel(std::int64_t extra);

enum class QuotaUpgrade { Buy = 1, Request = 0, None = -1 };

// Buying on the web wins (the bundle names an address); else asking the administrator, when the
// options allow such requests and an administrator's address is known.
QuotaUpgrade QuotaUpgradeMode(const wxString& buyAddress, bool allowRequests,
                              const wxString& adminEmail);
// The link's text for `mode`, in a dialog (the wizard, the alert box) or in the main window;
// empty for no offer.
wxString QuotaUpgradeLinkText(QuotaUpgrade mode, bool inDialog);

// What the upgrade link opens: the branded address (only an https:// one), or a mail to the
// administrator. Empty when there is nothing that may be opened.
wxString QuotaUpgradeAddress(QuotaUpgrade mode, const wxString& buyAddress,
                             const wxString& adminEmail);

// The way to more storage as the bundle, the options and the state settings have it.
struct QuotaOffer {
    QuotaUpgrade mode = QuotaUpgrade::None;
    wxString address;  // what the link opens; empty: nothing may be opened
};
QuotaOffer CurrentQuotaOffer();

}  // namespace brelloc::conf
