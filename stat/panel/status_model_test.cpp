/*
 * Scripts the events, settings and times the status model would get in the running program and
 * checks what it shows and asks for. Display rules are mostly tested by calling DescribePanel on a
 * hand-built LastJobs and PanelSettings. Rules that depend on a sequence of messages drive a
 * StatusModel through OnConnection and OnMessage, then read View, TrayFor and the Take calls. The
 * Take calls clear what they return, so a test drains them before the step it wants to observe.
 * Tests that compare English texts unload the branding first, because a loaded brand could replace
 * them.
 */
#include "stat/panel/status_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <tuple>

#include "gui/format/display_format.h"
#include "service/branding/branding.h"
#include "service/pipe/pipe_message.h"

namespace brelloc::stat {
namespace {

using pipe::PipeMessage;
using pipe::PipeMessageId;

// The settings a configured machine with a tray starts with.
PanelSettings Configured() {
    // The other defaults matter to the cases: automatic backups every 1440 minutes, a warning
    // after 7 days and progress notices on. Each case then states only what it changes.
    PanelSettings settings;
    settings.configured = true;
    return settings;
}

// The service's record reads "configured" as the settings say.
class FixedStateSettings : public pipe::ServiceStateSettings {
public:
    // The model's record asks this object, not the PanelSettings passed with each message.
    // Changing `configured` in a test's settings therefore changes the panel but not which
    // messages the record follows.
    bool GetConfigured() const override { return true; }
    // With internal restores hidden, a restore message has to be an ordinary one for the model to
    // show it as running.
    bool GetShowInternalRestores() const override { return false; }
};

// The wxLongLong constructor takes milliseconds since the epoch. The value lies 20 seconds past a
// full minute, which the fixed schedule check below relies on to tell a rounded time from an
// unrounded one.
const wxDateTime kNow(wxLongLong(1781600000000LL));

// Each row goes through a model of its own with no job running, so the state comes from the
// settings and the summary alone. Titles are only checked for being present, which holds whatever
// brand is loaded.
TEST(PanelState, IdleStatesFromSettingsAndTheLastJobs) {
    // Returns an optional because the summary's times are optional: an empty one means that no
    // such backup is known.
    const auto minutesAgo = [](int minutes) {
        return std::optional<wxDateTime>(kNow - wxTimeSpan::Minutes(minutes));
    };
    const struct {
        const char* name;
        PanelSettings settings;
        LastJobs jobs;
        // True in every row here; a lost connection has its own test.
        bool connected;
        int state;
        // Separate from the state because idle rows differ in it: the same kPanelIdle gives a
        // normal icon after result 0 and asks for attention after result 7.
        int tray;
    } cases[] = {
        {"not configured", PanelSettings(), LastJobs(), true, kPanelNotConfigured, kTrayAttention},
        {"idle, never backed up", Configured(), LastJobs(), true, kPanelIdle, kTrayNormal},
        {"idle, backed up an hour ago", Configured(),
         [&] {
             LastJobs j;
             j.lastBackupEnd = j.lastSuccessfulBackup = minutesAgo(60);
             return j;
         }(),
         true, kPanelIdle, kTrayNormal},
        {"last backup failed", Configured(),
         [&] {
             // The last success is only an hour old, far from the 7 days, so the panel stays idle
             // and the attention comes from the result alone.
             LastJobs j;
             j.lastBackupEnd = minutesAgo(10);
             j.lastSuccessfulBackup = minutesAgo(60);
             j.lastResult = 7;
             return j;
         }(),
         true, kPanelIdle, kTrayAttention},
        {"skipped files", Configured(),
         [&] {
             // Skipped files still count as a successful backup, hence the equal times, yet the
             // icon asks for attention.
             LastJobs j;
             j.lastBackupEnd = j.lastSuccessfulBackup = minutesAgo(1);
             j.lastResult = kResultSkippedFiles;
             return j;
         }(),
         true, kPanelIdle, kTrayAttention},
        {"overdue after warning_days", Configured(),
         [&] {
             // 7 * 1440 = 10080 minutes is exactly the default warningDays of 7. The limit itself
             // already counts as overdue.
             LastJobs j;
             j.lastBackupEnd = j.lastSuccessfulBackup = minutesAgo(7 * 1440);
             return j;
         }(),
         true, kPanelOverdue, kTrayAttention},
        {"not yet overdue", Configured(),
         [&] {
             // One minute less, 10079, is still idle. Together with the row above this pins the
             // comparison to "at least", not "more than".
             LastJobs j;
             j.lastBackupEnd = j.lastSuccessfulBackup = minutesAgo(7 * 1440 - 1);
             return j;
         }(),
         true, kPanelIdle, kTrayNormal},
        {"credentials problems are never overdue", Configured(),
         [&] {
             // Thirty days would be well past the limit, but result 3 keeps the panel idle. The
             // problem is then told by the message and the icon instead of by an overdue backup.
             LastJobs j;
             j.lastBackupEnd = j.lastSuccessfulBackup = minutesAgo(30 * 1440);
             j.lastResult = 3;
             return j;
         }(),
         true, kPanelIdle, kTrayAttention},
        {"suspended",
         [] {
             PanelSettings s = Configured();
             s.suspended = true;
             return s;
         }(),
         LastJobs(), true, kPanelSuspended, kTrayAttention},
        {"credentials expired",
         [] {
             PanelSettings s = Configured();
             // Suspended is set as well, to show that expired credentials win over a suspension
             // when both hold.
             s.credentialsExpired = true;
             s.suspended = true;
             return s;
         }(),
         LastJobs(), true, kPanelCredentialsExpired, kTrayAttention},
        {"password change",
         [] {
             PanelSettings s = Configured();
             s.passwordChangeRequired = true;
             return s;
         }(),
         [] {
             LastJobs j;
             // The literal is above the largest int32, so the cast stores it as the negative
             // number with the same bits, -2147483622.
             j.lastResult = static_cast<std::int32_t>(0x8000001A);
             return j;
         }(),
         true, kPanelPasswordChange, kTrayAttention},
    };
    for (const auto& c : cases) {
        StatusModel model(std::make_shared<FixedStateSettings>());
        model.OnConnection(c.connected, c.settings);
        // Comes after OnConnection because a change of connection may rewrite the kept summary's
        // last result. Set in this order, the row's own summary is the one View reads.
        model.SetLastJobs(c.jobs);
        const PanelView view = model.View(c.settings, kNow);
        EXPECT_EQ(view.state, c.state) << c.name;
        EXPECT_FALSE(view.busy) << c.name;
        EXPECT_FALSE(view.title.empty()) << c.name;
        // TrayFor and not Tray(): no job message has arrived, so only the view can decide between
        // normal and attention.
        EXPECT_EQ(model.TrayFor(view), c.tray) << c.name;
    }
}

// One summary is edited from step to step, so each view differs from the one before only by the
// lines between them. DescribePanel gets a fresh ServiceState, which means that no job runs.
TEST(PanelState, TitlesAndMessagesBetweenJobs) {
    Branding::Unload();  // the built-in English texts
    LastJobs jobs;
    jobs.lastBackupEnd = kNow - wxTimeSpan::Minutes(90);
    jobs.lastSuccessfulBackup = kNow - wxTimeSpan::Hours(30);
    jobs.lastResult = 7;
    // With 2 of these 12 files remaining, the first row counts 12 - 2 = 10 as backed up.
    jobs.lastFiles = 12;
    jobs.remainingFiles = 2;
    jobs.remainingBytes = 2048;
    const PanelView failed = DescribePanel(pipe::ServiceState(), true, jobs, Configured(), kNow);
    EXPECT_TRUE(failed.title.StartsWith("Last backup: ")) << failed.title;
    EXPECT_TRUE(failed.message.StartsWith("Last backup failed ")) << failed.message;
    EXPECT_NE(failed.message.Find("2 files"), wxNOT_FOUND) << failed.message;
    EXPECT_TRUE(failed.lineOneDetail.StartsWith("10 (")) << failed.lineOneDetail;
    EXPECT_TRUE(failed.actionEnabled);

    // Both the result and the remainder are cleared, since what is left of the failure would
    // otherwise still be told in place of the schedule.
    jobs.lastResult = 0;
    jobs.remainingFiles = 0;
    jobs.lastBackupEnd = jobs.lastSuccessfulBackup = kNow - wxTimeSpan::Minutes(1);
    const PanelView fresh = DescribePanel(pipe::ServiceState(), true, jobs, Configured(), kNow);
    EXPECT_EQ(fresh.title, "Just now");
    // The default interval of 1440 minutes is one backup a day, which reads as "daily".
    EXPECT_EQ(fresh.message, "Backups run daily.") << "nothing else to say: the schedule";
    EXPECT_EQ(fresh.linkKind, kLinkSchedule);

    // The same summary with only the connection gone. The action is disabled because there is no
    // service to take the request.
    const PanelView away = DescribePanel(pipe::ServiceState(), false, jobs, Configured(), kNow);
    EXPECT_FALSE(away.actionEnabled);
    EXPECT_NE(away.trayText.Find("Not connected"), wxNOT_FOUND) << away.trayText;

    // A restore after the last backup shows its own title for five minutes.
    jobs.lastRestoreEnd = kNow - wxTimeSpan::Seconds(30);
    jobs.restoreFiles = 3;
    jobs.restoreSize = 3000;
    // The restore ended 30 seconds ago and the backup 60, so the restore is the later of the two
    // and still inside its five minutes.
    const PanelView restored = DescribePanel(pipe::ServiceState(), true, jobs, Configured(), kNow);
    EXPECT_EQ(restored.title, "Restore complete");
    EXPECT_TRUE(restored.message.StartsWith("3 files restored")) << restored.message;
}

// Midday `days` days from today (local time).
wxDateTime InDays(int days) {
    // A copy, because ResetTime changes the object it is called on.
    wxDateTime today = kNow;
    today.ResetTime();
    // wxDateSpan moves by calendar days, so a clock change in between does not shift the date as a
    // span of 24-hour days could. The twelve hours put the result well away from midnight.
    return today + wxDateSpan::Days(days) + wxTimeSpan::Hours(12);
}

// Between jobs: the message, the link under it and the expiry line as the settings and the last
// results have them, the restore button's rules, and the next scheduled time.
TEST(PanelState, MessagesLinksAndNoticesBetweenJobs) {
    Branding::Unload();
    LastJobs backedUp;
    backedUp.lastBackupEnd = backedUp.lastSuccessfulBackup = kNow - wxTimeSpan::Hours(3);
    backedUp.manifestHasBackups = true;
    // Builds a row's settings from a configured machine plus one change. The date and time
    // patterns are fixed here because the defaults, %x and %X, follow the locale and could not be
    // compared with a literal.
    const auto with = [](std::function<void(PanelSettings&)> change) {
        PanelSettings settings = Configured();
        settings.dateFormat = "%Y-%m-%d";
        settings.timeFormat = "%H:%M";
        change(settings);
        return settings;
    };
    // Copies the backed-up summary and sets its result, so no row alters what the others start
    // from.
    const auto result = [&](std::int32_t code, std::function<void(LastJobs&)> change = {}) {
        LastJobs jobs = backedUp;
        jobs.lastResult = code;
        if (change) {
            change(jobs);
        }
        return jobs;
    };
    // The daily count is 1440 divided by the interval in whole numbers: 120 gives 12 times a day,
    // while 721 gives 1, just short of two, and so reads "daily". The two rows with result -50
    // differ only in seedFull, which alone turns the failure into the full seeding disk.
    const struct {
        const char* name;
        PanelSettings settings;
        LastJobs jobs;
        wxString message;  // its start
        int link;
        wxString notice;
    } cases[] = {
        {"twelve automatic backups a day",
         with([](PanelSettings& s) { s.automaticInterval = 120; }), backedUp,
         "Backups run 12 times a day.", kLinkSchedule, ""},
        {"fewer than two a day", with([](PanelSettings& s) { s.automaticInterval = 721; }),
         backedUp, "Backups run daily.", kLinkSchedule, ""},
        {"every three days", with([](PanelSettings& s) {
             // With automatic off the interval in days is used and automaticInterval no longer
             // counts, though it keeps its default.
             s.automatic = false;
             s.scheduledInterval = 3;
         }),
         backedUp, "Backups run every 3 days.", kLinkSchedule, ""},
        {"a schedule forced by the administrator",
         with([](PanelSettings& s) { s.automaticForced = true; }), backedUp, "Backups run daily.",
         kLinkNone, ""},
        {"a user who may not change it", with([](PanelSettings& s) { s.scheduleEditable = false; }),
         backedUp, "Backups run daily.", kLinkNone, ""},
        {"suspended until resumed", with([](PanelSettings& s) {
             s.suspended = true;
             // No date goes with it: -1 means until resumed by hand, so there is no resume time to
             // work out.
             s.suspendHours = -1;
         }),
         backedUp, "Backups are suspended until you resume them.", kLinkSchedule, ""},
        {"resumed within the day: the time alone", with([](PanelSettings& s) {
             s.suspended = true;
             s.suspendHours = 6;
             // The hours count from when the suspension began and not from now: one hour ago plus
             // 6 leaves 5 hours to go.
             s.suspendedDate = kNow - wxTimeSpan::Hours(1);
         }),
         backedUp, "Backups resume at " + (kNow + wxTimeSpan::Hours(5)).Format("%H:%M") + ".",
         kLinkSchedule, ""},
        {"resumed tomorrow or later: date and time", with([](PanelSettings& s) {
             s.suspended = true;
             // Forty-eight hours from now is more than a day ahead, so the time alone would be
             // ambiguous and the date is shown too.
             s.suspendHours = 48;
             s.suspendedDate = kNow;
         }),
         backedUp,
         "Backups resume at " + (kNow + wxTimeSpan::Hours(48)).Format("%Y-%m-%d %H:%M") + ".",
         kLinkSchedule, ""},
        {"credentials refused: sign in", Configured(), result(3), "Please sign in again.",
         kLinkSignIn, ""},
        {"a failure: the history", Configured(), result(7), "Last backup failed", kLinkHistory, ""},
        {"the seed disk full: finish seeding", with([](PanelSettings& s) { s.seedFull = true; }),
         result(-50), "The seeding disk is full.", kLinkSeeding, ""},
        {"a seeding result without a full disk is a failure", Configured(), result(-50),
         "Last backup failed", kLinkHistory, ""},
        {"the account expires in three days", with([](PanelSettings& s) {
             s.expiryWarningDays = 10;
             s.accountExpiration = InDays(3);
         }),
         backedUp, "Backups run daily.", kLinkSchedule, "Your account expires in 3 days."},
        {"not said for a renewal of type 1", with([](PanelSettings& s) {
             s.expiryWarningDays = 10;
             // Otherwise the same settings as the row above, so the renewal type alone silences
             // the notice.
             s.renewalType = 1;
             s.accountExpiration = InDays(3);
         }),
         backedUp, "Backups run daily.", kLinkSchedule, ""},
        {"outside the warning days", with([](PanelSettings& s) {
             // The account expires in 3 days and the warning starts at 2, so nothing is said yet.
             s.expiryWarningDays = 2;
             s.accountExpiration = InDays(3);
         }),
         backedUp, "Backups run daily.", kLinkSchedule, ""},
    };
    for (const auto& c : cases) {
        const PanelView view = DescribePanel(pipe::ServiceState(), true, c.jobs, c.settings, kNow);
        EXPECT_TRUE(view.message.StartsWith(c.message)) << c.name << ": " << view.message;
        EXPECT_EQ(view.linkKind, c.link) << c.name;
        // The link's kind and its text must appear and vanish together: a text without a kind
        // would be a link that does nothing.
        EXPECT_EQ(view.linkText.empty(), c.link == kLinkNone) << c.name;
        EXPECT_EQ(view.notice, c.notice) << c.name;
        // Holds for the row with three days left too. Red is kept for an account that has already
        // expired.
        EXPECT_FALSE(view.titleAlert) << c.name;
    }

    // An expired account: the title in red, no next backup.
    const PanelView expired =
        DescribePanel(pipe::ServiceState(), true, backedUp, with([](PanelSettings& s) {
                          s.expiryWarningDays = 10;
                          s.accountExpiration = kNow - wxTimeSpan::Hours(1);
                      }),
                      kNow);
    EXPECT_TRUE(expired.titleAlert);
    // Once expired, the same sentence serves as the title and as the notice line.
    EXPECT_EQ(expired.title, expired.notice);
    EXPECT_EQ(expired.lineTwoDetail, "None");

    // A fixed schedule: the next time, from the minute now is in.
    const PanelView scheduled =
        DescribePanel(pipe::ServiceState(), true, backedUp, with([](PanelSettings& s) {
                          s.automatic = false;
                          s.fixedSchedule.hour = 23;
                          s.fixedSchedule.minute = 59;
                          // The last second of the day, so that the next run falls on the current
                          // date unless the local clock is already in that last minute.
                          s.fixedSchedule.second = 59;
                      }),
                      kNow);
    // The expected value starts from the beginning of the current minute, 20 seconds before kNow,
    // as the panel must. The braces spell out a whole FixedSchedule, so the fields after the time
    // have to match the defaults the panel's settings keep.
    const wxDateTime next(
        static_cast<time_t>(ComputeNextScheduledBackup(FixedSchedule{0, 23, 59, 59, 1, 0, 0, 0},
                                                       kNow.GetTicks() - kNow.GetSecond())
                                .time));
    EXPECT_EQ(scheduled.lineTwoDetail, next.Format("%Y-%m-%d %H:%M"));
    // Checked against a literal as well, since the line above gets its expected time from the
    // scheduling function itself.
    EXPECT_EQ(scheduled.lineTwoDetail.Right(5), "23:59");

    // The restore button: closed by any of its rules.
    const struct {
        const char* name;
        PanelSettings settings;
        bool manifest;
        bool enabled;
    } restore[] = {
        {"backed up, configured", Configured(), true, true},
        {"nothing backed up yet", Configured(), false, false},
        {"no route to restore by", with([](PanelSettings& s) { s.restoreRouteOpen = false; }), true,
         false},
        {"not configured", with([](PanelSettings& s) { s.configured = false; }), true, false},
        {"credentials expired", with([](PanelSettings& s) { s.credentialsExpired = true; }), true,
         false},
        {"seeding under way", with([](PanelSettings& s) { s.dataSeedWork = true; }), true, false},
    };
    for (const auto& c : restore) {
        LastJobs jobs = backedUp;
        jobs.manifestHasBackups = c.manifest;
        EXPECT_EQ(DescribePanel(pipe::ServiceState(), true, jobs, c.settings, kNow).restoreEnabled,
                  c.enabled)
            << c.name;
    }
}

// A first backup's first file is said once; a backup of a seeding machine shows the window; a
// finished seeding reloads the history.
TEST(StatusModelMessages, FirstFileSeedingAndTheSeedingsEnd) {
    Branding::Unload();
    StatusModel model(std::make_shared<FixedStateSettings>());
    PanelSettings settings = Configured();
    model.OnConnection(true, settings);
    // The connection has already made a reload due. It is taken here so that the later checks see
    // only what their own message raised.
    model.TakeHistoryReload();
    model.OnMessage(PipeMessage(PipeMessageId::QM_START_BACKUP, 0, 0, 0, ""), settings, false, true,
                    kNow);
    model.TakeNotices();
    // An ordinary start makes no request about the window, which is the baseline for the seeding
    // start below.
    EXPECT_FALSE(model.TakeWindowRequest().has_value());
    const PipeMessage sent(PipeMessageId::QM_FINISH_SEND_FILE);
    // From here the window counts as hidden, as notices are raised only then. The message goes out
    // twice to show that the second file adds nothing.
    model.OnMessage(sent, settings, true, true, kNow);
    model.OnMessage(sent, settings, true, true, kNow);
    const auto notices = model.TakeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, kNoticeBackupStarted);

