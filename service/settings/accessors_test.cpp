// The accessor families over real hives: names, defaults, round trips, forced and read-only
// queries, and the values the accessors repair or derive.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "service/settings/settings_testing.h"
#include "testing/support/wx_log_capture.h"

namespace {

// The value a value name holds in a section's machine layer, as text ("" when missing).
std::string rawText(const char* section, const char* name) {
    // Reads the key directly rather than through an accessor, so a check of the stored form does
    // not depend on the code under test.
    wxRegKey key(GetMachineRootKeyPath() + "\\" + section);
    wxRegKey::ValueType type = wxRegKey::Type_None;
    std::string bytes;
    // A missing key, a missing value and an empty text all come back as "". A test that must tell
    // them apart has to ask HasValue as well.
    if (!key.Exists() || !key.QueryRaw(name, &type, &bytes))
        return "";
    // A number is turned into signed decimal text, so a DWORD written as -5 compares equal to
    // "-5".
    if (type == wxRegKey::Type_Dword) {
        long value = 0;
        key.QueryValue(name, &value);
        return std::to_string(value);
    }
    // Terminators go first, so that they do not turn into trailing bars in the next step.
    while (!bytes.empty() && bytes.back() == '\0')
        bytes.pop_back();
    // The NULs left over separate list items. A stored list of a and b becomes "a|b", the same
    // form text() gives for a wxArrayString, so one expected string serves both checks.
    for (char& c : bytes) {
        if (c == '\0')
            c = '|';
    }
    return bytes;
}

// Stores a value behind the accessors' back, creating the section if needed. The ASSERT macros
// need a void function, and a failure leaves this helper without ending the calling test.
void writeRaw(const char* section, const wxString& name, const wxString& text) {
    wxRegKey key(GetMachineRootKeyPath() + "\\" + section);
    ASSERT_TRUE(key.Create());
    ASSERT_TRUE(key.SetValue(name, text));
}

// Counterpart of writeRaw for numbers: the long overload of SetValue stores a DWORD instead of
// text.
void writeRawInt(const char* section, const wxString& name, long value) {
    wxRegKey key(GetMachineRootKeyPath() + "\\" + section);
    ASSERT_TRUE(key.Create());
    ASSERT_TRUE(key.SetValue(name, value));
}

// The text() overloads bring every accessor result to a string, so that one table can hold getters
// of different return types.
std::string text(const wxString& value) {
    return value.utf8_string();
}
// The '\0' escape argument turns escaping off in wxJoin. An item that itself held a bar would be
// indistinguishable from two items.
std::string text(const wxArrayString& list) {
    return wxJoin(list, '|', '\0').utf8_string();
}
// An invalid date must not reach Format, so it gets a word of its own. Valid dates are compared to
// the whole second.
std::string text(const wxDateTime& time) {
    return time.IsValid() ? time.Format("%Y-%m-%d %H:%M:%S").utf8_string() : "invalid";
}
// Takes the numbers and bools, a bool giving "1" or "0". For strings, lists and dates the plain
// overloads above win, because a non-template is preferred on an equal match.
template <class T>
std::string text(T value) {
    return std::to_string(value);
}

wxArrayString listOf(std::initializer_list<const char*> items) {
    wxArrayString list;
    for (const char* item : items)
        list.push_back(item);
    return list;
}

// Prints as "2011-03-05 14:07:00", the text expected in the date rows. It has no fraction of a
// second, so nothing is lost when it is stored as text.
const wxDateTime kSomeTime(5, wxDateTime::Mar, 2011, 14, 7, 0);

// One row per stored value: what get returns while nothing is stored, a set call, and the text
// expected afterwards both in the hive and from get. The set argument should therefore be in
// range, or the accessor may change it.
struct AccessorCase {
    const char* section;
    const char* name;
    std::function<std::string()> get;
    std::string def;
    std::function<bool()> set;
    std::string stored;  // the raw value after set, and what get then reads
    // Fill in both queries or neither. The loop tests just this one for null before it calls
    // readOnly too.
    std::function<bool()> forced = nullptr;
    std::function<bool()> readOnly = nullptr;
};

// The lambda evaluates the expression anew on every call, which lets one row read the default
// first and the stored value later.
#define GETTER(expr) [] { return text(expr); }
// Fits any bool expression, so the forced and read-only queries use it as well. Commas in the
// expression must sit inside parentheses, as in listOf({"a", "b"}), because braces alone do not
// shield them from the preprocessor.
#define SETTER(expr) [] { return (expr); }

class AccessorsTest : public SettingsTestRoot {};

// Runs each row through the same steps: default, set, stored form, read back and, where the row
// has the queries, forcing. The rows share one set of hives, so a value must still be unset when
// its row comes up. A setter that also writes another row's value would break that row if it comes
// later.
TEST_F(AccessorsTest, DefaultsRoundTripsAndQueries) {
    // Formatted by the same text() as the getter's result, so the expected string follows the time
    // zone of the machine running the test.
    std::string epoch = text(wxDateTime(static_cast<time_t>(0)));
    const AccessorCase cases[] = {
        {"state", "set_scan", GETTER(StateSettings::GetSetScan()), "1",
         SETTER(StateSettings::SetSetScan(false)), "0"},
        {"state", "dpapi", GETTER(StateSettings::GetDpapi()), "1",
         SETTER(StateSettings::ClearDpapi()), "0"},
        {"state", "need_scancache", GETTER(StateSettings::GetNeedScancache()), "1",
         SETTER(StateSettings::SetNeedScancache()), "1"},
        {"state", "manifestnumber", GETTER(StateSettings::GetManifestNumber()), "0",
         SETTER(StateSettings::SetManifestNumber(7)), "7"},
        {"state", "numfilesinlocalbackupstore",
         GETTER(StateSettings::GetNumFilesInLocalBackupStore()), "-1",
         SETTER(StateSettings::SetNumFilesInLocalBackupStore(3)), "3"},
        {"state", "interruptedsize", GETTER(StateSettings::GetInterruptedSize()), "-1",
         SETTER(StateSettings::SetInterruptedSize(123456789012LL)), "123456789012"},
        {"state", "site", GETTER(StateSettings::GetSite()), "",
         SETTER(StateSettings::SetSite("s1")), "s1"},
        {"state", "enqueuedsets", GETTER(StateSettings::GetEnqueuedSets()), "",
         SETTER(StateSettings::SetEnqueuedSets(listOf({"a", "b"}))), "a|b"},
        {"state", "lastscan", GETTER(StateSettings::GetLastScan()), epoch,
         SETTER(StateSettings::SetLastScan(kSomeTime)), "2011-03-05 14:07:00"},
        {"state", "lastsimplemap", GETTER(StateSettings::GetLastSimpleMap()), "invalid",
         SETTER(StateSettings::SetLastSimpleMap(kSomeTime)), "2011-03-05 14:07:00"},
        {"state", "lastrebase", GETTER(StateSettings::GetLastRebase()), "invalid",
         SETTER(StateSettings::SetLastRebase(kSomeTime)), "2011-03-05 14:07:00"},
        {"state", "last_changes_recovered", GETTER(StateSettings::GetLastChangesRecovered()), "0",
         SETTER(StateSettings::SetLastChangesRecovered(1700000000)), "1700000000"},
        {"state", "partnerid", GETTER(StateSettings::GetPartnerId()), "-1",
         SETTER(StateSettings::SetPartnerId(1234)), "1234"},
        {"cache", "bandwidth", GETTER(CacheSettings::GetBandwidth()), "1048576",
         SETTER(CacheSettings::SetBandwidth(2000000)), "2000000"},
        {"cache", "dataretention_days", GETTER(CacheSettings::GetDataRetentionDays()), "30",
         SETTER(CacheSettings::SetDataRetentionDays(60)), "60"},
        {"scheduling", "automatic", GETTER(SchedulingSettings::GetAutomatic()), "1",
         SETTER(SchedulingSettings::SetAutomatic(false)), "0",
         SETTER(SchedulingSettings::IsAutomaticForced()),
         SETTER(SchedulingSettings::IsAutomaticReadOnly())},
        {"scheduling", "scheduled_interval", GETTER(SchedulingSettings::GetScheduledInterval()),
         "1", SETTER(SchedulingSettings::SetScheduledInterval(3)), "3",
         SETTER(SchedulingSettings::IsScheduledIntervalForced()),
         SETTER(SchedulingSettings::IsScheduledIntervalReadOnly())},
        {"scheduling", "scheduled_day", GETTER(SchedulingSettings::GetScheduledDay()), "0",
         SETTER(SchedulingSettings::SetScheduledDay(3)), "3",
         SETTER(SchedulingSettings::IsScheduledDayForced()),
         SETTER(SchedulingSettings::IsScheduledDayReadOnly())},
        {"scheduling", "automatic_min_idle", GETTER(SchedulingSettings::GetAutomaticMinIdle()),
         "30", SETTER(SchedulingSettings::SetAutomaticMinIdle(45)), "45"},
        {"options", "suspend", GETTER(OptionsSettings::GetSuspend()), "0",
         SETTER(OptionsSettings::SetSuspend(true)), "1", SETTER(OptionsSettings::IsSuspendForced()),
         SETTER(OptionsSettings::IsSuspendReadOnly())},
        {"options", "pelkfactor", GETTER(OptionsSettings::GetPelkFactor()), "100",
         SETTER(OptionsSettings::SetPelkFactor(50)), "50",
         SETTER(OptionsSettings::IsPelkFactorForced()),
         SETTER(OptionsSettings::IsPelkFactorReadOnly())},
        {"options", "localbackuppath", GETTER(OptionsSettings::GetLocalBackupPath()), "",
         SETTER(OptionsSettings::SetLocalBackupPath("/mnt/backup")), "/mnt/backup",
         SETTER(OptionsSettings::IsLocalBackupPathForced()),
         SETTER(OptionsSettings::IsLocalBackupPathReadOnly())},
        {"options", "log.tracemask", GETTER(OptionsSettings::GetLogTraceMask()), "",
         SETTER(OptionsSettings::SetLogTraceMask("http")), "http",
         SETTER(OptionsSettings::IsLogTraceMaskForced()),
         SETTER(OptionsSettings::IsLogTraceMaskReadOnly())},
        {"options", "throttle", GETTER(OptionsSettings::GetThrottle()), "0:86400:-1:2047",
         SETTER(OptionsSettings::SetThrottle("28800:61200:128000:62")), "28800:61200:128000:62",
         SETTER(OptionsSettings::IsThrottleForced()),
         SETTER(OptionsSettings::IsThrottleReadOnly())},
        {"options", "suspend_hours", GETTER(OptionsSettings::GetSuspendHours()), "6",
         SETTER(OptionsSettings::SetSuspendHours(2)), "2"},
        {"options", "rebase", GETTER(OptionsSettings::GetRebase()), "1",
         SETTER(OptionsSettings::SetRebase(false)), "0"},
        {"options", "proxy", GETTER(OptionsSettings::GetProxy()), "",
         SETTER(OptionsSettings::SetProxy("p:3128")), "p:3128"},
    };
    // The trace adds the section and name, such as "state.site", to each failure, since all rows
    // fail on the same source lines.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "." + c.name);
        EXPECT_EQ(c.def, c.get());
        // Checked after the read on purpose: returning a default must not write it to the hive.
        EXPECT_EQ("", rawText(c.section, c.name));
        // Nothing has been forced for this value yet. Forced values of earlier rows are still in
        // place, so this also shows that forcing one value leaves the others alone.
        if (c.forced) {
            EXPECT_FALSE(c.forced());
            EXPECT_FALSE(c.readOnly());
        }
        // Fatal, because the comparisons that follow mean nothing if the write failed.
        ASSERT_TRUE(c.set());
        EXPECT_EQ(c.stored, rawText(c.section, c.name));
        EXPECT_EQ(c.stored, c.get());
        if (c.forced) {
            // Forced values sit side by side in one key, with the section as part of the value
            // name, for example "scheduling.automatic". The number 1 is written even for text
            // options, since just the forced query is checked afterwards, not the value read.
            wxRegKey forced(GetForcedRootKeyPath());
            ASSERT_TRUE(forced.Create());
            ASSERT_TRUE(forced.SetValue(wxString(c.section) + "." + c.name, 1L));
            EXPECT_TRUE(c.forced());
        }
    }
}

