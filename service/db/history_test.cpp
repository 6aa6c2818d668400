/*
 * Tests the writing side of the job history: saving a job with its files and messages, the purge
 * that goes with a save, the totals shown to the user, and the upgrade of the message table.
 * SaveHistoryEntry is given the current time as an argument, so a test ages its rows by saving
 * them "in the past" and then saves once more at kNow to set off the purge. Results are read back
 * from "state.dat" with plain SQL through the shell.
 */
#include "service/db/history.h"

#include <gtest/gtest.h>

#include "service/db/database.h"
#include "service/db/db_test_support.h"
#include "service/db/job_files.h"
#include "service/db/settings_access.h"
#include "service/db/state_database.h"

namespace {

// Each test gets a new database in a temporary data root. The settings object is registered for
// the life of the fixture and cleared in the destructor, before the member itself goes.
class HistoryTest : public ::testing::Test {
protected:
    HistoryTest() {
        SetDatabaseSettings(&settings);
        std::filesystem::create_directories(DataFilePath("state.dat").parent_path());
        EXPECT_TRUE(CheckStateDb());
    }
    ~HistoryTest() override { SetDatabaseSettings(nullptr); }
    std::string Shell(const std::string& sql) { return Sqlite3(DataFilePath("state.dat"), sql); }
    wxString Path() { return wxString::FromUTF8(DataFilePath("state.dat").string()); }
    // Builds details keyed by path, each with flags 2 and patch size 5; the other fields keep
    // their defaults. The expected totals below rely on the 5.
    static HistoryDetailsMap Details(std::initializer_list<const char*> names) {
        HistoryDetailsMap map;
        for (const char* name : names) {
            HistoryDetailsEntry d;
            d.path = PathString(name);
            d.flags = 2;
            d.patchSize = 5;
            map[d.path] = d;
        }
        return map;
    }
    TempDataRoot root;
    MemoryDatabaseSettings settings;
};

// A fixed time keeps the ages exact and independent of the clock.
const std::time_t kNow = 2000000000;
const std::time_t kDay = 86400;

// The two jobs share /a/x: the name is stored once (two names), while each job keeps its own
// detail row (three rows). The message "007" would come back as 7 from a column with integer
// affinity.
TEST_F(HistoryTest, SavedEntrySharesNamesAndKeepsMessageText) {
    HistoryEntry first;
    first.files = 2;
    first.startDate = kNow;
    ASSERT_TRUE(SaveHistoryEntry(first, Details({"/a/x", "/a/y"}), {{1, 2, "007"}}, Path(), kNow));
    EXPECT_GT(first.id, 0);
    HistoryEntry second;
    second.startDate = kNow;
    ASSERT_TRUE(SaveHistoryEntry(second, Details({"/a/x"}), {}, Path(), kNow));
    EXPECT_EQ(Shell("SELECT count(*) FROM history_files; SELECT count(*) FROM history_details"),
              "2\n3\n");
    EXPECT_EQ(Shell("SELECT typeof(string_param), string_param FROM history_messages"),
              "text|007\n");
}

// Two weeks for what the account service has; unreported rows wait longer; an unfinished
// restore is never purged.
TEST_F(HistoryTest, PurgeKeepsRecentUnreportedAndUnfinished) {
    // Each row is saved with its own past time as the current one, so no save purges it early, and
    // is marked reported afterwards. The last save, at kNow, is the one that purges.
    struct Saved {
        std::time_t age;
        bool reported;
    };
    for (Saved s : {Saved{15 * kDay, true}, Saved{13 * kDay, true}, Saved{20 * kDay, false},
                    Saved{100 * kDay, false}}) {
        HistoryEntry e;
        e.startDate = kNow - s.age;
        ASSERT_TRUE(SaveHistoryEntry(e, Details({"/f"}), {{1, 0, "m"}}, Path(), kNow - s.age));
        Shell("UPDATE history SET reported=" + std::to_string(s.reported) +
              " WHERE backup_id=" + std::to_string(e.id));
    }
    // Both restores are reported and far older than any limit, so only the missing end time of
    // restore 1 can save it.
    Shell(
        "INSERT INTO restores(restore_id, request_time, start_time, end_time, machine_id, "
        "machine_alias, encryption_key, reported) VALUES (1, 0, 0, NULL, 'm', '', '', 1), "
        "(2, 0, 0, 5, 'm', '', '', 1);"
        "INSERT INTO restore_files(restore_id, manifest_path, file_size, timestamp, ctime, "
        "attributes, target_path, mtime, origin) VALUES (1, '/a', 0, 0, 0, 0, '/t', 0, 0), "
        "(2, '/b', 0, 0, 0, 0, '/t', 0, 0)");
    HistoryEntry now;
    now.startDate = kNow;
    ASSERT_TRUE(SaveHistoryEntry(now, {}, {}, Path(), kNow));
    // The reported row of 15 days is gone and that of 13 days stays; the unreported one of 20 days
    // stays and that of 100 days goes. The 0 is the job just saved.
    EXPECT_EQ(
        Shell("SELECT (" + std::to_string(kNow) + " - start_date) / 86400 FROM history ORDER BY 1"),
        "0\n13\n20\n");
    // One message each for the rows of 13 and 20 days; the last job was saved without any.
    EXPECT_EQ(Shell("SELECT count(*) FROM history_messages"), "2\n");
    EXPECT_EQ(Shell("SELECT restore_id FROM restore_files"), "1\n");
}

// A purged backup takes its details, messages and the names only it used; the save that
// purges nothing leaves them alone.
TEST_F(HistoryTest, PurgedBackupTakesItsDetailsAndNames) {
    HistoryEntry old;
    old.startDate = kNow - 15 * kDay;
    ASSERT_TRUE(
        SaveHistoryEntry(old, Details({"/old", "/both"}), {{1, 0, "m"}}, Path(), kNow - 15 * kDay));
    Shell("UPDATE history SET reported=1");
    HistoryEntry recent;
    recent.startDate = kNow - kDay;
    // At this save the old job is exactly 14 days old (15 - 1), which is not yet past the limit,
    // so both names remain. One day later it goes, and /both survives because the recent job still
    // uses it.
    ASSERT_TRUE(SaveHistoryEntry(recent, Details({"/both"}), {}, Path(), kNow - kDay));
    EXPECT_EQ(Shell("SELECT filename FROM history_files ORDER BY 1"), "/both\n/old\n");
    HistoryEntry now;
    now.startDate = kNow;
    ASSERT_TRUE(SaveHistoryEntry(now, {}, {}, Path(), kNow));
    EXPECT_EQ(Shell("SELECT filename FROM history_files ORDER BY 1"), "/both\n");
    EXPECT_EQ(Shell("SELECT count(*) FROM history_details; SELECT count(*) FROM history_messages"),
              "1\n0\n");
}

TEST_F(HistoryTest, TotalsLeaveOutHiddenDetails) {
    HistoryEntry e;
    // The entry claims three files but has only two detail rows, which shows that the totals start
    // from the entry's own numbers and subtract the hidden ones: 3 - 1 = 2 files and 30 - 5 = 25
    // bytes.
    e.files = 3;
    e.size = 30;
    HistoryDetailsMap details = Details({"/a", "/b"});
    details[PathString("/a")].flags = 0x200;
    e.ComputeTotals(details);
    EXPECT_EQ(e.shownFiles, 2);
    EXPECT_EQ(e.shownSize, 25);
}

// A backup job's details come from its file table: saved and totalled as a map's are.
TEST_F(HistoryTest, AJobsFileTableIsSavedAndTotalledLikeAMap) {
    JobFiles files;
    for (const auto& [path, detail] : Details({"/t/a", "/t/b", "/t/c"})) {
        files.Put(detail);
    }
    // Changes one stored row in place: its flags and mtime are new, while the patch size of 5 must
    // survive. Flag 0x200 hides the file, so the totals are 3 - 1 = 2 files and 15 - 5 = 10 bytes,
    // yet the row is still saved, with flags 512.
    files.Update(PathString(wxString("/t/b")), [](HistoryDetailsEntry& d) {
        d.flags = 0x200;
        d.mtime = 77;
    });
    HistoryEntry e;
    e.startDate = kNow;
    e.files = 3;
    e.size = 15;
    e.ComputeTotals(files);
    EXPECT_EQ(e.shownFiles, 2);
    EXPECT_EQ(e.shownSize, 10);
    ASSERT_TRUE(SaveHistoryEntry(e, files, {}, Path(), kNow));
    EXPECT_EQ(Shell("SELECT filename, flags, patch_size, mtime FROM history_details JOIN "
                    "history_files USING (file_id) ORDER BY filename"),
              "/t/a|2|5|0\n/t/b|512|5|77\n/t/c|2|5|0\n");
}

TEST_F(HistoryTest, IntegerMessageColumnIsRebuiltAsText) {
    // Replaces the table with one whose string_param is INTEGER. There SQLite stores 'abc' as
    // text, since it is no number, but 12 as an integer, so the upgrade has to convert the second
    // row and keep both.
    Shell(
        "DROP TABLE history_messages; CREATE TABLE history_messages (backup_id INTEGER, "
        "message_id INTEGER, int_param INTEGER, string_param INTEGER);"
        "INSERT INTO history_messages VALUES (1, 1, 0, 'abc'), (1, 2, 0, 12)");
    EXPECT_EQ(UpgradeStateDb(Path()), kStateDbCurrent);
    EXPECT_EQ(Shell("SELECT typeof(string_param) || string_param FROM history_messages ORDER "
                    "BY message_id"),
              "textabc\ntext12\n");
}

}  // namespace