    // Only this setting differs from the first start, so the request to show the window comes from
    // the seeding work and not from the message.
    settings.dataSeedWork = true;
    model.OnMessage(PipeMessage(PipeMessageId::QM_START_BACKUP, 0, 0, 0, ""), settings, false, true,
                    kNow);
    EXPECT_EQ(model.TakeWindowRequest(), std::optional<bool>(true));

    model.TakeHistoryReload();
    // The first number is the result, and 5 is a failure.
    model.OnMessage(PipeMessage(PipeMessageId::QM_FINISH_DATASEED_RESULT, 5, 0, 0, ""), settings,
                    false, true, kNow);
    EXPECT_FALSE(model.TakeHistoryReload()) << "a failed end changes nothing";
    model.OnMessage(PipeMessage(PipeMessageId::QM_FINISH_DATASEED_RESULT), settings, false, true,
                    kNow);
    EXPECT_TRUE(model.TakeHistoryReload());
}

// The service's record reads the program's snapshot as it is at each message: the program
// renews it off the GUI thread, and a copy would keep what it was at the start.
TEST(StatusModelMessages, TheRecordReadsTheSnapshotAsItIsNow) {
    PanelSettings snapshot;
    // PanelStateSettings keeps a reference, so the snapshot has to outlive the model. Declaring it
    // first ensures that, as locals are destroyed in reverse order.
    StatusModel model(std::make_shared<PanelStateSettings>(snapshot));
    model.OnConnection(true, snapshot);
    const PipeMessage scan(PipeMessageId::QM_SCAN_NEEDED);
    // The last number, 1, marks the restore as internal.
    const PipeMessage internalRestore(PipeMessageId::QM_BEGIN_RESTORE, 0, 0, 1, "");
    model.OnMessage(scan, snapshot, false, false, kNow);
    model.OnMessage(internalRestore, snapshot, false, false, kNow);
    EXPECT_FALSE(model.Status().backingUp) << "not configured";
    EXPECT_FALSE(model.Status().restoring) << "internal restores hidden";
    // Nothing is called on the model here. The same two messages, ignored a moment ago, now count
    // because the record asks for both settings again at each message.
    snapshot.configured = snapshot.showInternalRestores = true;
    model.OnMessage(scan, snapshot, false, false, kNow);
    model.OnMessage(internalRestore, snapshot, false, false, kNow);
    EXPECT_TRUE(model.Status().backingUp);
    EXPECT_TRUE(model.Status().restoring);
}

// One model is followed through a failed and then a successful backup. What the first leaves
// behind, such as the time of its end, decides what the second raises.
TEST(StatusModelMessages, FollowsABackupFromStartToItsResult) {
    Branding::Unload();
    StatusModel model(std::make_shared<FixedStateSettings>());
    const PanelSettings settings = Configured();
    model.OnConnection(true, settings);
    EXPECT_TRUE(model.TakeHistoryReload());
    EXPECT_TRUE(model.TakeNotices().empty());

    // Started by the scheduler, window hidden: the first backup's notice and a busy icon.
    model.OnMessage(PipeMessage(PipeMessageId::QM_START_BACKUP, 0, 0, 2, ""), settings, true, true,
                    kNow);
    EXPECT_EQ(model.Tray(), kTrayBusy);
    // This start asks for the window to be hidden, while the one further down, whose first number
    // is 1, asks for it to be shown. An empty optional would mean no request at all.
    EXPECT_EQ(model.TakeWindowRequest(), std::optional<bool>(false));
    auto notices = model.TakeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, kNoticeFirstBackup);