// This test stores nothing, so each getter must fall back to its built-in default. The first table
// cannot hold these rows, as it needs a setter for each.
TEST_F(AccessorsTest, GetterOnlyValuesTakeTheirDefaults) {
    // Needs no section, because the hive is not inspected here. The name merely labels a failure.
    struct Case {
        const char* name;
        std::function<std::string()> get;
        std::string def;
    } cases[] = {
        {"speedcap", GETTER(OptionsSettings::GetSpeedCap()), "1048576"},
        {"tempextra", GETTER(OptionsSettings::GetTempExtra()), "104857600"},
        {"networksharesupport", GETTER(OptionsSettings::GetNetworkShareSupport()), "1"},
        {"vsstimeout", GETTER(OptionsSettings::GetVssTimeout()), "240"},
        {"localbackupmaxarchivesize", GETTER(OptionsSettings::GetLocalBackupMaxArchiveSize()),
         "-1"},
        {"scan_frequency", GETTER(OptionsSettings::GetScanFrequency()), "7"},
        {"warning_days", GETTER(OptionsSettings::GetWarningDays()), "7"},
        {"censor_log", GETTER(OptionsSettings::GetCensorLog()), "1"},
        {"scheduled_range", GETTER(SchedulingSettings::GetScheduledRange()), "15"},
        {"scheduled_randomOffset", GETTER(SchedulingSettings::GetScheduledRandomOffset()), "22"},
        {"carrier", GETTER(StateSettings::GetCarrier()), ""},
        {"encryption_type", GETTER(UserInfoSettings::GetEncryptionType()),
         std::to_string(0x40000000)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.def, c.get()) << c.name;
}

// Covers two ways to treat a bad stored value. A repair writes the corrected value back:
// automatic_interval 60 reads as 120 and is then stored as 120. A clamp changes only the result:
// scheduled_range 3 reads as 5 and stays 3 in the hive.
TEST_F(AccessorsTest, StoredValuesAreRepairedOrClamped) {
    // Has to exist before the table runs, because the warning looked for below is logged while a
    // value is being read.
    testing_support::WxLogCapture log;
    struct Case {
        const char* section;
        const char* name;
        long stored;  // written as a DWORD, or as text for the 64-bit values
        bool asText;
        std::function<std::string()> get;
        std::string read;
        // Equal to read where the getter repairs the value, equal to stored where it leaves the
        // hive alone.
        std::string afterwards;  // the raw value after the read
    } cases[] = {
        {"scheduling", "automatic_interval", 60, false,
         GETTER(SchedulingSettings::GetAutomaticInterval()), "120", "120"},
        {"scheduling", "automatic_interval", 1440, false,
         GETTER(SchedulingSettings::GetAutomaticInterval()), "1440", "1440"},
        {"scheduling", "automatic_max_load", -5, true,
         GETTER(SchedulingSettings::GetAutomaticMaxLoad()), "0", "0"},
        {"scheduling", "automatic_max_load", 150, true,
         GETTER(SchedulingSettings::GetAutomaticMaxLoad()), "100", "100"},
        {"scheduling", "automatic_min_idle", 0, true,
         GETTER(SchedulingSettings::GetAutomaticMinIdle()), "1", "1"},
        {"scheduling", "scheduled_range", 3, false, GETTER(SchedulingSettings::GetScheduledRange()),
         "5", "3"},
        {"scheduling", "scheduled_day", 9, false, GETTER(SchedulingSettings::GetScheduledDay()),
         "0", "9"},
        {"scheduling", "scheduled_interval", -3, true,
         GETTER(SchedulingSettings::GetScheduledInterval()), "1", "-3"},
        {"options", "pelkfactor", 250, false, GETTER(OptionsSettings::GetPelkFactor()), "100",
         "250"},
        {"options", "pelkfactor", -5, false, GETTER(OptionsSettings::GetPelkFactor()), "0", "-5"},
        {"options", "pipelinedepth", 0, false, GETTER(OptionsSettings::GetPipelineDepth()), "1",
         "0"},
        {"options", "pipelinedepth", 10000, false, GETTER(OptionsSettings::GetPipelineDepth()),
         "500", "10000"},
        {"options", "restorepipelinedepth", 64, false,
         GETTER(OptionsSettings::GetRestorePipelineDepth()), "32", "64"},
        {"options", "loglevel", 9, false, GETTER(OptionsSettings::GetLogLevel(4)), "4", "9"},
        {"options", "loglevel", 7, false, GETTER(OptionsSettings::GetLogLevel(4)), "7", "7"},
        {"options", "drp_max_increment", 1, false, GETTER(OptionsSettings::GetDrpMaxIncrement()),
         "1048576", "1"},
    };
    // A bad value does not always go to the nearest limit. Pipeline depth 10000 becomes 500, but
    // scheduled_day 9 becomes 0 and log level 9 becomes the 4 passed by the caller. Rows with the
    // same name overwrite one another, so each writes its own input first.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + std::to_string(c.stored));
        if (c.asText)
            writeRaw(c.section, c.name, wxString::Format("%ld", c.stored));
        else
            writeRawInt(c.section, c.name, c.stored);
        // The read must come before the check of the hive, since it is the getter that carries out
        // the repair.
        EXPECT_EQ(c.read, c.get());
        EXPECT_EQ(c.afterwards, rawText(c.section, c.name));
    }
    log.flush();
    // Other reads may log too, so the message can be anywhere in the capture, at any level. It
    // quotes the value 60, which ties it to the first row and not to the valid 1440.
    bool warned = false;
    for (const auto& [level, message] : log.messages())
        warned |=
            message == "Scheduling option automatic_interval value 60 was outside expected range.";
    EXPECT_TRUE(warned);
    // The setter limits its argument before storing: 120 arrives in the hive as 100. The getter,
    // in contrast, left the 250 of the table untouched.
    ASSERT_TRUE(OptionsSettings::SetPelkFactor(120));
    EXPECT_EQ("100", rawText("options", "pelkfactor"));
    // The table left a range of 3 behind, so a known one is stored first. The offset is held to
    // twice the range: with 15, a stored 40 reads as 30.
    writeRawInt("scheduling", "scheduled_range", 15);
    writeRawInt("scheduling", "scheduled_randomOffset", 40);
    EXPECT_EQ(30, SchedulingSettings::GetScheduledRandomOffset());
}

