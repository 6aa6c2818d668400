/*
 * Decides from the last jobs, a settings snapshot and the time which notices are due, and words
 * their titles and texts. NoticeInputs::Read takes the snapshot, Check turns it into alerts and
 * the attention flag, and the caller answers an alert with Closed once its dialog is gone. Two
 * flags per slot carry the state between calls: one holds a notice back until a backup finishes or
 * ends, the other while its dialog is open. Both must be clear before a notice can come again, so
 * a missing Closed call silences that notice.
 */
#include "stat/panel/one_time_notices.h"

#include <cinttypes>
#include <cstdio>

#include "service/settings/cachesettings.h"
#include "service/settings/optionssettings.h"
#include "service/settings/settingsaccess.h"
#include "service/settings/settingssection.h"
#include "service/settings/statesettings.h"
#include "stat/settings/stat_settings.h"

namespace brelloc::stat {

namespace {

constexpr std::int32_t kResultQuotaExceeded = 10;
constexpr std::int32_t kResultAccountExpired = 20;
// The check at start-up shows nothing; the no-backup notice waits five more.
constexpr int kFirstNoticeCheck = 2;
constexpr int kFirstOverdueCheck = 6;

// Whole days from `then` to `now`: whole minutes as a 32-bit count, then whole days.
std::int64_t AgeInDays(const wxDateTime& then, const wxDateTime& now) {
    const std::int64_t ms = (now - then).GetMilliseconds().GetValue();
    // Both divisions drop the remainder: 7 days and 23 hours are 11460 minutes, and 11460 / 1440
    // gives 7, so a part day does not count.
    return static_cast<std::int32_t>(ms / 60000) / 1440;
}

// A stored code: a whole decimal number, else none.
std::optional<std::int64_t> ReadCode(const wxString& text) {
    long long value = 0;
    int used = 0;
    const std::string utf8 = text.utf8_string();
    if (std::sscanf(utf8.c_str(), "%lld%n", &value, &used) != 1) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

}  // namespace

NoticeInputs NoticeInputs::Read(bool jobRunning) {
    NoticeInputs inputs;
    inputs.jobRunning = jobRunning;
    inputs.quotaWarn = SettingsAccess::GetBool(OptionsSettings::Section(), "quotawarn", true, true);
    inputs.warningDays = OptionsSettings::GetWarningDays();
    inputs.accountExpiration = SettingsAccess::GetTime(
        CacheSettings::Section(), "accountexpiration", SettingsAccess::TimeFallback::Invalid, true);
    inputs.shipSeedAlert =
        SettingsAccess::GetBool(StateSettings::Section(), "shipseedalert", false);
    if (SettingsSection* state = StateSettings::Section()) {
        inputs.seedErrorAlert = state->GetString("seederroralert", wxString());
    }
    return inputs;
}

// kAlertSeedingError falls to the default and gets an empty title, as it gets an empty message
// below. Its Alert carries the code, from which the caller has to word it.
wxString AlertTitle(int kind) {
    switch (kind) {
        case kAlertQuota:
            return "Backup space used up";
        case kAlertOverdue:
            return "No recent backup";
        case kAlertSeedShipped:
            return "Seed received";
        case kAlertExpired:
        case kAlertExpiryDate:
            return "Account expired";
        default:
            return {};
    }
}

wxString AlertMessage(int kind) {
    const wxString product = BrandText(1002, "Brelloc Backup");
    switch (kind) {
        case kAlertQuota:
            return FillText(
                "Your account's backup space is used up: %1 could not back up all of your "
                "files. Remove files from the backup or add space to your account.",
                {product});
        case kAlertOverdue:
            return FillText(
                "%1 has not completed a backup for a long time. Check that this computer is "
                "connected and that backups are not suspended.",
                {product});
        case kAlertSeedShipped:
            return "The disk with your first backup arrived and its files are now stored in "
                   "your account. From now on only changes are sent over the network.";
        case kAlertExpired:
            return FillText(
                "Your account has expired, so %1 can no longer back up. Renew your account to "
                "go on backing up.",
                {product});
        case kAlertExpiryDate:
            return FillText(
                "Your account's expiry date has passed. Renew your account so that %1 can go "
                "on backing up.",
                {product});
        default:
            return {};
    }
}

NoticeCheck OneTimeNotices::Check(const LastJobs& jobs, const NoticeInputs& inputs,
                                  const wxDateTime& now) {
    // Counted before the test for a running job, so checks made during a backup or restore bring
    // the notices nearer too: after two of them, the third check can already show the quota
    // notice.
    ++m_checks;
    NoticeCheck check;
    if (inputs.jobRunning) {
        return check;
    }
    // The slot holds the flags and the kind picks the text. They differ for the two expiry kinds,
    // which share the slot kAlertExpired so that the user is not told twice about one expired
    // account.
    const auto offer = [&](int slot, int kind, int firstCheck) {
        if (m_checks >= firstCheck && !m_shown[slot] && !m_open[slot]) {
            m_shown[slot] = m_open[slot] = true;
            check.alerts.push_back({kind, 0});
        }
    };
    if (jobs.lastResult == kResultQuotaExceeded) {
        // Set outside the offer, so the tray asks for attention from the first check on, also
        // after the dialog was closed and with the quota warning switched off.
        check.attention = true;
        if (inputs.quotaWarn) {
            offer(kAlertQuota, kAlertQuota, kFirstNoticeCheck);
        }
    }
    const bool expiredResult = jobs.lastResult == kResultAccountExpired;
    // The validity test must come first, since wxDateTime can compare only valid dates. An account
    // without a date counts as expired by the job result alone.
    if (expiredResult || (inputs.accountExpiration.IsValid() && inputs.accountExpiration < now)) {
        check.attention = true;
        offer(kAlertExpired, expiredResult ? kAlertExpired : kAlertExpiryDate, kFirstNoticeCheck);
    }
    // With a warning of 7 days, a newest manifest version 8 days old raises this and one 6 days
    // old does not. A value of 0 means no version is known and is no reason to warn.
    if (!jobs.lastSuccessfulBackup && jobs.manifestLatestBackup > 0 &&
        AgeInDays(wxDateTime(static_cast<time_t>(jobs.manifestLatestBackup)), now) >=
            inputs.warningDays) {
        check.attention = true;
        offer(kAlertOverdue, kAlertOverdue, kFirstOverdueCheck);
    }
    if (inputs.shipSeedAlert) {
        offer(kAlertSeedShipped, kAlertSeedShipped, kFirstNoticeCheck);
    }
    // Does not go through offer, because here the slot is used up even when no alert comes of it.
    // The attention flag stays as the other notices left it.
    if (!m_open[kAlertSeedingError] && !m_shown[kAlertSeedingError] &&
        m_checks >= kFirstNoticeCheck) {
        // Checked once until the next finished backup, whether or not it shows anything.
        m_shown[kAlertSeedingError] = true;
        const auto code = ReadCode(inputs.seedErrorAlert);
        if (code && *code != 0) {
            m_open[kAlertSeedingError] = true;
            check.alerts.push_back({kAlertSeedingError, *code});
        }
    }
    return check;
}

void OneTimeNotices::Closed(int kind) {
    // Maps the date kind back to the slot that Check marked for it. Without this the expiry slot
    // would stay open and neither expiry notice could come again.
    const int slot = kind == kAlertExpiryDate ? kAlertExpired : kind;
    if (slot >= 0 && slot < kKinds) {
        m_open[slot] = false;
    }
}

void OneTimeNotices::BackupFinished() {
    // The open flags and the number of checks stay as they are, so a notice can return at the very
    // next check, unless its dialog is still on screen.
    for (bool& shown : m_shown) {
        shown = false;
    }
}

void OneTimeNotices::BackupEnded() {
    m_shown[kAlertQuota] = m_shown[kAlertOverdue] = m_shown[kAlertExpired] = false;
}

}  // namespace brelloc::stat
