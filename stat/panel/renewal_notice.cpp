/*
 * Decides whether the reminder to renew is due on a day and builds its notice.
 * RenewalSettings::Read takes one snapshot of the cache and state values, RenewalNoticeDue tests
 * the kind and then the window of days, and RenewalNotice words the reminder for that kind. The
 * last two do not call each other, so the caller asks first whether it is due and then fetches the
 * notice.
 */
#include "stat/panel/renewal_notice.h"

#include "service/settings/cachesettings.h"
#include "service/settings/settingsaccess.h"
#include "stat/panel/version_check.h"
#include "stat/settings/stat_settings.h"

namespace brelloc::stat {

RenewalSettings RenewalSettings::Read() {
    SettingsSection* cache = CacheSettings::Section();
    RenewalSettings settings;
    const std::int32_t type = SettingsAccess::GetInt(cache, "renewaltype", 0);
    // A kind outside 0 to 3 becomes 0, which RenewalNoticeDue treats as no reminder, so an unknown
    // value shows nothing.
    settings.renewalType = type >= 0 && type <= 3 ? type : 0;
    settings.changeAccountAfter = SettingsAccess::GetTime(
        cache, "changeaccountafter", SettingsAccess::TimeFallback::Invalid, true);
    settings.accountExpiration = SettingsAccess::GetTime(
        cache, "accountexpiration", SettingsAccess::TimeFallback::Invalid, true);
    settings.changeWarningDays = SettingsAccess::GetInt(cache, "changewarningdays", 30);
    settings.changeInfoDays = SettingsAccess::GetInt(cache, "changeinfodays", 30);
    settings.migrationNotificationSeen = StatSettings::GetMigrationNotificationSeen();
    return settings;
}

bool RenewalNoticeDue(const RenewalSettings& settings, const wxDateTime& today) {
    const int type = settings.renewalType;
    // What the user has seen matters to kind 1 alone; kinds 2 and 3 go on reminding.
    const bool reminds =
        type == 2 || type == 3 || (type == 1 && !settings.migrationNotificationSeen);
    if (!reminds) {
        return false;
    }
    // Kind 1 has its own number of days. With 30 info days and 10 warning days, 20 days before the
    // expiry kind 1 is due while kinds 2 and 3 are not.
    const std::int32_t days = type == 1 ? settings.changeInfoDays : settings.changeWarningDays;
    return IsWithinRenewalWindow(settings.changeAccountAfter, settings.accountExpiration, days,
                                 today);
}

std::optional<Notice> RenewalNotice(int renewalType, const wxString& productName) {
    Notice notice;
    notice.kind = kNoticeRenewal;
    // The icon for kinds 1 and 2; kind 3 replaces it below.
    notice.icon = 1;
    switch (renewalType) {
        case 1:
            notice.title = FillText(BrandText(21062, "%1 is moving"), {productName});
            notice.message = BrandText(21063,
                                       "Your account moves to a new service. Click here to "
                                       "see what changes for you.");
            break;
        case 2:
            notice.title = FillText(BrandText(21072, "Renew your %1 account"), {productName});
            notice.message = BrandText(21073, "Your account expires soon. Click here to renew it.");
            break;
        case 3:
            notice.title =
                FillText(BrandText(21068, "Your %1 account is about to expire"), {productName});
            notice.message = BrandText(
                21069, "Your backups stop when the account expires. Click here to renew it now.");
            notice.icon = 2;  // a warning
            break;
        default:
            // Reached for kind 0 and for values that did not go through Read, so the caller must
            // test the result before using it.
            return std::nullopt;
    }
    return notice;
}

}  // namespace brelloc::stat
