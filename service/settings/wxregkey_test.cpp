/*
 * Exercises wxRegKey on keys below the machine root path. Where a test needs an outside view, one
 * object creates or writes a key and a second one on the same path observes it, so the results
 * come through the registry and not from one object's own state. Messages are read from the log
 * capture only after its flush.
 */
#include "service/settings/wxregkey.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "service/settings/settings_testing.h"
#include "testing/support/wx_log_capture.h"

namespace {

class RegKeyTest : public SettingsTestRoot {
protected:
    // An empty rest leaves a trailing backslash, so path("") serves as the root key itself, the
    // parent in the deletion and enumeration tests.
    wxString path(const char* rest) { return GetMachineRootKeyPath() + "\\" + rest; }
};

TEST_F(RegKeyTest, ModesWidenOnceAndBackupOpensNeverCreate) {
    wxRegKey setup(path("modes"));
    ASSERT_TRUE(setup.Create());
    wxRegKey key(path("modes"));
    ASSERT_TRUE(key.Open(wxRegKey::Read));
    EXPECT_EQ(wxRegKey::Read, key.GetAccessMode());
    ASSERT_TRUE(key.SetValue("v", 1L));  // writing reopens with write rights
    EXPECT_EQ(wxRegKey::Write, key.GetAccessMode());
    // Asking for less keeps the wider handle: Write (0x7) already holds the bits of Read (0x3).
    ASSERT_TRUE(key.Open(wxRegKey::Read));
    EXPECT_EQ(wxRegKey::Write, key.GetAccessMode());

    testing_support::WxLogCapture log;
    wxRegKey missing(path("missing\\deeper"));
    EXPECT_FALSE(missing.Open(wxRegKey::BackupRestore | wxRegKey::Read));
    EXPECT_EQ(platform::ERROR_FILE_NOT_FOUND, missing.GetLastError());
    // The failed open must not have left the intermediate key behind either.
    EXPECT_FALSE(wxRegKey(path("missing")).Exists());
    log.flush();
    ASSERT_FALSE(log.messages().empty());
    // rfind from position 0 matches only at the start, so the message may go on after the key
    // name.
    EXPECT_EQ(0u, log.messages().front().second.rfind(
                      "Can't open registry key 'HKLM\\Software\\brelloc\\missing\\deeper'", 0));
}

TEST_F(RegKeyTest, DeletionRefusesTopKeysAndToleratesMissingOnes) {
    wxRegKey tree(path("tree\\a\\b"));
    ASSERT_TRUE(tree.Create());
    ASSERT_TRUE(tree.SetValue("x", "y"));
    wxRegKey top(wxRegKey::HKLM, "Software");
    testing_support::WxLogCapture log;
    EXPECT_FALSE(top.DeleteSelf());
    log.flush();
    ASSERT_FALSE(log.messages().empty());
    EXPECT_NE(std::string::npos,
              log.messages().back().second.find("is needed for normal system operation"));
    wxRegKey parent(path(""));
    // The key goes with everything below it, here a\b and the value x.
    EXPECT_TRUE(parent.DeleteKey("tree"));
    EXPECT_FALSE(wxRegKey(path("tree")).Exists());
    wxRegKey gone(path("nowhere"));
    // Neither the child nor its parent exists, and that still counts as deleted.
    EXPECT_TRUE(gone.DeleteKey("child"));
}

TEST_F(RegKeyTest, WatchReportsOneChangeUntilRearmedAndSurvivesReopen) {
    wxRegKey writer(path("watched"));
    ASSERT_TRUE(writer.Create());
    wxRegKey never(path("watched"));
    EXPECT_TRUE(never.HasChanged());
    EXPECT_TRUE(never.HasChanged());

    wxRegKey key(path("watched"));
    ASSERT_TRUE(key.NotifyChange(false, 4, false));
    EXPECT_FALSE(key.HasChanged());
    ASSERT_TRUE(writer.SetValue("v", 1L));
    EXPECT_TRUE(key.HasChanged());
    EXPECT_TRUE(key.HasChanged());  // disarmed: every call answers true
    ASSERT_TRUE(key.NotifyChange(false, 4, false));
    EXPECT_FALSE(key.HasChanged());

    // Widening the mode reopens the key and keeps the watch armed.
    ASSERT_TRUE(key.Open(wxRegKey::Write));
    // A lost watch would answer true here, so false proves that it is still armed.
    EXPECT_FALSE(key.HasChanged());
    ASSERT_TRUE(writer.SetValue("v", 2L));
    EXPECT_TRUE(key.HasChanged());
}

TEST_F(RegKeyTest, ValuesOfEachKind) {
    wxRegKey key(path("kinds"));
    ASSERT_TRUE(key.Create());
    // All 32 bits are set in the stored value; it must read back as -1 and not as 4294967295.
    ASSERT_TRUE(key.SetValue("n", -1L));
    long number = 0;
    ASSERT_TRUE(key.QueryValue("n", &number));
    EXPECT_EQ(-1, number);
    // Bit 40 lies outside 32 bits: the call must fail, not store the truncated value 0.
    EXPECT_FALSE(key.SetValue("big", 1L << 40));
    ASSERT_TRUE(key.SetValue64("q", static_cast<wxLongLong_t>(1) << 40));
    wxLongLong_t wide = 0;
    ASSERT_TRUE(key.QueryValue64("q", &wide));
    EXPECT_EQ(static_cast<wxLongLong_t>(1) << 40, wide);
    wxArrayString list;
    list.push_back("a");
    // The empty piece in the middle must not end the list when it is read back.
    list.push_back("");
    list.push_back("b");
    ASSERT_TRUE(key.SetValue("l", list));
    wxArrayString back;
    ASSERT_TRUE(key.QueryValue("l", back));
    EXPECT_EQ(list, back);
    // Stored as "l" and asked for as "L": value names ignore case.
    EXPECT_EQ(wxRegKey::Type_Multi_String, key.GetValueType("L"));
    wxString name;
    long index = 0;
    wxRegKey parent(path(""));
    bool found = false;
    for (bool more = parent.GetFirstKey(name, index); more; more = parent.GetNextKey(name, index))
        found |= name == "kinds";
    EXPECT_TRUE(found);
}

}  // namespace
