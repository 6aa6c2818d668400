#include "conf/options/options_model.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string_view>
#include <vector>

#include "conf/options/option_conversions.h"
#include "service/pipe/credential_messages.h"
#include "service/pipe/pipe_message.h"
#include "service/settings/optionssettings.h"
#include "service/settings/settings_testing.h"
#include "service/settings/settingsaccess.h"
#include "service/settings/statesettings.h"

namespace brelloc::conf {
namespace {

using pipe::PipeMessageId;

// ---- conversions ----

TEST(ThrottleSchedule, StoredTextsGiveTheirControlsAndTheControlsTheirText) {
    struct Case {
        const char* stored;
        ThrottleControls shown;
        const char* rebuilt;  // what the shown controls write when saved
        bool whole;           // the controls show all the stored text means
    } cases[] = {
        {"0:86400:-1:2047", {false, 4, false, 9 * 3600, 17 * 3600, 127}, "0:86400:-1:127", true},
        {"0:86400:512000:62", {true, 4, true, 9 * 3600, 17 * 3600, 62}, "0:86400:512000:62", true},
        {"32400:61200:64000:31", {true, 1, false, 32400, 61200, 31}, "32400:61200:64000:31", true},
        {"3600:7200:128000", {true, 2, false, 3600, 7200, 127}, "3600:7200:128000:127", true},
        // A window past midnight: the middle line gives its end and start.
        {"0:21600:0:127\n21600:79200:-1:127\n79200:86400:0:127",
         {true, 0, false, 79200, 21600, 127},
         "0:21600:0:127\n21600:79200:-1:127\n79200:86400:0:127",
         true},
        // A window without a limit, or a rate of no step, shows as the last step.
        {"3600:7200:-1:127", {true, 8, false, 3600, 7200, 127}, "3600:7200:3000000:127", false},
        {"0:86400:100000:127",
         {true, 8, true, 9 * 3600, 17 * 3600, 127},
         "0:86400:3000000:127",
         false},
        // Two lines and four lines: the first line is what the controls show.
        {"0:3600:64000:2\n7200:9000:0:4", {true, 1, false, 0, 3600, 2}, "0:3600:64000:2", false},
        {"0:100:0:1\n100:200:0:2\n200:300:0:4\n300:400:0:8",
         {true, 0, false, 0, 100, 1},
         "0:100:0:1",
         false},
        {"rubbish", {false, 4, false, 9 * 3600, 17 * 3600, 127}, "0:86400:-1:127", true},
        {"", {false, 4, false, 9 * 3600, 17 * 3600, 127}, "0:86400:-1:127", true},
    };
    for (const Case& c : cases) {
        const ThrottleControls shown = ParseThrottleSchedule(c.stored);
        EXPECT_EQ(c.shown, shown) << c.stored;
        EXPECT_EQ(c.rebuilt, BuildThrottleSchedule(shown)) << c.stored;
        EXPECT_EQ(c.whole, ThrottleScheduleShownWhole(c.stored)) << c.stored;
    }
    // Equal window ends mean the whole day; an end at midnight is the day's end.
    EXPECT_EQ("0:86400:0:127", BuildThrottleSchedule({true, 0, false, 3600, 3600, 127}));
    EXPECT_EQ("72000:86400:0:127", BuildThrottleSchedule({true, 0, false, 72000, 0, 127}));
    EXPECT_EQ(0, ThrottleRateForPosition(0));
    EXPECT_EQ(3000000, ThrottleRateForPosition(42));
    EXPECT_EQ(kRateSteps, ThrottlePositionForRate(-1));
    EXPECT_EQ(6, ThrottlePositionForRate(1000000));
}

TEST(OptionConversions, ScheduleSuspendTimesAndSizes) {
    const std::pair<std::int32_t, int> perDay[] = {{1440, 1}, {180, 8}, {200, 7},
                                                   {120, 12}, {60, 12}, {9999, 1}};
    for (const auto& [interval, shown] : perDay) {
        EXPECT_EQ(shown, BackupsPerDay(interval)) << interval;
    }
    EXPECT_EQ(205, IntervalForBackupsPerDay(7));
    const std::pair<std::int64_t, ScheduledInterval> intervals[] = {
        {1, {false, 1}}, {14, {true, 2}}, {10, {false, 10}}, {63, {true, 9}}, {-3, {false, 1}}};
    for (const auto& [days, shown] : intervals) {
        const ScheduledInterval split = SplitScheduledInterval(days);
        EXPECT_EQ(shown.weekly, split.weekly) << days;
        EXPECT_EQ(shown.count, split.count) << days;
    }
    EXPECT_EQ(63, JoinScheduledInterval({true, 9}));
    const std::pair<std::int32_t, SuspendDuration> suspends[] = {
        {0, {0, 1}},   {6, {0, 6}},   {23, {0, 23}}, {48, {1, 2}},
        {144, {1, 6}}, {150, {2, 1}}, {336, {2, 2}}, {2000, {2, 6}}};
    for (const auto& [hours, shown] : suspends) {
        EXPECT_EQ(shown, SplitSuspendHours(hours)) << hours;
    }
    EXPECT_EQ(336, JoinSuspendHours({2, 2}));
    EXPECT_EQ(9 * 3600 + 5 * 60, ParseTimeOfDay("09:05"));
    EXPECT_EQ(9 * 3600 + 5 * 60 + 7, ParseTimeOfDay("09:05:07"));
    for (const char* bad : {"", "24:00", "9", "09:60", "09:05:07x", "-1:00"}) {
        EXPECT_EQ(-1, ParseTimeOfDay(bad)) << bad;
    }
    EXPECT_EQ("23:59", FormatTimeOfDay(86399));
    EXPECT_EQ(-1, LimitToMegabytes(-1));
    EXPECT_EQ(2, LimitToMegabytes(1536 * 1024));  // never shown below what is stored
    EXPECT_EQ(1536, LimitToMegabytes(1536 * kMegabyte));
    EXPECT_EQ(1536 * kMegabyte, MegabytesToLimit(1536));
}

// A limit shows as a whole number of GB from 1 GiB to 2^60 bytes, of MB from 1 MiB, else as
// none; the number and its unit give the bytes back.
TEST(OptionConversions, ByteSizesSplitIntoAValueAndAUnit) {
    constexpr std::int64_t kGigabyte = 1024 * kMegabyte;
    const struct {
        std::int64_t bytes;
        bool limited;
        std::int64_t value;
        int unit;
    } cases[] = {
        {-1, false, 0, kUnitGB},
        {0, false, 0, kUnitGB},
        {kMegabyte - 1, false, 0, kUnitGB},
        {kMegabyte, true, 1, kUnitMB},
        {1536 * kMegabyte, true, 1, kUnitGB},  // cut, not rounded
        {kGigabyte - 1, true, 1023, kUnitMB},
        {kGigabyte, true, 1, kUnitGB},
        {std::int64_t{1} << 60, true, std::int64_t{1} << 30, kUnitGB},
        {(std::int64_t{1} << 60) + 1, true, std::int64_t{1} << 40, kUnitMB},
    };
    for (const auto& c : cases) {
        const SplitSize split = SplitByteSize(c.bytes);
        EXPECT_EQ(c.limited, split.limited) << c.bytes;
        EXPECT_EQ(c.value, split.value) << c.bytes;
        EXPECT_EQ(c.unit, split.unit) << c.bytes;
    }
    EXPECT_EQ(2048 * kMegabyte, JoinByteSize(2048, kUnitMB));
    EXPECT_EQ(999999 * kGigabyte, JoinByteSize(999999, kUnitGB));
    EXPECT_EQ(0, JoinByteSize(0, kUnitGB));
    EXPECT_EQ(-1, JoinByteSize(5, 2));
}

TEST(OptionConversions, SharePaths) {
    for (const char* good :
         {"//server/share", "\\\\server\\share", "//srv/share/folder/", "//10.0.0.1/s"}) {
        EXPECT_TRUE(SharePathProblem(good).empty()) << good;
    }
    for (const char* bad : {"", "/server/share", "//server", "//server/", "///share",
                            "//server//share", "//server/../etc", "//server/share/./x", "C:/x"}) {
        EXPECT_FALSE(SharePathProblem(bad).empty()) << bad;
    }
    EXPECT_EQ("\\\\server\\share", ShareWithBackslashes("//server/share"));
}

TEST(OptionConversions, NetworkFilterEntries) {
    EXPECT_TRUE(IsNetConnFiltered("a b", "b"));
    EXPECT_FALSE(IsNetConnFiltered("ab", "b"));
    EXPECT_FALSE(IsNetConnFiltered("a b", ""));
    EXPECT_EQ("a b c", WithNetConnFilterEntry("a b", "c", true));
    EXPECT_EQ("a b", WithNetConnFilterEntry("a b", "b", true));
    EXPECT_EQ("a", WithNetConnFilterEntry("a  b", "b", false));
    EXPECT_EQ("", WithNetConnFilterEntry("", "b", false));
}

// ---- the model against a settings store ----

class OptionsStore : public SettingsTestRoot {
protected:
    SettingsSection* Scheduling() { return SchedulingSettings::Section(); }
    SettingsSection* Options() { return OptionsSettings::Section(); }

