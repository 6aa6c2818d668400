#include "stat/panel/status_model.h"

#include <gtest/gtest.h>

#include <memory>

#include "service/branding/branding.h"
#include "service/pipe/pipe_message.h"

namespace brelloc::stat {
namespace {

using pipe::PipeMessage;
using pipe::PipeMessageId;

// The settings a configured machine with a tray starts with.
PanelSettings Configured() {
    PanelSettings settings;
    settings.configured = true;
    return settings;
}

// The service's record reads "configured" as the settings say.
class FixedStateSettings : public pipe::ServiceStateSettings {
public:
    bool GetConfigured() const override { return true; }
    bool GetShowInternalRestores() const override { return false; }
};

const wxDateTime kNow(wxLongLong(1781600000000LL));

TEST(PanelState, IdleStatesFromSettingsAndTheLastJobs) {
    const auto minutesAgo = [](int minutes) {
        return std::optional<wxDateTime>(kNow - wxTimeSpan::Minutes(minutes));
    };
    const struct {
        const char* name;
        PanelSettings settings;
        LastJobs jobs;
        bool connected;
        int state;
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
             LastJobs j;
             j.lastBackupEnd = minutesAgo(10);
             j.lastSuccessfulBackup = minutesAgo(60);
             j.lastResult = 7;
             return j;
         }(),
         true, kPanelIdle, kTrayAttention},
        {"skipped files", Configured(),
         [&] {
             LastJobs j;
             j.lastBackupEnd = j.lastSuccessfulBackup = minutesAgo(1);
             j.lastResult = kResultSkippedFiles;
             return j;
         }(),
         true, kPanelIdle, kTrayAttention},
        {"overdue after warning_days", Configured(),
         [&] {
             LastJobs j;
             j.lastBackupEnd = j.lastSuccessfulBackup = minutesAgo(7 * 1440);
             return j;
         }(),
         true, kPanelOverdue, kTrayAttention},
        {"not yet overdue", Configured(),
         [&] {
             LastJobs j;
             j.lastBackupEnd = j.lastSuccessfulBackup = minutesAgo(7 * 1440 - 1);
             return j;
         }(),
         true, kPanelIdle, kTrayNormal},
        {"credentials problems are never overdue", Configured(),
         [&] {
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
             j.lastResult = static_cast<std::int32_t>(0x8000001A);
             return j;
         }(),
         true, kPanelPasswordChange, kTrayAttention},
    };
    for (const auto& c : cases) {
        StatusModel model(std::make_shared<FixedStateSettings>());
        model.OnConnection(c.connected, c.settings);
        model.SetLastJobs(c.jobs);
        const PanelView view = model.View(c.settings, kNow);
        EXPECT_EQ(view.state, c.state) << c.name;
        EXPECT_FALSE(view.busy) << c.name;
        EXPECT_FALSE(view.title.empty()) << c.name;
        EXPECT_EQ(model.TrayFor(view), c.tray) << c.name;
    }
}

TEST(PanelState, TitlesAndMessagesBetweenJobs) {
    Branding::Unload();  // the built-in English texts
    LastJobs jobs;
    jobs.lastBackupEnd = kNow - wxTimeSpan::Minutes(90);
    jobs.lastSuccessfulBackup = kNow - wxTimeSpan::Hours(30);
    jobs.lastResult = 7;
    jobs.lastFiles = 12;
    jobs.remainingFiles = 2;
    jobs.remainingBytes = 2048;
    const PanelView failed = DescribePanel(pipe::ServiceState(), true, jobs, Configured(), kNow);
    EXPECT_TRUE(failed.title.StartsWith("Last backup: ")) << failed.title;
    EXPECT_TRUE(failed.message.StartsWith("Last backup failed ")) << failed.message;
    EXPECT_NE(failed.message.Find("2 files"), wxNOT_FOUND) << failed.message;
    EXPECT_TRUE(failed.lineOneDetail.StartsWith("10 (")) << failed.lineOneDetail;
    EXPECT_TRUE(failed.actionEnabled);

    jobs.lastResult = 0;
    jobs.remainingFiles = 0;
    jobs.lastBackupEnd = jobs.lastSuccessfulBackup = kNow - wxTimeSpan::Minutes(1);
    const PanelView fresh = DescribePanel(pipe::ServiceState(), true, jobs, Configured(), kNow);
    EXPECT_EQ(fresh.title, "Just now");
    EXPECT_TRUE(fresh.message.empty()) << fresh.message;

    const PanelView away = DescribePanel(pipe::ServiceState(), false, jobs, Configured(), kNow);
    EXPECT_FALSE(away.actionEnabled);
    EXPECT_NE(away.trayText.Find("Not connected"), wxNOT_FOUND) << away.trayText;

    // A restore after the last backup shows its own title for five minutes.
    jobs.lastRestoreEnd = kNow - wxTimeSpan::Seconds(30);
    jobs.restoreFiles = 3;
    jobs.restoreSize = 3000;
    const PanelView restored = DescribePanel(pipe::ServiceState(), true, jobs, Configured(), kNow);
    EXPECT_EQ(restored.title, "Restore complete");
    EXPECT_TRUE(restored.message.StartsWith("3 files restored")) << restored.message;
}