// Reads options that depend on both the user and the machine layer, then options whose text is
// split into parts.
TEST_F(AccessorsTest, ValuesCombinedFromTwoLayersOrParsed) {
    // Writes to the user layer, which writeRawInt cannot reach. As there, a failed ASSERT leaves
    // just the lambda.
    auto setUser = [](const char* name, long value) {
        wxRegKey key(GetUserRootKeyPath() + "\\options");
        ASSERT_TRUE(key.Create());
        ASSERT_TRUE(key.SetValue(name, value));
    };
    // Automatic login is on by default, and a 0 in either layer turns it off: first the user's 0
    // alone, then the machine's 0 against a user's 1.
    EXPECT_TRUE(OptionsSettings::GetAutoLogin());
    setUser("autologin", 0);
    EXPECT_FALSE(OptionsSettings::GetAutoLogin());
    setUser("autologin", 1);
    writeRawInt("options", "autologin", 0);
    EXPECT_FALSE(OptionsSettings::GetAutoLogin());
    // The other way round from automatic login: off by default, and a 1 in the user layer is
    // enough to switch it on.
    EXPECT_FALSE(OptionsSettings::GetDisableShellNse());
    setUser("disableshellnse", 1);
    EXPECT_TRUE(OptionsSettings::GetDisableShellNse());

    // Two fields are not taken as attempts and delay. "5:100" gives 2 attempts, a base delay of
    // 2500 ms and a factor of 1.
    writeRaw("options", "interactiveretryparams", "5:100");
    RetryParams two = OptionsSettings::GetInteractiveRetryParams();
    EXPECT_EQ(2, two.attempts);
    EXPECT_EQ(2500, two.baseDelayMs);
    EXPECT_FLOAT_EQ(1.0f, two.factor);
    // Three fields map straight to attempts, delay in milliseconds and factor.
    writeRaw("options", "noninteractiveretryparams", "4:250:1.5");
    RetryParams three = OptionsSettings::GetNonInteractiveRetryParams();
    EXPECT_EQ(4, three.attempts);
    EXPECT_EQ(250, three.baseDelayMs);
    EXPECT_FLOAT_EQ(1.5f, three.factor);

    // Names are separated by spaces, and the trailing ones must do no harm. A name has to match as
    // a whole, so "eth" is not filtered although "eth1" is.
    writeRaw("options", "net_connfilter", "wlan0 eth1  ");
    // Types are separated by commas and compared as whole numbers: 71 matches, while 7 must not
    // match as a part of 71.
    writeRaw("options", "net_iftype", "6,71");
    EXPECT_TRUE(OptionsSettings::IsNetConnFiltered("eth1"));
    EXPECT_FALSE(OptionsSettings::IsNetConnFiltered("eth"));
    EXPECT_TRUE(OptionsSettings::IsNetIfTypeFiltered(71));
    EXPECT_FALSE(OptionsSettings::IsNetIfTypeFiltered(7));
    EXPECT_TRUE(OptionsSettings::HasNetworkFilter());

    // Cleanup is needed as long as nothing is recorded, and setting the mark ends that.
    EXPECT_TRUE(OptionsSettings::NeedCleanupManifest());
    ASSERT_TRUE(OptionsSettings::SetManifestCleaned());
    EXPECT_FALSE(OptionsSettings::NeedCleanupManifest());
}