    model.OnMessage(PipeMessage(PipeMessageId::QM_CHANGE_SEND_SIZE, std::uint64_t{1000}), settings,
                    true, true, kNow);
    model.OnMessage(PipeMessage(PipeMessageId::QM_SEND_FILE, "/home/u/a&b.txt", 400, 0), settings,
                    true, true, kNow);
    model.OnMessage(PipeMessage(PipeMessageId::QM_SEND_DATA_PROCESSED, std::uint64_t{250}),
                    settings, true, true, kNow);
    PanelView view = model.View(settings, kNow);
    EXPECT_EQ(view.state, kPanelBackingUp);
    EXPECT_TRUE(view.busy);
    EXPECT_EQ(model.TrayFor(view), kTrayBusy);
    EXPECT_EQ(view.actionLabel, "Stop backup");
    // The ampersand is doubled because wxWidgets labels take a single one as the mark of a
    // keyboard shortcut and would not draw it.
    EXPECT_NE(view.statusLine.Find("a&&b.txt"), wxNOT_FOUND) << view.statusLine;

    // It fails: the icon asks for attention, and the backup's notice leaves the desktop.
    model.OnMessage(PipeMessage(PipeMessageId::QM_FINISH_BACKUP, 7, 300, 2, ""), settings, true,
                    true, kNow);
    view = model.View(settings, kNow);
    EXPECT_EQ(view.state, kPanelIdle);
    EXPECT_FALSE(view.busy);
    EXPECT_EQ(model.TrayFor(view), kTrayAttention);
    EXPECT_EQ(model.Jobs().lastResult, 7);
    // A failed end records the result but must not claim a success. The panel judges overdue
    // backups by that time.
    EXPECT_FALSE(model.Jobs().lastSuccessfulBackup.has_value());
    notices = model.TakeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, kNoticeNone);
    EXPECT_TRUE(notices[0].title.empty() && notices[0].message.empty());
    EXPECT_EQ(notices[0].icon, 0);
    EXPECT_TRUE(model.TakeHistoryReload());

    // The next one, asked for with the window, succeeds; a second start raises no first-backup
    // notice, since a backup has ended before.
    model.OnMessage(PipeMessage(PipeMessageId::QM_START_BACKUP, 1, 0, 0, ""), settings, true, true,
                    kNow);
    EXPECT_EQ(model.TakeWindowRequest(), std::optional<bool>(true));
    EXPECT_TRUE(model.TakeNotices().empty());
    model.OnMessage(PipeMessage(PipeMessageId::QM_FINISH_BACKUP, 0, 500, 3, ""), settings, true,
                    true, kNow);
    view = model.View(settings, kNow);
    EXPECT_EQ(model.TrayFor(view), kTrayNormal);
    // The time of success is the `now` passed with the message, which is why it can be compared
    // exactly.
    EXPECT_EQ(model.Jobs().lastSuccessfulBackup, std::optional<wxDateTime>(kNow));
    notices = model.TakeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, kNoticeNone);

    // With the window shown, without progress notices or without a tray, an ending takes
    // nothing away: no notice was shown for the backup.
    for (const auto& [hidden, progress, tray] : {std::tuple{false, true, true},
                                                 std::tuple{true, false, true},
                                                 std::tuple{true, true, false}}) {
        // Each pass turns off one of the three conditions and leaves the other two on. The model
        // is the same throughout, and its earlier notices were taken above.
        PanelSettings quiet = settings;
        quiet.progressNotices = progress;
        model.OnMessage(PipeMessage(PipeMessageId::QM_START_BACKUP, 0, 0, 0, ""), quiet, hidden,
                        tray, kNow);
        model.OnMessage(PipeMessage(PipeMessageId::QM_FINISH_BACKUP, 0, 1, 1, ""), quiet, hidden,
                        tray, kNow);
        EXPECT_TRUE(model.TakeNotices().empty()) << hidden << progress << tray;
    }
}