    // Records what a save sends.
    PipeSender Recorder(bool accept = true) {
        return [this, accept](const pipe::PipeMessageBase& message) {
            std::ostringstream dump;
            message.Dump(dump);
            sent.push_back({message.MessageId(), dump.str()});
            if (const auto* generic = dynamic_cast<const pipe::PipeMessage*>(&message)) {
                sentValues.push_back(generic->value);
                sentTexts.push_back(generic->text);
            }
            if (const auto* proxy =
                    dynamic_cast<const pipe::SetProxyAuthInfoPipeMessage*>(&message)) {
                sentPassword = proxy->password;
            }
            return accept;
        };
    }

    std::vector<std::pair<std::uint32_t, std::string>> sent;
    std::vector<std::uint64_t> sentValues;
    std::vector<wxString> sentTexts;
    wxString sentPassword;
};

// Stored values the controls cannot show exactly are saved back unchanged unless the user
// touched their control.
TEST_F(OptionsStore, WhatIsSavedIsWhatWasStoredUnlessAControlWasTouched) {
    struct Case {
        const char* what;
        std::int32_t automaticInterval;
        std::int64_t maxLoad;
        std::int64_t scheduledInterval;
        const char* throttle;
    } cases[] = {
        {"in range", 180, 60, 14, "0:86400:-1:2047"},
        {"no whole number per day", 200, 60, 10, "3600:7200:-1:127"},
        {"outside the controls", 60, 150, 63, "0:3600:64000:2\n7200:9000:0:4"},
        {"four lines", 1440, 0, 1, "0:100:0:1\n100:200:0:2\n200:300:0:4\n300:400:0:8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(
            SettingsAccess::SetInt(Scheduling(), "automatic_interval", c.automaticInterval));
        ASSERT_TRUE(SettingsAccess::SetInt64(Scheduling(), "automatic_max_load", c.maxLoad));
        ASSERT_TRUE(
            SettingsAccess::SetInt64(Scheduling(), "scheduled_interval", c.scheduledInterval));
        ASSERT_TRUE(SettingsAccess::SetString(Options(), "throttle", c.throttle));
        ASSERT_TRUE(
            SettingsAccess::SetInt64(Options(), "localbackupmaxarchivesize", 1536 * 1024 + 1));
        OptionsModel model;
        model.Load();
        EXPECT_FALSE(model.IsModified());
        // The controls show the values as they can; setting a control to what it already shows
        // of a value it cannot show exactly is a change.
        EXPECT_EQ(c.throttle, model.throttle.schedule.Get());
        model.throttle.SetControls(model.throttle.Controls());
        const bool throttleExact =
            BuildThrottleSchedule(ParseThrottleSchedule(c.throttle)) == c.throttle;
        EXPECT_EQ(!throttleExact, model.IsModified());
        // Replacing rules the controls cannot show is said before saving.
        const bool hidden = !ThrottleScheduleShownWhole(c.throttle);
        EXPECT_EQ(hidden, model.throttle.StoredScheduleHidden());
        EXPECT_EQ(hidden, model.throttle.ReplacesHiddenSchedule());
        model.throttle.schedule.Revert();
        EXPECT_FALSE(model.throttle.ReplacesHiddenSchedule());
        EXPECT_TRUE(model.Save(Recorder()).ok());
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(c.automaticInterval,
                  SettingsAccess::GetInt(Scheduling(), "automatic_interval", 0));
        EXPECT_EQ(c.maxLoad, SettingsAccess::GetInt64(Scheduling(), "automatic_max_load", 0));
        EXPECT_EQ(c.scheduledInterval,
                  SettingsAccess::GetInt64(Scheduling(), "scheduled_interval", 0));
        EXPECT_EQ(c.throttle, SettingsAccess::GetString(Options(), "throttle", ""));
        EXPECT_EQ(1536 * 1024 + 1,
                  SettingsAccess::GetInt64(Options(), "localbackupmaxarchivesize", 0));

        // Touched controls are written as they show.
        model.schedule.automaticInterval.Set(
            IntervalForBackupsPerDay(BackupsPerDay(c.automaticInterval)));
        model.schedule.scheduledTime.Set(ParseTimeOfDay("21:30"));
        model.schedule.scheduledInterval.Set(JoinScheduledInterval({true, 2}));
        model.throttle.SetControls({true, 3, false, 3600, 7200, 62});
        EXPECT_TRUE(model.IsModified());
        EXPECT_TRUE(model.Save(Recorder()).ok());
        EXPECT_FALSE(model.IsModified());
        EXPECT_EQ(1440 / BackupsPerDay(c.automaticInterval),
                  SettingsAccess::GetInt(Scheduling(), "automatic_interval", 0));
        EXPECT_EQ("21:30:00", SettingsAccess::GetString(Scheduling(), "scheduled_time", ""));
        EXPECT_EQ(14, SchedulingSettings::GetScheduledInterval());
        EXPECT_EQ("3600:7200:256000:62", OptionsSettings::GetThrottle());
        EXPECT_FALSE(model.throttle.StoredScheduleHidden()) << "what is stored now is shown";
        EXPECT_EQ(c.maxLoad, SettingsAccess::GetInt64(Scheduling(), "automatic_max_load", 0));
    }
}

TEST_F(OptionsStore, ForcedValuesShowLockedAndAreNeverWritten) {
    ASSERT_TRUE(SettingsAccess::SetInt64(Scheduling(), "automatic_max_load", 40));
    ASSERT_TRUE(Scheduling()->SetForced("automatic_max_load", true));
    ASSERT_TRUE(Options()->SetForced("throttle", true));
    ASSERT_TRUE(Options()->SetForced("proxytype", true));
    ASSERT_TRUE(Options()->SetForced("notify", true));
    OptionsModel model;
    model.Load();
    EXPECT_TRUE(model.schedule.maxLoad.Locked());
    EXPECT_FALSE(model.schedule.minIdle.Locked());
    EXPECT_TRUE(model.throttle.schedule.Locked());
    EXPECT_TRUE(model.proxy.type.Locked());
    EXPECT_TRUE(model.preferences.values["notify"].Locked());
    EXPECT_FALSE(model.preferences.values["quotawarn"].Locked());
    model.schedule.maxLoad.Set(90);
    model.throttle.SetControls({true, 1, true, 0, 0, 127});
    model.proxy.type.Set(ProxyOptions::Direct + 1);
    model.preferences.values["notify"].Set(false);
    EXPECT_FALSE(model.IsModified());
    EXPECT_TRUE(model.Save(Recorder()).ok());
    EXPECT_EQ(40, SettingsAccess::GetInt64(Scheduling(), "automatic_max_load", 0));
    EXPECT_EQ("none", SettingsAccess::GetString(Options(), "throttle", "none"));
    EXPECT_EQ(0, SettingsAccess::GetInt(Options(), "proxytype", 0));
}

TEST_F(OptionsStore, SuspensionPreferencesAndLimitsGoToTheirLayers) {
    OptionsModel model;
    model.Load();
    model.schedule.suspend.Set(true);
    model.schedule.suspendHours.Set(JoinSuspendHours({1, 2}));
    model.preferences.values["quotawarn"].Set(false);  // the user's own
    model.preferences.values["efssupport"].Set(true);  // the machine's
    model.localBackup.maxFileSizeToArchive.Set(MegabytesToLimit(1536));
    model.localBackup.enabled.Set(true);
    const wxDateTime before = wxDateTime::Now() - wxTimeSpan::Seconds(2);
    ASSERT_TRUE(model.Save(Recorder()).ok());
    EXPECT_TRUE(OptionsSettings::GetSuspend());
    EXPECT_EQ(48, OptionsSettings::GetSuspendHours());
    EXPECT_TRUE(StateSettings::GetSuspendedDate().IsLaterThan(before));
    wxString userValue;
    std::int32_t number = -1;
    EXPECT_TRUE(Options()->ReadInt(Options()->UserKey(), "quotawarn", number));
    EXPECT_EQ(0, number);
    EXPECT_FALSE(Options()->ReadInt(Options()->MachineKey(), "quotawarn", number))
        << "a user's preference stays the user's";
    EXPECT_TRUE(SettingsAccess::GetBool(Options(), "efssupport", false));
    EXPECT_EQ(1536 * kMegabyte, OptionsSettings::GetLocalBackupMaxFileSizeToArchive());
    EXPECT_EQ(-1, OptionsSettings::GetLocalBackupMaxArchiveSize()) << "untouched, not written";
    EXPECT_TRUE(OptionsSettings::GetLocalBackupUserEnabled());

    OptionsModel again;
    again.Load();
    EXPECT_FALSE(again.IsModified());
    EXPECT_FALSE(again.preferences.values["quotawarn"].Get());
    EXPECT_EQ(48, again.schedule.suspendHours.Get());
}

// The factor and the proxy password reach the service as requests; they count as saved only
// once it answered with success, and a failed send or a refusal is reported.
TEST_F(OptionsStore, RequestsCountAsSavedOnlyOnTheServicesSuccess) {
    OptionsModel model;
    model.Load();
    EXPECT_EQ(100, model.throttle.factor.Get());
    model.throttle.factor.Set(35);

    SaveReport unsent = model.Save(Recorder(false));
    ASSERT_EQ(1u, unsent.failed.size());
    EXPECT_TRUE(model.IsModified());
    EXPECT_FALSE(model.AwaitingResults());

    sent.clear();
    sentValues.clear();
    SaveReport report = model.Save(Recorder());
    EXPECT_TRUE(report.ok());
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(pipe::toU32(PipeMessageId::QM_SET_AUTOTHROTTLE), sent[0].first);
    EXPECT_EQ(35u, sentValues[0]);
    EXPECT_EQ(std::vector<std::uint32_t>{71}, report.pending);
    EXPECT_TRUE(model.AwaitingResults());
    // A save while the answer is awaited sends nothing again.
    EXPECT_TRUE(model.Save(Recorder()).ok());
    EXPECT_EQ(1u, sent.size());
    SaveReport answers;
    model.OnRequestResult(pipe::toU32(PipeMessageId::QM_EXTRACT_KEY), 0, answers);
    EXPECT_TRUE(model.AwaitingResults()) << "another request's answer";
    model.OnRequestResult(71, 5, answers);
    ASSERT_EQ(1u, answers.failed.size());
    EXPECT_TRUE(model.IsModified()) << "refused: still to save";
    model.Save(Recorder());
    model.OnRequestResult(71, 0, answers);
    EXPECT_FALSE(model.IsModified());

    // The proxy: a typed password goes once, hidden in every dump, and is wiped once taken;
    // only for the sign-in with a user name and password, which needs the name.
    model.proxy.type.Set(ProxyOptions::Manual);
    EXPECT_FALSE(model.proxy.Problem().empty()) << "a manual proxy needs its address";
    model.proxy.proxy.Set("proxy.example:3128");
    model.proxy.SetPassword("s3cret-Pw");
    sent.clear();
    EXPECT_TRUE(model.Save(Recorder()).ok());
    EXPECT_TRUE(sent.empty()) << "no sign-in that takes a password";
    EXPECT_FALSE(model.proxy.PasswordEdited()) << "wiped";
    model.proxy.authType.Set(ProxyOptions::UserAndPassword);
    EXPECT_FALSE(model.proxy.Problem().empty()) << "this sign-in needs its user name";
    model.proxy.user.Set("ann");
    model.proxy.SetPassword("s3cret-Pw");
    EXPECT_TRUE(model.proxy.Problem().empty());
    report = model.Save(Recorder());
    EXPECT_TRUE(report.ok());
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(pipe::toU32(PipeMessageId::QM_SET_PROXY_AUTH_INFO), sent[0].first);
    EXPECT_EQ("s3cret-Pw", sentPassword);
    EXPECT_EQ(std::string::npos, sent[0].second.find("s3cret")) << sent[0].second;
    EXPECT_EQ(1, OptionsSettings::GetProxyType());
    EXPECT_EQ(2, OptionsSettings::GetProxyAuthType());
    EXPECT_EQ("proxy.example:3128", OptionsSettings::GetProxy());
    EXPECT_TRUE(model.proxy.PasswordEdited());
    model.OnRequestResult(78, 0, answers);
    EXPECT_FALSE(model.proxy.PasswordEdited());
    EXPECT_FALSE(model.IsModified());

    // A configuration script only from https:// or file://; a stored type the dialog does not
    // offer stays as it is.
    model.proxy.type.Set(ProxyOptions::Script);
    model.proxy.pacUrl.Set("http://wpad.example/proxy.pac");
    EXPECT_FALSE(model.proxy.Problem().empty());
    EXPECT_FALSE(model.Save(Recorder()).ok());
    EXPECT_EQ(1, OptionsSettings::GetProxyType());
    ASSERT_TRUE(SettingsAccess::SetInt(Options(), "proxytype", 7));
    model.Load();
    EXPECT_TRUE(model.Save(Recorder()).ok());
    EXPECT_EQ(7, SettingsAccess::GetInt(Options(), "proxytype", 0));
}

// The location is the service's to check and write: the model sends it and counts it saved only
// on the service's success; a forced location is never sent.
TEST_F(OptionsStore, TheLocalBackupLocationGoesToTheService) {
    ASSERT_TRUE(SettingsAccess::SetString(Options(), "localbackuppath", "/media/old"));
    OptionsModel model;
    model.Load();
    EXPECT_EQ("/media/old", model.localBackup.location.Get());
    EXPECT_TRUE(model.Save(Recorder()).ok());
    EXPECT_TRUE(sent.empty()) << "untouched: nothing sent";

    model.localBackup.location.Set("/media/disk/backups");
    EXPECT_TRUE(model.IsModified());
    SaveReport report = model.Save(Recorder());
    EXPECT_TRUE(report.ok());
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(pipe::toU32(PipeMessageId::QM_SET_LOCAL_BACKUP_LOCATION), sent[0].first);
    EXPECT_EQ("/media/disk/backups", sentTexts[0]);
    EXPECT_TRUE(model.AwaitingResults());
    EXPECT_EQ("/media/old", SettingsAccess::GetString(Options(), "localbackuppath", ""))
        << "the program never writes it itself";
    SaveReport answers;
    model.OnRequestResult(pipe::toU32(PipeMessageId::QM_SET_LOCAL_BACKUP_LOCATION), 87, answers);
    ASSERT_EQ(1u, answers.failed.size());
    EXPECT_NE(wxNOT_FOUND, answers.failed[0].Find("local backup location"));
    EXPECT_TRUE(model.IsModified()) << "refused: still to save";
    model.Save(Recorder());
    model.OnRequestResult(pipe::toU32(PipeMessageId::QM_SET_LOCAL_BACKUP_LOCATION), 0, answers);
    EXPECT_FALSE(model.AwaitingResults());
    EXPECT_FALSE(model.IsModified());

    ASSERT_TRUE(Options()->SetForced("localbackuppath", true));
    model.Load();
    EXPECT_TRUE(model.localBackup.location.Locked());
    model.localBackup.location.Set("/elsewhere");
    sent.clear();
    EXPECT_TRUE(model.Save(Recorder()).ok());
    EXPECT_TRUE(sent.empty()) << "a forced location is never sent";
}

// A share destination's logon goes with the save while local backup is on, and before the
// location, which waits for the logon's answer (its check needs it); a refused logon sends no
// location, and Undo or local backup off send nothing.
TEST_F(OptionsStore, AShareLogonGoesWithTheSaveBeforeItsLocation) {
    const std::uint32_t logonId = pipe::toU32(PipeMessageId::QM_SET_NETWORK_SHARE_PASSWORD);
    const std::uint32_t locationId = pipe::toU32(PipeMessageId::QM_SET_LOCAL_BACKUP_LOCATION);
    const NetworkShareCredentialStore::Logon logon{"//nas.example/copies", "bob", "s3cret-Pw"};
    const struct {
        const char* what;
        bool on;
        bool undone;
        std::uint32_t logonAnswer;
        std::vector<std::uint32_t> sentAfterAnswers;
    } cases[] = {
        {"kept", true, false, 0, {logonId, locationId}},
        {"refused", true, false, 5, {logonId}},
        {"undone", true, true, 0, {}},
        {"local backup off", false, false, 0, {locationId}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sent.clear();
        sentTexts.clear();
        OptionsModel model;
        model.Load();
        model.localBackup.enabled.Set(c.on);
        model.localBackup.location.Set(logon.share);
        model.localBackup.shareLogons.Add({"//NAS.example/copies", "ann", "older"});
        model.localBackup.shareLogons.Add(logon);
        EXPECT_EQ(std::vector<wxString>{logon.share}, model.localBackup.shareLogons.GetShares())
            << "one logon a share, in any letter case";
        if (c.undone) {
            model.Revert();
        }
        SaveReport report = model.Save(Recorder());
        if (c.on && !c.undone) {
            ASSERT_EQ(1u, sent.size()) << "the location waits";
            EXPECT_EQ(logonId, sent[0].first);
            EXPECT_EQ(std::string::npos, sent[0].second.find("s3cret-Pw")) << sent[0].second;
            EXPECT_TRUE(model.AwaitingResults());
            model.OnRequestResult(logonId, c.logonAnswer, report);
        }
        std::vector<std::uint32_t> ids;
        for (const auto& message : sent) {
            ids.push_back(message.first);
        }
        EXPECT_EQ(c.sentAfterAnswers, ids);
        EXPECT_EQ(c.logonAnswer == 0, report.ok());
        if (c.logonAnswer == 0 && !c.undone) {
            model.OnRequestResult(locationId, 0, report);
            EXPECT_FALSE(model.AwaitingResults());
        }
        EXPECT_FALSE(model.localBackup.shareLogons.HasPending()) << "sent once, or dropped";
    }
}

// The log's level and debug mask show as one of three choices and are written together, only
// when the choice or the custom mask changed; the days of warning are the user's own.
TEST_F(OptionsStore, TheLogChoiceReadsAndWritesLevelAndMaskTogether) {
    const struct {
        std::int32_t level;  // -1: none stored
        const char* mask;
        std::int32_t choice;
        const char* shownMask;
    } cases[] = {
        {-1, "", NotificationOptions::NormalLog, ""},
        {3, "", NotificationOptions::NormalLog, ""},
        {5, ".*", NotificationOptions::DebugLog, ""},
        {3, "brelloc:backup", NotificationOptions::CustomLog, "brelloc:backup"},
        {5, "", NotificationOptions::CustomLog, ""},
        {4, ".*", NotificationOptions::CustomLog, ".*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.level << " " << c.mask);
        Options()->DeleteValue(Options()->MachineKey(), "loglevel");
        if (c.level >= 0) {
            ASSERT_TRUE(SettingsAccess::SetInt(Options(), "loglevel", c.level));
        }
        ASSERT_TRUE(SettingsAccess::SetString(Options(), "log.debugmask", c.mask));
        OptionsModel model;
        model.Load();
        EXPECT_EQ(c.choice, model.notifications.logChoice.Get());
        EXPECT_EQ(c.shownMask, model.notifications.logMask.Get());
        EXPECT_TRUE(model.Save(Recorder()).ok());
        EXPECT_EQ(c.level, SettingsAccess::GetInt(Options(), "loglevel", -1)) << "untouched";
    }
    OptionsModel model;
    model.Load();
    model.notifications.logChoice.Set(NotificationOptions::CustomLog);
    model.notifications.logMask.Set("veltan:http.*");
    model.notifications.warningDays.Set(14);
    ASSERT_TRUE(model.Save(Recorder()).ok());
    EXPECT_EQ(5, SettingsAccess::GetInt(Options(), "loglevel", -1));
    EXPECT_EQ("veltan:http.*", SettingsAccess::GetString(Options(), "log.debugmask", ""));
    wxString days;
    EXPECT_TRUE(Options()->ReadString(Options()->UserKey(), "warning_days", days));
    EXPECT_EQ("14", days);
    EXPECT_FALSE(Options()->ReadString(Options()->MachineKey(), "warning_days", days));
    model.notifications.logChoice.Set(NotificationOptions::NormalLog);
    model.notifications.logMask.Set(wxString());
    ASSERT_TRUE(model.Save(Recorder()).ok());
    EXPECT_EQ(3, SettingsAccess::GetInt(Options(), "loglevel", -1));
    EXPECT_EQ("", SettingsAccess::GetString(Options(), "log.debugmask", "none"));

    // Forced, the log shows locked and is never written.
    ASSERT_TRUE(Options()->SetForced("log.debugmask", true));
    model.Load();
    EXPECT_TRUE(model.notifications.logChoice.Locked());
    model.notifications.logChoice.Set(NotificationOptions::DebugLog);
    EXPECT_FALSE(model.IsModified());
}

// Automatic sign-in is on only while both layers say so: turning it off or on writes both, and
// a forced value, or the machine's off where it may not be written, locks it.
TEST_F(OptionsStore, AutomaticSignInIsWrittenToBothLayers) {
    OptionsModel model;
    model.Load();
    EXPECT_TRUE(model.preferences.autoLogin.Get());
    EXPECT_FALSE(model.preferences.autoLogin.Locked());
    model.preferences.autoLogin.Set(false);
    ASSERT_TRUE(model.Save(Recorder()).ok());
    std::int32_t machine = -1, user = -1;
    EXPECT_TRUE(Options()->ReadInt(Options()->MachineKey(), "autologin", machine));
    EXPECT_TRUE(Options()->ReadInt(Options()->UserKey(), "autologin", user));
    EXPECT_EQ(0, machine);
    EXPECT_EQ(0, user);
    EXPECT_FALSE(OptionsSettings::GetAutoLogin());
    // The machine's off does not lock it for who may write the machine's settings.
    model.Load();
    EXPECT_FALSE(model.preferences.autoLogin.Locked());
    model.preferences.autoLogin.Set(true);
    ASSERT_TRUE(model.Save(Recorder()).ok());
    EXPECT_TRUE(OptionsSettings::GetAutoLogin());

    ASSERT_TRUE(Options()->SetForced("autologin", true));
    model.Load();
    EXPECT_TRUE(model.preferences.autoLogin.Locked());
}

// The previewed switches read as their boxes at once, for every reader of the settings, while
// the store keeps its values; Save stores the boxes and Cancel drops the preview.
TEST_F(OptionsStore, PreviewedSwitchesReadAsTheirBoxesUntilSavedOrCancelled) {
    const char* previewed[] = {"showhiddensets", "showadvancedfeatures", "graylist"};
    auto stored = [this](const char* name) {
        std::int32_t value = 0;
        const bool user = std::string_view(name) != "graylist";
        Options()->ReadInt(user ? Options()->UserKey() : Options()->MachineKey(), name, value);
        return value != 0;
    };
    OptionsModel model;
    model.Load();
    for (const char* name : previewed) {
        SCOPED_TRACE(name);
        model.preferences.Set(name, true);
        EXPECT_TRUE(SettingsAccess::GetBool(Options(), name, false, true));
        EXPECT_FALSE(stored(name));
    }
    EXPECT_TRUE(OptionsSettings::GetShowHiddenSets());
    EXPECT_TRUE(OptionsSettings::GetGrayList());
    EXPECT_TRUE(model.preferences.graylistPreviewed);
    EXPECT_TRUE(model.IsModified());

    // Cancel: back to what is stored, and the file selection must follow the graylist back.
    model.preferences.graylistPreviewed = false;
    model.Revert();
    EXPECT_TRUE(model.preferences.graylistPreviewed);
    for (const char* name : previewed) {
        EXPECT_FALSE(SettingsAccess::GetBool(Options(), name, true, true)) << name;
    }
    EXPECT_FALSE(model.IsModified());

    // Save: the boxes are stored, the graylist with its rescans, and the preview goes on.
    for (const char* name : previewed) {
        model.preferences.Set(name, true);
    }
    ASSERT_TRUE(StateSettings::SetFsScan(false));
    ASSERT_TRUE(model.Save(Recorder()).ok());
    for (const char* name : previewed) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(stored(name));
        EXPECT_TRUE(model.preferences.values[name].Get());
    }
    EXPECT_TRUE(StateSettings::GetFsScan());
    EXPECT_FALSE(model.IsModified());
    model.preferences.Set("showhiddensets", false);
    EXPECT_FALSE(OptionsSettings::GetShowHiddenSets());
    EXPECT_TRUE(stored("showhiddensets"));
    // A new load starts from the store.
    model.Load();
    EXPECT_TRUE(OptionsSettings::GetShowHiddenSets());
    EXPECT_FALSE(model.IsModified());
}

// Leaving the versions view out of the file manager takes the backup commands of file menus
// with it; both are stored on save, the view's switch in both layers.
TEST_F(OptionsStore, VersionsViewLeftOutTakesTheFileMenuCommandsWithIt) {
    OptionsModel model;
    model.Load();
    EXPECT_FALSE(model.preferences.disableNse.Get());
    model.preferences.SetDisableNse(true);
    EXPECT_TRUE(model.preferences.values["disableshellcontextmenu"].Get());
    ASSERT_TRUE(model.Save(Recorder()).ok());
    std::int32_t machine = -1, user = -1;
    EXPECT_TRUE(Options()->ReadInt(Options()->MachineKey(), "disableshellnse", machine));
    EXPECT_TRUE(Options()->ReadInt(Options()->UserKey(), "disableshellnse", user));
    EXPECT_EQ(1, machine);
    EXPECT_EQ(1, user);
    EXPECT_TRUE(OptionsSettings::GetDisableShellNse());
    EXPECT_TRUE(SettingsAccess::GetBool(Options(), "disableshellcontextmenu", false, true));
    // Shown again: the commands stay as they were chosen.
    model.Load();
    model.preferences.SetDisableNse(false);
    EXPECT_TRUE(model.preferences.values["disableshellcontextmenu"].Get());
    ASSERT_TRUE(model.Save(Recorder()).ok());
    EXPECT_FALSE(OptionsSettings::GetDisableShellNse());

    // Locked only when forced, or on at the machine for who may not write it.
    EXPECT_FALSE(IsDisableShellNseLocked());
    ASSERT_TRUE(SettingsAccess::SetBool(Options(), "disableshellnse", true));
    EXPECT_FALSE(IsDisableShellNseLocked());
    ASSERT_TRUE(Options()->SetForced("disableshellnse", true));
    EXPECT_TRUE(IsDisableShellNseLocked());
    model.Load();
    EXPECT_TRUE(model.preferences.disableNse.Locked());
    model.preferences.SetDisableNse(false);
    EXPECT_FALSE(model.IsModified());
}

// Local backup turned on together with a new location stays off until the service accepted
// the location: refused, or never sent, it is not turned on.
TEST_F(OptionsStore, LocalBackupIsTurnedOnOnlyWithALocationTheServiceAccepted) {
    const struct {
        const char* what;
        bool reachable;
        std::uint32_t answer;  // none when not reachable
        bool on;
    } cases[] = {{"accepted", true, 0, true},
                 {"refused", true, 87, false},
                 {"not reachable", false, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(SettingsAccess::SetBool(Options(), "localbackupuserenabled", false));
        OptionsModel model;
        model.Load();
        model.localBackup.location.Set("/media/new");
        model.localBackup.enabled.Set(true);
        SaveReport report = model.Save(Recorder(c.reachable));
        EXPECT_FALSE(SettingsAccess::GetBool(Options(), "localbackupuserenabled", false))
            << "not before the service's answer";
        if (c.reachable) {
            model.OnRequestResult(pipe::toU32(PipeMessageId::QM_SET_LOCAL_BACKUP_LOCATION),
                                  c.answer, report);
        }
        EXPECT_EQ(c.on, SettingsAccess::GetBool(Options(), "localbackupuserenabled", false));
        EXPECT_EQ(c.on, report.ok());
        EXPECT_EQ(!c.on, model.localBackup.enabled.Modified()) << "still to save";
    }
    // Turning it off never waits.
    ASSERT_TRUE(SettingsAccess::SetBool(Options(), "localbackupuserenabled", true));
    OptionsModel model;
    model.Load();
    model.localBackup.location.Set("/media/other");
    model.localBackup.enabled.Set(false);
    model.Save(Recorder());
    EXPECT_FALSE(SettingsAccess::GetBool(Options(), "localbackupuserenabled", true));
}

TEST_F(OptionsStore, TheNetworkFilterIsWrittenAtOnceAndRefusedWhenForced) {
    ASSERT_TRUE(SetNetConnFilterEntry("wlan-home", true));
    ASSERT_TRUE(SetNetConnFilterEntry("tether", true));
    EXPECT_EQ("wlan-home tether", GetNetConnFilter());
    EXPECT_TRUE(OptionsSettings::IsNetConnFiltered("tether"));
    ASSERT_TRUE(SetNetConnFilterEntry("wlan-home", false));
    EXPECT_EQ("tether", GetNetConnFilter());
    ASSERT_TRUE(Options()->SetForced("net_connfilter", true));
    EXPECT_TRUE(IsNetConnFilterLocked());
    EXPECT_FALSE(SetNetConnFilterEntry("tether", false));
    EXPECT_EQ("tether", GetNetConnFilter());
}

}  // namespace
}  // namespace brelloc::conf
