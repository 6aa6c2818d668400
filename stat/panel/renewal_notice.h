// The reminder to renew the account: shown as a notice on the days before the account expires,
// as the account service's renewal kind asks ("renewaltype": 0 never; 1 until the user followed
// it once; 2 and 3 every time, 3 as a warning).
//
// The program asks for it when the service's messages come (after a pause, so that a burst of
// messages gives one notice) and at once when the user opens the tray menu or the configuration
// program. Settings come in as a RenewalSettings snapshot and the day as an argument, so that
// tests script both.
//
// Threads: any; Read needs the settings sections. Nothing throws but bad_alloc.
#pragma once

#include <wx/datetime.h>

#include <cstdint>
#include <optional>

#include "stat/panel/status_model.h"

namespace brelloc::stat {

inline constexpr int kRenewalNoticeDelayMs = 5000;

struct RenewalSettings {
    int renewalType = 0;            // cache "renewaltype"; a value outside 0 to 3 reads as 0
    wxDateTime changeAccountAfter;  // cache "changeaccountafter", invalid when unreadable
    wxDateTime accountExpiration;   // cache "accountexpiration", invalid when unreadable
    std::int32_t changeWarningDays = 30;
    std::int32_t changeInfoDays = 30;
    bool migrationNotificationSeen = false;  // state, user first

    // The cache values of the machine layer only; the state value user first.
    static RenewalSettings Read();
};

// Whether the reminder is due on `today`: a kind that reminds, and the window of its days.
bool RenewalNoticeDue(const RenewalSettings& settings, const wxDateTime& today);
// The notice of renewal kind `renewalType` (kNoticeRenewal), none for a kind that never reminds.
std::optional<Notice> RenewalNotice(int renewalType, const wxString& productName);

}  // namespace brelloc::stat