TEST(StatusModelMessages, NoticesOnlyWithATrayAndTheWindowHidden) {
    const struct {
        bool windowHidden;
        bool hasTray;
        bool progress;
        // Two where all conditions hold: the first backup's notice at the start, then the empty
        // one that takes it away at the end.
        std::size_t notices;
    } cases[] = {
        {true, true, true, 2},
        {false, true, true, 0},
        {true, false, true, 0},
        {true, true, false, 0},
    };
    for (const auto& c : cases) {
        // A new model per row makes every start a first backup. With a shared one the later rows
        // would raise no first-backup notice whatever their conditions.
        StatusModel model(std::make_shared<FixedStateSettings>());
        PanelSettings settings = Configured();
        settings.progressNotices = c.progress;
        model.OnConnection(true, settings);
        model.OnMessage(PipeMessage(PipeMessageId::QM_START_BACKUP, 0, 0, 0, ""), settings,
                        c.windowHidden, c.hasTray, kNow);
        model.OnMessage(PipeMessage(PipeMessageId::QM_FINISH_BACKUP, 0, 0, 0, ""), settings,
                        c.windowHidden, c.hasTray, kNow);
        EXPECT_EQ(model.TakeNotices().size(), c.notices)
            << c.windowHidden << c.hasTray << c.progress;
    }
}