TEST_F(AccessorsTest, StateListsDatesAndDerivedValues) {
    // A single target is enough to count as seed work, and storing an empty list takes it away
    // again.
    ASSERT_TRUE(StateSettings::SetDataSeedTarget(listOf({"x"})));
    EXPECT_TRUE(StateSettings::HasDataSeedWork());
    ASSERT_TRUE(StateSettings::SetDataSeedTarget(wxArrayString()));
    EXPECT_EQ("", rawText("state", "dataseedtarget"));
    EXPECT_FALSE(StateSettings::HasDataSeedWork());
    ASSERT_TRUE(StateSettings::SetEnqueuedSets(wxArrayString()));
    // rawText cannot tell an empty list from a missing value, so the key is asked directly.
    // Storing an empty list keeps the value, and it reads back as no items rather than one empty
    // item.
    wxRegKey state(GetMachineRootKeyPath() + "\\state");
    EXPECT_TRUE(state.HasValue("enqueuedsets"));
    EXPECT_TRUE(StateSettings::GetEnqueuedSets().empty());

    // An invalid time is stored as empty text; the next read stores the current time.
    ASSERT_TRUE(StateSettings::SetSuspendedDate(wxDateTime()));
    EXPECT_EQ("", rawText("state", "suspended_date"));
    // The second of slack allows for a date cut to whole seconds, which could otherwise fall just
    // before the moment taken here.
    wxDateTime before = wxDateTime::Now() - wxTimeSpan::Seconds(1);
    wxDateTime suspended = StateSettings::GetSuspendedDate();
    EXPECT_TRUE(suspended >= before);
    // The date returned and the date stored must be the same one, so that later reads do not move
    // the suspension forward.
    EXPECT_EQ(text(suspended), rawText("state", "suspended_date"));

    // Without a partner id the login name is empty, not a lone space.
    EXPECT_EQ("", text(StateSettings::GetLoginName()));
    ASSERT_TRUE(StateSettings::SetPartnerId(1234));
    EXPECT_EQ("1234 ", text(StateSettings::GetLoginName()));  // no codec: no user name
}

