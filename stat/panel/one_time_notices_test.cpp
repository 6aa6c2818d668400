/*
 * Drives OneTimeNotices with scripted jobs, inputs and a fixed time, and counts calls to Check to
 * find the one at which a notice appears. Alerts are closed by hand where a case needs it, because
 * an open dialog would hide whether the shown flag or the open flag kept a notice back. The tests
 * cover the first check of the notices, the silence during a job, and the reading of seeding
 * codes.
 */
#include "stat/panel/one_time_notices.h"

#include <gtest/gtest.h>

namespace {

using namespace brelloc::stat;

// A fixed time keeps the ages below exact, whatever the clock of the machine says.
const wxDateTime kNow = wxDateTime(static_cast<time_t>(1800000000));

std::vector<int> Kinds(const NoticeCheck& check) {
    std::vector<int> kinds;
    for (const Alert& alert : check.alerts) {
        kinds.push_back(alert.kind);
    }
    return kinds;
}

// Each notice: what raises it, and the first check that shows it.
TEST(OneTimeNotices, EachIsShownOnceFromItsCheckOn) {
    LastJobs quota;
    quota.lastResult = 10;
    LastJobs expired;
    expired.lastResult = 20;
    LastJobs stale;  // no successful backup known, the manifest's newest is 8 days old
    // 8 days is one more than the 7 warning days that NoticeInputs starts with, so the age test
    // passes and only the number of checks holds the notice back.
    stale.manifestLatestBackup = (kNow - wxTimeSpan::Days(8)).GetTicks();
    NoticeInputs expiryPassed;
    expiryPassed.accountExpiration = kNow - wxTimeSpan::Hour();
    NoticeInputs shipped;
    shipped.shipSeedAlert = true;
    NoticeInputs seeding;
    seeding.seedErrorAlert = "12";
    const struct {
        const char* name;
        LastJobs jobs;
        NoticeInputs inputs;
        int kind;
        int firstCheck;
        bool attention;
    } cases[] = {
        {"quota", quota, {}, kAlertQuota, 2, true},
        {"expired result", expired, {}, kAlertExpired, 2, true},
        {"expiry date", {}, expiryPassed, kAlertExpiryDate, 2, true},
        {"no backup for too long", stale, {}, kAlertOverdue, 6, true},
        {"shipped seed", {}, shipped, kAlertSeedShipped, 2, false},
        {"seeding error", {}, seeding, kAlertSeedingError, 2, false},
    };
    for (const auto& c : cases) {
        OneTimeNotices notices;
        // Eight calls go past the latest first check, the sixth, so the loop also proves that the
        // notice stays away afterwards.
        for (int call = 1; call <= 8; ++call) {
            const NoticeCheck check = notices.Check(c.jobs, c.inputs, kNow);
            EXPECT_EQ(check.attention, c.attention) << c.name << " " << call;
            const std::vector<int> want =
                call == c.firstCheck ? std::vector<int>{c.kind} : std::vector<int>{};
            EXPECT_EQ(Kinds(check), want) << c.name << " " << call;
            if (!check.alerts.empty()) {
                // Closing clears the open flag, so that from here on only the shown flag can keep
                // the notice back.
                notices.Closed(check.alerts[0].kind);
            }
        }
        // A finished backup lets it be shown again.
        notices.BackupFinished();
        // This is the ninth check. BackupFinished does not restart the count, so even the
        // no-backup notice returns at once.
        EXPECT_EQ(Kinds(notices.Check(c.jobs, c.inputs, kNow)), std::vector<int>{c.kind}) << c.name;
    }
}

TEST(OneTimeNotices, NothingWhileAJobRunsOrForWhatIsNoFault) {
    LastJobs quota;
    quota.lastResult = 10;
    NoticeInputs running;
    running.jobRunning = true;
    OneTimeNotices notices;
    // Two checks run under the job, so the next one is the third and late enough for the quota
    // notice. Its silence below therefore comes from the switched-off warning and not from the
    // count.
    notices.Check(quota, running, kNow);
    const NoticeCheck during = notices.Check(quota, running, kNow);
    EXPECT_TRUE(during.alerts.empty());
    EXPECT_FALSE(during.attention);

    NoticeInputs noWarning;
    noWarning.quotaWarn = false;
    const NoticeCheck silent = notices.Check(quota, noWarning, kNow);
    EXPECT_TRUE(silent.alerts.empty()) << "quotawarn off";
    EXPECT_TRUE(silent.attention);

    // A known successful backup, however old, raises no no-backup notice; a recent manifest
    // version neither.
    LastJobs old;
    old.lastSuccessfulBackup = kNow - wxTimeSpan::Days(30);
    old.manifestLatestBackup = (kNow - wxTimeSpan::Days(30)).GetTicks();
    LastJobs recent;
    recent.manifestLatestBackup = (kNow - wxTimeSpan::Days(2)).GetTicks();
    for (const auto& jobs : {old, recent}) {
        OneTimeNotices fresh;
        // Seven calls pass the sixth check, where the no-backup notice would first appear.
        for (int call = 1; call <= 7; ++call) {
            EXPECT_TRUE(fresh.Check(jobs, {}, kNow).alerts.empty()) << call;
        }
    }
}

TEST(OneTimeNotices, OpenDialogsAndSeedingCodes) {
    LastJobs quota;
    quota.lastResult = 10;
    OneTimeNotices notices;
    // The first check shows nothing but has to be made, so that the second one may raise the
    // notice.
    notices.Check(quota, {}, kNow);
    ASSERT_EQ(Kinds(notices.Check(quota, {}, kNow)), std::vector<int>{kAlertQuota});
    // Still open: a finished backup does not bring a second one while the first is on screen.
    notices.BackupFinished();
    EXPECT_TRUE(notices.Check(quota, {}, kNow).alerts.empty());
    // Both calls are needed here: Closed clears the open flag, and BackupEnded clears the shown
    // flag that the quota notice had set.
    notices.Closed(kAlertQuota);
    notices.BackupEnded();
    EXPECT_EQ(Kinds(notices.Check(quota, {}, kNow)), std::vector<int>{kAlertQuota});

    // Codes that are no number, or 0, show nothing, and count as checked.
    for (const char* text : {"", "0", "abc", " "}) {
        // An empty or blank text and one of letters hold no number to read, while "0" is read as a
        // code but raises nothing.
        OneTimeNotices fresh;
        NoticeInputs inputs;
        inputs.seedErrorAlert = text;
        fresh.Check({}, inputs, kNow);
        EXPECT_TRUE(fresh.Check({}, inputs, kNow).alerts.empty()) << text;
        // The second check has used up the slot, so a real code that arrives later waits for the
        // next finished backup.
        inputs.seedErrorAlert = "7";
        EXPECT_TRUE(fresh.Check({}, inputs, kNow).alerts.empty()) << "checked once: " << text;
    }
    OneTimeNotices negative;
    NoticeInputs inputs;
    // Negative codes are real codes: only 0 means no error, and the sign must reach the alert.
    inputs.seedErrorAlert = "-50";
    negative.Check({}, inputs, kNow);
    const NoticeCheck check = negative.Check({}, inputs, kNow);
    ASSERT_EQ(1u, check.alerts.size());
    EXPECT_EQ(-50, check.alerts[0].seedingError);
}

}  // namespace