// A first backup's notice gives the service's estimate, with a word of patience where it is
// long or unknown; a later backup is said to run once it begins processing, the first one once
// its first file is sent.
TEST(StatusModelMessages, WhatTheStartedNoticesSay) {
    Branding::Unload();
    const struct {
        std::int64_t estimate;
        bool patience;
    } cases[] = {{-1, true}, {60, false}, {7200, false}, {7201, true}};
    // The limit is two hours: 7200 seconds is still told plainly, 7201 adds the word of patience,
    // and so does -1, where there is no estimate to give.
    for (const auto& c : cases) {
        StatusModel model(std::make_shared<FixedStateSettings>());
        PanelSettings settings = Configured();
        settings.initialBackupEstimate = c.estimate;
        model.OnConnection(true, settings);
        model.OnMessage(PipeMessage(PipeMessageId::QM_START_BACKUP, 0, 0, 0, ""), settings, true,
                        true, kNow);
        const auto notices = model.TakeNotices();
        ASSERT_EQ(notices.size(), 1u) << c.estimate;
        EXPECT_EQ(notices[0].kind, kNoticeFirstBackup);
        const wxString says = c.estimate < 0 ? wxString("Your first backup has started.")
                                             : gui::FormatDuration(c.estimate);
        EXPECT_NE(notices[0].message.Find(says), wxNOT_FOUND) << notices[0].message;
        // The word of patience stands on a line of its own, so the line break shows whether it is
        // there without comparing its text.
        EXPECT_EQ(notices[0].message.Find("\r\n") != wxNOT_FOUND, c.patience) << c.estimate;
    }

    StatusModel model(std::make_shared<FixedStateSettings>());
    const PanelSettings settings = Configured();
    model.OnConnection(true, settings);
    // Sends one message with the window hidden and takes the notices at once, so each result
    // belongs to that message alone.
    const auto hidden = [&](PipeMessageId id) {
        model.OnMessage(PipeMessage(id), settings, true, true, kNow);
        return model.TakeNotices();
    };
    EXPECT_TRUE(hidden(PipeMessageId::QM_BEGIN_PROCESSING).empty()) << "a first backup: not yet";
    ASSERT_EQ(hidden(PipeMessageId::QM_FINISH_SEND_FILE).size(), 1u);
    // These two notices are dropped on purpose. What matters is that a backup has now ended, which
    // makes the next one a later backup.
    hidden(PipeMessageId::QM_FINISH_BACKUP);
    hidden(PipeMessageId::QM_START_BACKUP);
    const auto started = hidden(PipeMessageId::QM_BEGIN_PROCESSING);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].kind, kNoticeBackupStarted);
    EXPECT_EQ(started[0].message, "Your files are being backed up.");
    EXPECT_TRUE(hidden(PipeMessageId::QM_FINISH_SEND_FILE).empty()) << "said once";
}