// The moment is passed in, so the limits can be tested to the minute without depending on the
// clock.
TEST_F(AccessorsTest, FullScanIsDueAfterTheFrequencyOrSoonerAfterARecovery) {
    wxDateTime now(10, wxDateTime::Jun, 2026, 12, 0, 0);
    EXPECT_TRUE(StateSettings::IsFullScanDue(now));  // never scanned
    writeRaw("options", "scan_frequency", "7");
    // With a frequency of 7, a scan 6 days and 60 minutes old is already due, so the limit lies
    // below seven full days. Five days are too few.
    ASSERT_TRUE(StateSettings::SetLastScan(now - wxTimeSpan::Days(6) - wxTimeSpan::Minutes(60)));
    EXPECT_TRUE(StateSettings::IsFullScanDue(now));
    ASSERT_TRUE(StateSettings::SetLastScan(now - wxTimeSpan::Days(5)));
    EXPECT_FALSE(StateSettings::IsFullScanDue(now));
    // Changes recovered two days ago: due once a day and 59 minutes have passed.
    ASSERT_TRUE(StateSettings::SetLastChangesRecovered((now - wxTimeSpan::Days(2)).GetTicks()));
    // The two ages differ by one minute and pin the limit between them. Both are far below the
    // five days that were not due above, so it is the recovery that makes the scan due.
    ASSERT_TRUE(StateSettings::SetLastScan(now - wxTimeSpan::Days(1) - wxTimeSpan::Minutes(59)));
    EXPECT_TRUE(StateSettings::IsFullScanDue(now));
    ASSERT_TRUE(StateSettings::SetLastScan(now - wxTimeSpan::Days(1) - wxTimeSpan::Minutes(58)));
    EXPECT_FALSE(StateSettings::IsFullScanDue(now));
}

