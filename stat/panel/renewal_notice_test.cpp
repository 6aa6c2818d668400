/*
 * Tests the reminder in two halves, as the code is split: first on which days each kind is due,
 * then what notice each kind gives. The dates are fixed in 2027, and the info days and warning
 * days differ, so that a mix-up of the two shows.
 */
#include "stat/panel/renewal_notice.h"

#include <gtest/gtest.h>

namespace brelloc::stat {
namespace {

TEST(RenewalNotice, DueByKindSeenAndWindow) {
    const wxDateTime expiration(20, wxDateTime::Mar, 2027, 12, 0, 0);
    const wxDateTime changeAfter(1, wxDateTime::Jan, 2027, 0, 0, 0);
    // This is 28 February: within the 30 info days but outside the 10 warning days, so kind 1 has
    // to remind here and kind 2 must not. Five days before the expiry, both windows are open.
    const wxDateTime inInfoWindowOnly = expiration - wxDateSpan::Days(20);  // info 30, warn 10
    const wxDateTime inBoth = expiration - wxDateSpan::Days(5);
    struct Case {
        int type;
        bool seen;
        wxDateTime today;
        bool due;
    } cases[] = {
        {0, false, inBoth, false},
        // Kind 1 reminds on its own days until the user followed it.
        {1, false, inInfoWindowOnly, true},
        {1, true, inBoth, false},
        // Kinds 2 and 3 remind whatever was seen, on the warning days only.
        {2, true, inBoth, true},
        {2, false, inInfoWindowOnly, false},
        {3, true, expiration, true},
        {3, false, expiration + wxDateSpan::Days(1), false},
    };
    for (const Case& c : cases) {
        RenewalSettings settings;
        // The fields are set by hand, without Read, so no settings sections are needed.
        settings.renewalType = c.type;
        settings.migrationNotificationSeen = c.seen;
        settings.changeAccountAfter = changeAfter;
        settings.accountExpiration = expiration;
        settings.changeInfoDays = 30;
        settings.changeWarningDays = 10;
        EXPECT_EQ(c.due, RenewalNoticeDue(settings, c.today))
            << c.type << " " << c.seen << " " << c.today.FormatISODate();
    }
    // An expiration before the renewal may start never reminds.
    RenewalSettings reversed;
    // Kind 3 reminds whatever was seen, so a false answer here can only come from the reversed
    // dates.
    reversed.renewalType = 3;
    reversed.changeAccountAfter = expiration;
    reversed.accountExpiration = changeAfter;
    EXPECT_FALSE(RenewalNoticeDue(reversed, changeAfter));
}

TEST(RenewalNotice, EachKindsNotice) {
    struct Case {
        int type;
        bool shown;
        // Compared only where a notice is expected; the 0 of the other rows is never looked at.
        // Kind 7 stands for a value that did not pass through Read.
        int icon;
    } cases[] = {{0, false, 0}, {1, true, 1}, {2, true, 1}, {3, true, 2}, {7, false, 0}};
    for (const Case& c : cases) {
        const auto notice = RenewalNotice(c.type, "Brelloc Backup");
        // An assert, because the checks below read the notice.
        ASSERT_EQ(c.shown, notice.has_value()) << c.type;
        if (notice) {
            EXPECT_EQ(kNoticeRenewal, notice->kind);
            EXPECT_EQ(c.icon, notice->icon) << c.type;
            EXPECT_FALSE(notice->title.empty());
            EXPECT_FALSE(notice->message.empty());
        }
    }
}

}  // namespace
}  // namespace brelloc::stat