// The window is not shown at once, since a service that merely restarts would make it pop up for
// nothing. The model only raises a flag and leaves the waiting to its caller.
TEST(StatusModelMessages, LosingTheServiceMarksTheResultsAndShowsAWindowThatFollowedABackup) {
    StatusModel model(std::make_shared<FixedStateSettings>());
    PanelSettings settings = Configured();
    // Off by default; without it the loss would not ask for the window.
    settings.notify = true;
    model.OnConnection(true, settings);
    model.OnMessage(PipeMessage(PipeMessageId::QM_START_BACKUP, 0, 0, 0, ""), settings, false, true,
                    kNow);
    // Clears any request from the start, so that the check after the loss sees only what the loss
    // itself caused.
    model.TakeWindowRequest();
    model.OnConnection(false, settings);
    EXPECT_FALSE(model.TakeWindowRequest().has_value()) << "not at once";
    EXPECT_TRUE(model.TakeShowAfterLoss());
    EXPECT_FALSE(model.TakeShowAfterLoss());
    EXPECT_EQ(model.Jobs().lastResult, kResultNotConnected);
    const PanelView view = model.View(settings, kNow);
    EXPECT_FALSE(view.busy);
    EXPECT_FALSE(view.actionEnabled);
    EXPECT_EQ(model.TrayFor(view), kTrayAttention);

    model.OnConnection(true, settings);
    // Connecting again takes the not-connected mark back, or the panel would go on reporting a
    // loss that is over.
    EXPECT_EQ(model.Jobs().lastResult, 0);
    EXPECT_TRUE(model.TakeHistoryReload());
}