// The service's record reads the program's snapshot as it is at each message: the program
// renews it off the GUI thread, and a copy would keep what it was at the start.
TEST(StatusModelMessages, TheRecordReadsTheSnapshotAsItIsNow) {
    PanelSettings snapshot;
    StatusModel model(std::make_shared<PanelStateSettings>(snapshot));
    model.OnConnection(true, snapshot);
    const PipeMessage scan(PipeMessageId::QM_SCAN_NEEDED);
    const PipeMessage internalRestore(PipeMessageId::QM_BEGIN_RESTORE, 0, 0, 1, "");
    model.OnMessage(scan, snapshot, false, false, kNow);
    model.OnMessage(internalRestore, snapshot, false, false, kNow);
    EXPECT_FALSE(model.Status().backingUp) << "not configured";
    EXPECT_FALSE(model.Status().restoring) << "internal restores hidden";
    snapshot.configured = snapshot.showInternalRestores = true;
    model.OnMessage(scan, snapshot, false, false, kNow);
    model.OnMessage(internalRestore, snapshot, false, false, kNow);
    EXPECT_TRUE(model.Status().backingUp);
    EXPECT_TRUE(model.Status().restoring);
}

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
    EXPECT_NE(view.statusLine.Find("a&&b.txt"), wxNOT_FOUND) << view.statusLine;

    // It fails: the icon asks for attention, and a notice says so.
    model.OnMessage(PipeMessage(PipeMessageId::QM_FINISH_BACKUP, 7, 300, 2, ""), settings, true,
                    true, kNow);
    view = model.View(settings, kNow);
    EXPECT_EQ(view.state, kPanelIdle);
    EXPECT_FALSE(view.busy);
    EXPECT_EQ(model.TrayFor(view), kTrayAttention);
    EXPECT_EQ(model.Jobs().lastResult, 7);
    EXPECT_FALSE(model.Jobs().lastSuccessfulBackup.has_value());
    notices = model.TakeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, kNoticeBackupEnded);
    EXPECT_EQ(notices[0].icon, 2);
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
    EXPECT_EQ(model.Jobs().lastSuccessfulBackup, std::optional<wxDateTime>(kNow));
    notices = model.TakeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].icon, 1);
}

TEST(StatusModelMessages, NoticesOnlyWithATrayAndTheWindowHidden) {
    const struct {
        bool windowHidden;
        bool hasTray;
        bool progress;
        std::size_t notices;
    } cases[] = {
        {true, true, true, 2},
        {false, true, true, 1},
        {true, false, true, 0},
        {true, true, false, 0},
    };
    for (const auto& c : cases) {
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

TEST(StatusModelMessages, LosingTheServiceMarksTheResultsAndShowsAWindowThatFollowedABackup) {
    StatusModel model(std::make_shared<FixedStateSettings>());
    PanelSettings settings = Configured();
    settings.notify = true;
    model.OnConnection(true, settings);
    model.OnMessage(PipeMessage(PipeMessageId::QM_START_BACKUP, 0, 0, 0, ""), settings, false, true,
                    kNow);
    model.TakeWindowRequest();
    model.OnConnection(false, settings);
    EXPECT_EQ(model.TakeWindowRequest(), std::optional<bool>(true));
    EXPECT_EQ(model.Jobs().lastResult, kResultNotConnected);
    const PanelView view = model.View(settings, kNow);
    EXPECT_FALSE(view.busy);
    EXPECT_FALSE(view.actionEnabled);
    EXPECT_EQ(model.TrayFor(view), kTrayAttention);

    model.OnConnection(true, settings);
    EXPECT_EQ(model.Jobs().lastResult, 0);
    EXPECT_TRUE(model.TakeHistoryReload());
}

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

}  // namespace
}  // namespace brelloc::stat