TEST_F(AccessorsTest, ContainerChangeDropsPendingSeedWork) {
    // Rebase is on by default, so it is turned off first. Otherwise the change of container could
    // not be seen to turn it on.
    ASSERT_TRUE(OptionsSettings::SetRebase(false));
    ASSERT_TRUE(StateSettings::SetDataSeedPending(listOf({"p"})));
    ASSERT_TRUE(StateSettings::SetContainer(6));  // from 0: nothing else happens
    EXPECT_FALSE(StateSettings::GetDataSeedPending().empty());
    EXPECT_FALSE(OptionsSettings::GetRebase());
    // A move from one non-zero container to another, 6 to 5, empties the pending list and requests
    // a rebase, besides storing the new number.
    ASSERT_TRUE(StateSettings::SetContainer(5));
    EXPECT_TRUE(StateSettings::GetDataSeedPending().empty());
    EXPECT_TRUE(OptionsSettings::GetRebase());
    EXPECT_EQ(5, StateSettings::GetContainer());
}

TEST_F(AccessorsTest, FoldersAndFilePaths) {
    // The data folder does not exist yet: no path at all, never one in "/".
    EXPECT_EQ("", GetDataFilePath(DATA_FILE_STATE));
    // The same lookup that just gave an empty path must now succeed, so a failed one must not be
    // remembered.
    std::filesystem::create_directories(platform::serviceDataDir());
    std::filesystem::create_directories(platform::serviceConfigDir());
    EXPECT_EQ(wxString((platform::serviceDataDir() / "state.dat").string()),
              GetDataFilePath(DATA_FILE_STATE));
    EXPECT_EQ(wxString((platform::serviceConfigDir() / "brellockey.dat").string()),
              GetConfigFilePath(CONFIG_FILE_USER_KEY));
    // Numbers without a file give an empty path, not the path of the folder itself.
    EXPECT_EQ("", GetDataFilePath(11));
    EXPECT_EQ("", GetConfigFilePath(4));
    // A configured folder wins.
    ResetSettingsFoldersForTesting();
    // The folder is created before it is configured, in keeping with the rule above that a folder
    // which does not exist gives no path.
    auto elsewhere = m_root / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    ASSERT_TRUE(RootSettings::SetMachineName("m"));  // the root key exists by now
    wxRegKey root(GetMachineRootKeyPath());
    // The trailing slash is deliberate: the resulting path must still have a single separator
    // before the file name.
    ASSERT_TRUE(root.SetValue("DataPath", wxString(elsewhere.string() + "/")));
    EXPECT_EQ(wxString((elsewhere / "manifest.dat").string()), GetDataFilePath(DATA_FILE_MANIFEST));
    EXPECT_EQ("m", RootSettings::GetMachineName());

    // Plain names must match in full, while "VSS/" is a prefix that reserves itself and whatever
    // follows it.
    for (const char* name : {"simple.map", "client.log", "conf.dat", "VSS/", "VSS/x"}) {
        EXPECT_TRUE(IsReservedDataFileName(name)) << name;
    }
    // Shorter than the prefix, the prefix elsewhere, near misses.
    for (const char* name : {"Simple.map", "conf.dat.bak", "VSS", "VS", "", "/VSS/x", "vss/x"}) {
        // Matching is case-sensitive, so "Simple.map" and "vss/x" are not reserved, and neither is
        // the empty name.
        EXPECT_FALSE(IsReservedDataFileName(name)) << name;
    }
}

}  // namespace