// Reads Tray(), the state the messages leave, to show that each job sets it on its own at both
// ends.
TEST(StatusModelMessages, RestoresAndPurgesTurnTheIconBusyAndBack) {
    StatusModel model(std::make_shared<FixedStateSettings>());
    const PanelSettings settings = Configured();
    model.OnConnection(true, settings);
    model.OnMessage(PipeMessage(PipeMessageId::QM_BEGIN_RESTORE, 0, 0, 0, ""), settings, false,
                    true, kNow);
    EXPECT_EQ(model.Tray(), kTrayBusy);
    EXPECT_EQ(model.View(settings, kNow).state, kPanelRestoring);
    model.OnMessage(PipeMessage(PipeMessageId::QM_FINISH_RESTORE, 0, 4096, 2, ""), settings, false,
                    true, kNow);
    EXPECT_EQ(model.Tray(), kTrayNormal);
    // The last number of the message is the count of files, and it goes into the summary along
    // with the end time.
    EXPECT_EQ(model.Jobs().restoreFiles, 2u);
    EXPECT_EQ(model.Jobs().lastRestoreEnd, std::optional<wxDateTime>(kNow));

    model.OnMessage(PipeMessage(PipeMessageId::QM_BEGIN_PURGE_ARCHIVE), settings, false, true,
                    kNow);
    EXPECT_EQ(model.Tray(), kTrayBusy);
    EXPECT_EQ(model.View(settings, kNow).state, kPanelPurging);
    model.OnMessage(PipeMessage(PipeMessageId::QM_FINISH_PURGE_ARCHIVE), settings, false, true,
                    kNow);
    EXPECT_EQ(model.Tray(), kTrayNormal);
}

