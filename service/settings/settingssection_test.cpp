/*
 * Checks SettingsSection against a registry kept under a temporary test root. A test usually
 * writes a value through the section, through a separate wxRegKey or through a second process,
 * then reads it back and compares. The raw and peer writes change the registry behind the
 * section's back, so a right answer shows that change notification emptied the cache, and an old
 * one that a pin is in force. The secret codec and the injected faults are process-wide, so the
 * tests that set them also clear them before they end.
 */
#include "service/settings/settingssection.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/locations.h"
#include "platform/registry.h"
#include "platform/wait.h"
#include "service/settings/settings_testing.h"
#include "testing/support/beside_program.h"
#include "testing/support/testing.h"
#include "testing/support/wx_log_capture.h"

namespace {

// Writes through another process, as the service and the programs do to each other.
void writeFromPeer(const std::string& section, const std::string& name, const std::string& text) {
    // Waiting for the child to exit makes the peer's write complete before the caller's next read.
    // A failed ASSERT here leaves only this helper, not the calling test.
    pid_t pid = testing_support::spawnProcess({SETTINGS_PEER_PATH, section, name, text});
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "peer failed";
}

// Writes straight into a layer's key, bypassing any section's caches and pins.
void writeRaw(const wxString& key, const wxString& name, const wxString& text) {
    // Create also opens a key that already exists, so the helper works for first and repeated
    // writes. The section under test learns of the write only through its change notification.
    wxRegKey raw(key);
    ASSERT_TRUE(raw.Create());
    ASSERT_TRUE(raw.SetValue(name, text));
}

// The long overload of SetValue stores a REG_DWORD, where the text helper stores a REG_SZ. Tests
// pick between them to control the stored type.
void writeRawInt(const wxString& key, const wxString& name, long value) {
    wxRegKey raw(key);
    ASSERT_TRUE(raw.Create());
    ASSERT_TRUE(raw.SetValue(name, value));
}

// Both paths name the "options" key, so they match only sections built with that name; the "state"
// test builds its own path.
class SettingsSectionTest : public SettingsTestRoot {
protected:
    wxString machine() { return GetMachineRootKeyPath() + "\\options"; }
    wxString user() { return GetUserRootKeyPath() + "\\options"; }
};

TEST_F(SettingsSectionTest, AnotherProcessWriteIsSeenByTheNextRead) {
    SettingsSection section("options", true);
    // This read caches the absence of the value, so the write that follows has a stale entry to
    // clear.
    EXPECT_EQ("none", section.GetString("proxy", "none"));
    section.SetString("proxy", "a:1");
    EXPECT_EQ("a:1", section.GetString("proxy", "none"));  // the writer's own cache emptied
    writeFromPeer("options", "proxy", "b:2");
    EXPECT_EQ("b:2", section.GetString("proxy", "none"));
    // Value names ignore case: the peer writes "Proxy", the read asks for "PROXY", and neither the
    // cached "b:2" nor the default may come back.
    writeFromPeer("options", "Proxy", "c:3");
    EXPECT_EQ("c:3", section.GetString("PROXY", "none"));
}

TEST_F(SettingsSectionTest, ChangeEventFiresForAnotherProcessWrite) {
    SettingsSection watcher("options", true);
    wxRegKey key(machine());
    platform::HANDLE event = key.GetChangeEvent(false, platform::REG_NOTIFY_CHANGE_LAST_SET);
    ASSERT_NE(nullptr, event);
    EXPECT_FALSE(key.HasChanged());
    // From here on the test makes no HasChanged call or section read that could notice the write.
    // The wait returns as soon as the event is signalled; 10000 ms is only the limit for a failing
    // run.
    writeFromPeer("options", "thost", "h");
    // Nobody in this process asks: the watcher thread must signal on its own.
    EXPECT_EQ(platform::WAIT_OBJECT_0, platform::WaitForSingleObject(event, 10000));
}

TEST_F(SettingsSectionTest, UserFirstReadsTakeTheUserLayerUnlessForced) {
    SettingsSection section("options", true);
    writeRaw(machine(), "mui", "de");
    // Only the machine has it: user-first gives the machine value, and follows its changes.
    EXPECT_EQ("de", section.GetString("mui", "", true));
    // The earlier user-first read was answered by the machine layer, so a copy kept for the user
    // layer must go when the machine value changes.
    writeRaw(machine(), "mui", "fr");
    EXPECT_EQ("fr", section.GetString("mui", "", true));
    // The user layer's absence was cached by the reads above and must be dropped once a user value
    // appears.
    writeRaw(user(), "mui", "it");
    EXPECT_EQ("it", section.GetString("mui", "", true));
    EXPECT_EQ("fr", section.GetString("mui", "", false));
    // The user value "it" stays in place, yet the forced flag makes the user-first read return the
    // machine's "fr" again.
    ASSERT_TRUE(section.SetForced("mui", true));
    EXPECT_TRUE(section.IsForced("mui"));
    EXPECT_EQ("fr", section.GetString("mui", "", true));
}

TEST_F(SettingsSectionTest, ForcedWritesArePinnedUntilCleared) {
    SettingsSection section("options", true);
    ASSERT_TRUE(section.SetForced("speedcap", true));
    // The flag is already set, so this write is pinned as well as stored. The raw 9000 then
    // reaches the registry but reads keep giving 5000 until the pins are cleared.
    ASSERT_TRUE(section.SetInt64("speedcap", 5000));
    writeRaw(machine(), "speedcap", "9000");
    EXPECT_EQ(5000, section.GetInt64("speedcap", 0));
    section.ClearPinnedValues();
    EXPECT_EQ(9000, section.GetInt64("speedcap", 0));
    // The flag pinned by SetForced went too, but the registry still holds it.
    EXPECT_TRUE(section.IsForced("speedcap"));
    // Forced flags of different sections share one key, so the value name carries the section as a
    // prefix. Deleting it drops both the stored flag and its cached state.
    EXPECT_TRUE(section.DeleteValue(section.ForcedKey(), "options.speedcap"));
    EXPECT_FALSE(section.IsForced("speedcap"));
    EXPECT_TRUE(section.DeleteValue(section.MachineKey(), "never-there"));
}

TEST_F(SettingsSectionTest, HeldValueStandsInForTheKeyUntilReleased) {
    SettingsSection section("options", true);
    // Both layers start with a stored 0, so a held write that leaked into the registry would show
    // up as 1 in the checks below.
    writeRawInt(machine(), "graylist", 0);
    writeRawInt(user(), "showhiddensets", 0);
    section.HoldValue("graylist", 0);
    section.HoldValue("showhiddensets", 0);
    // Writes to either layer change only the held value; reads of any order and default see it,
    // ahead of a forced value.
    EXPECT_TRUE(section.SetBool("graylist", true));
    EXPECT_TRUE(section.WriteInt(section.UserKey(), "showhiddensets", 1));
    ASSERT_TRUE(section.SetForced("graylist", true));
    EXPECT_TRUE(section.GetBool("graylist", false));
    EXPECT_EQ(1, section.GetInt("showhiddensets", 7, true));
    std::int32_t stored = -1;
    // ReadInt is a layer primitive and looks past held values, so it shows the stored 0 while
    // GetBool reports the held 1.
    EXPECT_TRUE(section.ReadInt(section.MachineKey(), "graylist", stored));
    EXPECT_EQ(0, stored);
    wxRegKey raw(user());
    long rawValue = -1;
    ASSERT_TRUE(raw.QueryValue("showhiddensets", &rawValue));
    EXPECT_EQ(0, rawValue);
    // Text is never held.
    EXPECT_TRUE(section.SetString("graylist", "1"));

    // The release returns the last value written while held, 1, not the 0 that HoldValue started
    // with. The second release finds nothing held.
    EXPECT_EQ(std::optional<std::int32_t>(1), section.ReleaseHeldValue("graylist"));
    EXPECT_EQ(std::nullopt, section.ReleaseHeldValue("graylist"));
    EXPECT_TRUE(section.GetBool("graylist", false));  // the text written above
    // With nothing held, the write reaches the machine layer again. The next read passes true as
    // its default so that false can only come from the stored value.
    ASSERT_TRUE(section.SetBool("graylist", false));
    EXPECT_FALSE(section.GetBool("graylist", true));
    // A release writes nothing: the held toggle is dropped.
    EXPECT_EQ(std::optional<std::int32_t>(1), section.ReleaseHeldValue("showhiddensets"));
    EXPECT_FALSE(section.GetBool("showhiddensets", true, true));
}

TEST_F(SettingsSectionTest, MissingValueGivesEachCallerItsOwnDefault) {
    SettingsSection section("options", true);
    EXPECT_EQ(5, section.GetInt("absent", 5));
    // The first read caches that the value is missing, not the 5 it returned, so this caller gets
    // 7.
    EXPECT_EQ(7, section.GetInt("absent", 7));
    EXPECT_EQ("x", section.GetString("absent", "x", true));
    EXPECT_EQ("y", section.GetString("absent", "y", true));
    EXPECT_TRUE(section.GetBool("absent", true));
    EXPECT_FALSE(section.GetBool("absent", false));
}

TEST_F(SettingsSectionTest, NumbersReadFromTextAndDwords) {
    SettingsSection section("options", true);
    struct Case {
        const char* text;
        bool found;
        std::int32_t value;
    } ints[] = {
        {"0x10", true, 16},
        {"010", true, 8},
        {"-5", true, -5},
        {"12abc", false, 0},
        {"", false, 0},
        {"4294967295", true, -1},
        {"4294967296", false, 0},
        {"-2147483649", false, 0},
        {"99999999999", false, 0},
    };
    // The 42 stands for "not found". 4294967295 fits a DWORD and its bits read as -1, while
    // 4294967296 and -2147483649 lie just outside the accepted range and give the default.
    for (const auto& c : ints) {
        writeRaw(machine(), "n", c.text);
        EXPECT_EQ(c.found ? c.value : 42, section.GetInt("n", 42)) << c.text;
    }
    struct Case64 {
        const char* text;
        std::int64_t value;  // 42 = the default
    } wide[] = {
        {"12abc", 12}, {"  -7", -7}, {"", 42}, {"letters", 42}, {"9223372036854775807", INT64_MAX}};
    for (const auto& c : wide) {
        writeRaw(machine(), "w", c.text);
        EXPECT_EQ(c.value, section.GetInt64("w", 42)) << c.text;
        // Asking again with another default tells a real miss from a cached 42.
        if (c.value == 42) {
            EXPECT_EQ(43, section.GetInt64("w", 43)) << c.text;
        }
    }
    writeRawInt(machine(), "d", 1);
    EXPECT_TRUE(section.GetBool("d", false));
    EXPECT_EQ(1, section.GetInt64("d", 0) + 1);  // a DWORD is not 64-bit text: the default
    // 1LL << 33 needs more than 32 bits; the write must fail, since cutting it to a DWORD would
    // store 0.
    EXPECT_FALSE(section.WriteInt(section.MachineKey(), "big", 1LL << 33));
}

TEST_F(SettingsSectionTest, ExpandableTextAndListsRoundTrip) {
    SettingsSection section("state", true);
    {
        wxRegKey raw(GetMachineRootKeyPath() + "\\state");
        ASSERT_TRUE(raw.Create());
        // The explicit length of 18 keeps the two trailing NULs in the stored data: 14 characters
        // for the variable, 2 for "/x" and 2 NULs. The read must expand the variable and drop the
        // NULs.
        ASSERT_EQ(platform::ERROR_SUCCESS,
                  platform::RegSetValueEx(raw.GetHkey(), "path", platform::REG_EXPAND_SZ,
                                          std::string("%BRELLOC_ROOT%/x\0\0", 18)));
    }
    EXPECT_EQ(wxString(m_root.path().string() + "/x"), section.GetString("path", ""));
    wxArrayString list;
    list.push_back("a");
    // REG_MULTI_SZ normally ends at an empty string, so an empty item in the middle shows that "b"
    // is not lost.
    list.push_back("");
    list.push_back("b");
    ASSERT_TRUE(section.WriteList(section.MachineKey(), "l", list));
    wxArrayString back;
    ASSERT_TRUE(section.ReadList(section.MachineKey(), "l", back));
    EXPECT_EQ(list, back);
    ASSERT_TRUE(section.WriteList(section.MachineKey(), "l", wxArrayString()));
    // An empty list counts as found, and the read must replace the three items still in the out
    // value.
    ASSERT_TRUE(section.ReadList(section.MachineKey(), "l", back));
    EXPECT_TRUE(back.empty());
}

// A write that would store what is there already commits nothing (no change is announced);
// one that changes the value or only its type is written.
TEST_F(SettingsSectionTest, UnchangedValuesAreNotWrittenAgain) {
    SettingsSection section("options", true);
    wxArrayString list;
    list.push_back("a");
    list.push_back("b");
    wxMemoryBuffer bytes;
    // The length is given because the data starts with a zero byte.
    bytes.AppendData("\0\1", 2);
    const struct {
        const char* what;
        std::function<bool(int)> write;  // writes the value numbered 0 or 1
    } cases[] = {
        {"text", [&](int n) { return section.SetString("t", n ? "x" : "y"); }},
        {"number", [&](int n) { return section.SetInt("n", n ? 7 : -7); }},
        {"bytes",
         [&](int n) {
             wxMemoryBuffer b = bytes;
             if (n)
                 b.AppendByte(9);
             return section.WriteBinary(section.MachineKey(), "b", b);
         }},
        {"list",
         [&](int n) {
             // Number 1 adds only an empty last item, so the comparison must tell a, b from a, b
             // and an empty string.
             wxArrayString l = list;
             if (n)
                 l.push_back("");
             return section.WriteList(section.MachineKey(), "l", l);
         }},
    };
    wxRegKey key(machine());
    ASSERT_TRUE(key.Create());
    for (const auto& c : cases) {
        ASSERT_TRUE(c.write(0)) << c.what;
        // The watch is armed after the first write, so only the repeat can trigger it. It stays
        // armed through the unchanged write and then reports the changed one.
        key.NotifyChange(false, platform::REG_NOTIFY_CHANGE_LAST_SET, true);
        ASSERT_TRUE(c.write(0)) << c.what;
        EXPECT_FALSE(key.HasChanged()) << c.what;
        ASSERT_TRUE(c.write(1)) << c.what;
        EXPECT_TRUE(key.HasChanged()) << c.what;
    }
    // Text that reads as the number takes the number's type when the number is written.
    writeRaw(machine(), "n", "5");
    key.NotifyChange(false, platform::REG_NOTIFY_CHANGE_LAST_SET, true);
    // The stored text "5" already reads as 5, but its type is REG_SZ, so the write must go through
    // and leave a DWORD.
    ASSERT_TRUE(section.SetInt("n", 5));
    EXPECT_TRUE(key.HasChanged());
    EXPECT_EQ(wxRegKey::Type_Dword, key.GetValueType("n"));
}

// Sealing puts "SEAL" before the reversed text, so "hunter2" becomes "SEAL2retnuh". This makes the
// stored form predictable and lets Open refuse data without the prefix.
class ReversingCodec : public SettingsSecretCodec {
public:
    std::optional<std::string> Seal(const std::string& plain, bool forMachine) override {
        lastScope = forMachine;
        return "SEAL" + std::string(plain.rbegin(), plain.rend());
    }
    std::optional<std::string> Open(const std::string& sealed, bool) override {
        if (sealed.rfind("SEAL", 0) != 0)
            return std::nullopt;
        // Reading backwards and stopping four characters before the front leaves out the prefix
        // and restores the original order.
        return std::string(sealed.rbegin(), sealed.rend() - 4);
    }
    bool lastScope = false;
};

TEST_F(SettingsSectionTest, SecretsAreSealedAndNeverStoredInTheClear) {
    SettingsSection section("userinfo", false);
    EXPECT_FALSE(section.SetEncryptedString("password", "hunter2"));  // no codec yet
    EXPECT_EQ("dflt", section.GetEncryptedString("password", "dflt"));

    ReversingCodec codec;
    SettingsSection::SetSecretCodec(&codec);
    ASSERT_TRUE(section.SetEncryptedString("password", "hunter2"));
    EXPECT_FALSE(codec.lastScope);
    EXPECT_EQ("hunter2", section.GetEncryptedString("password", "dflt"));
    wxMemoryBuffer stored;
    ASSERT_TRUE(section.ReadBinary(section.MachineKey(), "password", stored));
    EXPECT_EQ(std::string("SEAL2retnuh"),
              std::string(static_cast<const char*>(stored.GetData()), stored.GetDataLen()));

    // Two bytes or fewer read as the default; an unreadable seal reads empty and says so.
    ASSERT_TRUE(section.SetEncryptedString("password", ""));
    // The write of an empty secret succeeds, but the read cannot tell it from a missing one and
    // gives the default.
    EXPECT_EQ("dflt", section.GetEncryptedString("password", "dflt"));
    wxMemoryBuffer bogus;
    bogus.AppendData("garbage", 7);
    // These bytes lack the prefix, so Open returns nothing. The value exists, so the result is an
    // empty string and a logged message rather than the default.
    ASSERT_TRUE(section.WriteBinary(section.MachineKey(), "password", bogus));
    testing_support::WxLogCapture log;
    EXPECT_EQ("", section.GetEncryptedString("password", "dflt"));
    log.flush();
    ASSERT_FALSE(log.messages().empty());
    EXPECT_EQ("Failed to get encrypted value from registry key: password",
              log.messages().back().second);
    // The codec is a local object behind a process-wide pointer, so the pointer is cleared before
    // the object goes away.
    SettingsSection::SetSecretCodec(nullptr);
}

TEST_F(SettingsSectionTest, ReadOnlyIsDecidedByTheFirstQuery) {
    SettingsSection section("options", true);
    platform::injectFault("RegOpenKeyEx", platform::ERROR_ACCESS_DENIED);
    // The failed open makes this answer true, and the second call repeats it from the stored
    // result. IsReadOnly then opens the key again and succeeds before the faults are cleared, so
    // the injected failure was used up by the first query.
    EXPECT_TRUE(section.IsReadOnlyCached());
    EXPECT_TRUE(section.IsReadOnlyCached());
    EXPECT_FALSE(section.IsReadOnly());  // tested afresh
    platform::clearInjectedFaults();
}

TEST_F(SettingsSectionTest, FlagForEveryUserLandsInEachUsersOwnLayer) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to write other users' layers";
    // Other accounts must be able to pass through the test root to reach their homes below it.
    ASSERT_EQ(0, ::chmod(m_root.path().c_str(), 0755));
    const uid_t users[] = {5001, 5002};
    for (uid_t uid : users) {
        auto home = m_root / ("home/" + std::to_string(uid));
        std::filesystem::create_directories(home);
        ASSERT_EQ(0, ::chown(home.c_str(), uid, uid));
        // The user's layer exists once the user has run a program.
        wxRegKey own(wxString::Format("HKEY_USERS\\%u\\Software\\%s", uid, GetSettingsRootName()));
        ASSERT_TRUE(own.Create());
    }
    ASSERT_TRUE(StateSettings::SetCredExpiredShowForAllUsers());
    for (uid_t uid : users) {
        wxRegKey state(
            wxString::Format("HKEY_USERS\\%u\\Software\\%s\\state", uid, GetSettingsRootName()));
        long value = 0;
        ASSERT_TRUE(state.QueryValue("cred_expired_show", &value)) << uid;
        EXPECT_EQ(1, value);
        struct stat st {};
        // Root does the writing here, but the registry file must still belong to the user with
        // mode 0600, or the user's own programs could not open it.
        auto hive = platform::userConfigDir(uid) / "registry.db";
        ASSERT_EQ(0, ::stat(hive.c_str(), &st));
        EXPECT_EQ(uid, st.st_uid);
        EXPECT_EQ(0600u, st.st_mode & 0777);
    }
}

}  // namespace