TEST(StatusModelMessages, TaglinesAreDrawnByWeight) {
    Taglines taglines;
    // Each entry owns as many consecutive draws as its weight: a has 0 to 9, b has 10 to 39 and c
    // has 40 to 99. The cases test both sides of each border.
    taglines.entries = {{"a", 10}, {"b", 30}, {"c", 60}};
    taglines.weightTotal = 100;
    const struct {
        // When false the draw is ignored, so 99 still gives the first entry.
        bool drawn;
        int draw;
        const char* picked;
    } cases[] = {
        {false, 99, "a"}, {true, 0, "a"},  {true, 9, "a"},  {true, 10, "b"},
        {true, 39, "b"},  {true, 40, "c"}, {true, 99, "c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PickTagline(taglines, c.drawn, c.draw), c.picked) << c.drawn << " " << c.draw;
    }
    // Without the brand's taglines: one empty entry, nothing to draw from.
    EXPECT_EQ(PickTagline(Taglines(), true, 0), "");
    Branding::Unload();
    const Taglines none = LoadTaglines();
    ASSERT_EQ(none.entries.size(), 1u);
    EXPECT_EQ(none.entries[0].weight, 100);
    // The entry keeps its weight of 100 while the total is 0. The total is what tells PickTagline
    // that there is nothing to draw from.
    EXPECT_EQ(none.weightTotal, 0);
}

TEST(StatusModelMessages, ActivityLinesAndTheActionWhileTheServiceAnswers) {
    Branding::Unload();
    StatusModel model(std::make_shared<FixedStateSettings>());
    const PanelSettings settings = Configured();
    model.OnConnection(true, settings);
    const auto send = [&](PipeMessageId id) {
        model.OnMessage(PipeMessage(id), settings, false, true, kNow);
    };

    // The line while the backup's size is worked out is the tagline of this backup: the first
    // one, unless the key asks for one drawn by weight (the first weighs nothing here).
    Taglines taglines;
    // The weights make a random draw predictable: the first can never be drawn and the second
    // always is, so each line shows which way it was chosen.
    taglines.entries = {{"first", 0}, {"second", 100}};
    taglines.weightTotal = 100;
    model.SetTaglines(taglines);
    bool keyHeld = false;
    // Captured by reference, so the model sees the value of the moment it asks.
    model.SetTaglineKey([&] { return keyHeld; });
    for (const auto& [held, line] : {std::pair{false, "first"}, std::pair{true, "second"}}) {
        // Set before the start message, because the tagline is chosen when the backup starts and
        // not when its line is drawn.
        keyHeld = held;
        send(PipeMessageId::QM_START_BACKUP);
        model.OnMessage(PipeMessage(PipeMessageId::QM_CALCULATE_SIZE, std::uint64_t{0}), settings,
                        false, true, kNow);
        EXPECT_EQ(model.View(settings, kNow).statusLine, line) << held;
        send(PipeMessageId::QM_FINISH_BACKUP);
    }

    // Fetching the file list: its two lines take turns as the window is drawn, and the
    // service's next message brings back the first.
    send(PipeMessageId::QM_START_BACKUP);
    send(PipeMessageId::QM_GET_MANIFEST);
    // Does what the window does: draws the view, then reports it as drawn. The report is what ends
    // a turn, so a change of line shows only at the following redraw.
    const auto drawnAt = [&](int ms) {
        const wxDateTime at = kNow + wxTimeSpan::Milliseconds(ms);
        const PanelView view = model.View(settings, at);
        model.ViewDrawn(view, at);
        return view.statusLine;
    };
    const int turn = StatusModel::kManifestLineMs;
    const wxString first = drawnAt(0);
    EXPECT_EQ(first, "Getting the file list");
    EXPECT_EQ(drawnAt(250), first) << "not at every redraw";
    EXPECT_EQ(drawnAt(turn), first) << "its turn ends with this redraw";
    // The redraw at 5000 ms still had the first line and ended its turn, so the one at 5250 shows
    // the other. Likewise 10250 is the last with the second line and 15500 the last with the
    // first.
    const wxString second = drawnAt(turn + 250);
    EXPECT_NE(second, first);
    EXPECT_EQ(drawnAt(2 * turn + 250), second);
    EXPECT_EQ(drawnAt(2 * turn + 500), first);
    EXPECT_EQ(drawnAt(3 * turn + 500), first);
    EXPECT_EQ(drawnAt(3 * turn + 750), second);
    // The second line has only just come up, so it is the message and not the clock that brings
    // back the first.
    send(PipeMessageId::QM_GET_MANIFEST);
    EXPECT_EQ(drawnAt(3 * turn + 1000), first);

    // The user stops the backup: the action says so, disabled, until the service answers,
    // whatever the redraws in between; likewise a start until the service starts.
    model.NoteActing("Stopping...");
    // Two redraws, since a label that View used up would pass the first and fail the second.
    for (int redraw = 0; redraw < 2; ++redraw) {
        const PanelView view = model.View(settings, kNow);
        EXPECT_EQ(view.actionLabel, "Stopping...");
        EXPECT_FALSE(view.actionEnabled);
    }
    send(PipeMessageId::QM_FINISH_BACKUP);
    PanelView view = model.View(settings, kNow);
    EXPECT_EQ(view.actionLabel, "Back up now");
    EXPECT_TRUE(view.actionEnabled);
    model.NoteActing("Starting...");
    // A message that neither starts nor ends a job must leave the wait alone, or the button would
    // come back before the service has acted.
    send(PipeMessageId::QM_HISTORY_UPDATED);
    EXPECT_FALSE(model.View(settings, kNow).actionEnabled) << "not an answer to the start";
    send(PipeMessageId::QM_START_BACKUP);
    view = model.View(settings, kNow);
    EXPECT_EQ(view.actionLabel, "Stop backup");
    EXPECT_TRUE(view.actionEnabled);
    // A lost connection ends the wait as well.
    model.NoteActing("Stopping...");
    model.OnConnection(false, settings);
    // Connected again before the check, because without a connection the action is disabled anyway
    // and would not show whether the wait had ended.
    model.OnConnection(true, settings);
    EXPECT_TRUE(model.View(settings, kNow).actionEnabled);
}

}  // namespace
}  // namespace brelloc::stat
