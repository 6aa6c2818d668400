/*
 * Runs HistoryStore, FormatHistorySort and ClearHistory against a real "state.dat" instead of a
 * mock. The fixture creates the database, and each test plants its rows as plain SQL through a
 * second connection, so the store is checked against data it did not write itself. The store then
 * reads the rows back, and where something is changed the tables are queried again through the
 * shell. Display settings reach the store through a registered settings object, so a test sets
 * them before it makes its store. Expected values are worked out by hand from the planted rows, so
 * changing a row means changing the numbers below it.
 */
#include "service/db/history_store.h"

#include <functional>
#include <tuple>

#include <gtest/gtest.h>

#include "service/db/database.h"
#include "service/db/db_test_support.h"
#include "service/db/settings_access.h"
#include "service/db/state_database.h"

namespace {

// Gives every test its own data root with a fresh "state.dat", and settings it can alter. Tests
// make their own HistoryStore, because some need several in turn, or one made after a setting was
// changed.
class HistoryStoreTest : public ::testing::Test {
protected:
    // The settings are registered and the folder exists before CheckStateDb runs, as it needs
    // somewhere to put the database. The check is an EXPECT because gtest's ASSERT macros return
    // from the function, which a constructor does not allow.
    HistoryStoreTest() {
        SetDatabaseSettings(&settings);
        std::filesystem::create_directories(DataFilePath("state.dat").parent_path());
        EXPECT_TRUE(CheckStateDb());
    }
    // The destructor body runs before the members are destroyed, so the registered pointer is
    // cleared while `settings` still exists.
    ~HistoryStoreTest() override { SetDatabaseSettings(nullptr); }
    std::string Shell(const std::string& sql) { return Sqlite3(DataFilePath("state.dat"), sql); }
    // Every backup lasts five seconds: start 100 gives end 105. The duration and change tests
    // count on that. A nonzero `result` stands for a backup that did not succeed, and `type` is
    // the kind the store returns.
    void Backup(int id, int start, int result, int files, int size, int type = 1,
                int reported = 0) {
        Shell(
            "INSERT INTO history(backup_id, start_date, end_date, result, files, size, type, "
            "reported) VALUES (" +
            std::to_string(id) + "," + std::to_string(start) + "," + std::to_string(start + 5) +
            "," + std::to_string(result) + "," + std::to_string(files) + "," +
            std::to_string(size) + "," + std::to_string(type) + "," + std::to_string(reported) +
            ")");
    }
    // `end` is pasted in as SQL text, so "NULL" makes a restore that is still running and "160"
    // one that finished then. The reported column is not named and keeps its default.
    void Restore(int id, int start, const char* end, int internal) {
        Shell(
            "INSERT INTO restores(restore_id, request_time, start_time, end_time, machine_id, "
            "machine_alias, encryption_key, internal) VALUES (" +
            std::to_string(id) + ", 1, " + std::to_string(start) + ", " + end + ", 'm', 'a', '', " +
            std::to_string(internal) + ")");
    }

    // Members are built before the constructor body, so the temporary root is in place by then;
    // being declared first, it is also destroyed after `settings`.
    TempDataRoot root;
    MemoryDatabaseSettings settings;
};

// Covers the three "last" queries, which differ in what they skip: GetLastBackup takes a failed
// job, GetLastBackupWithFiles passes over one without files, and GetLastSuccessfulBackup wants
// result 0.
TEST_F(HistoryStoreTest, LastEntries) {
    {
        // With no rows at all each query answers an empty pointer, so callers have to test the
        // result before using it.
        HistoryStore empty;
        EXPECT_FALSE(empty.GetLastBackup());
        EXPECT_FALSE(empty.GetLastBackupWithFiles());
        EXPECT_FALSE(empty.GetLastSuccessfulBackup(nullptr));
    }
    Backup(1, 100, 0, 10, 1000);
    Backup(2, 200, 7, 0, 0);
    Backup(3, 300, 0, 1, 1, 5);  // a local backup: not among these
    Shell(
        "INSERT INTO history_details(backup_id, file_id, flags, patch_size, file_size, "
        "prepare_time, send_time, mtime) VALUES (1, 1, 512, 100, 0, 0, 0, 0), "
        "(1, 2, 514, 100, 0, 0, 0, 0), (1, 3, 2, 7, 0, 0, 0, 0)");
    HistoryStore store;
    auto last = store.GetLastBackup();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->id, 2);
    auto withFiles = store.GetLastBackupWithFiles();
    ASSERT_TRUE(withFiles);
    EXPECT_EQ(withFiles->id, 1);
    // Hidden files carry the bit 0x200 (512). Files 1 and 2 have it (514 is 512 + 2) and file 3
    // does not, so the shown totals are 10 - 2 = 8 files and 1000 - 2 * 100 = 800 bytes.
    EXPECT_EQ(withFiles->shownFiles, 8);
    EXPECT_EQ(withFiles->shownSize, 800);
    // The last successful backup is number 1, which is the very entry passed as known, so nothing
    // comes back. On the next line the known entry is number 2, the ids differ, and number 1 is
    // returned.
    EXPECT_FALSE(store.GetLastSuccessfulBackup(withFiles));
    ASSERT_TRUE(store.GetLastSuccessfulBackup(last));
}

// Start dates are whole seconds: of two jobs started in the same second the later one is last.
TEST_F(HistoryStoreTest, LastEntriesOfTheSameSecondAreTheLaterOnes) {
    // All four jobs tie on start date 100, so only the id can decide. Job 4 is last overall; of
    // jobs 1 and 3, which have files, 3 must win. Ordering by start date alone would leave the
    // choice to the database.
    Backup(1, 100, 0, 2, 20);
    Backup(2, 100, -9, 0, 0);
    Backup(3, 100, 0, 1, 10);
    Backup(4, 100, 7, 0, 0);
    HistoryStore store;
    auto last = store.GetLastBackup();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->id, 4);
    auto withFiles = store.GetLastBackupWithFiles();
    ASSERT_TRUE(withFiles);
    EXPECT_EQ(withFiles->id, 3);
}

// Follows unreported entries from listing to marking. Backups and restores come back in one list,
// sorted together, with totals summed from their per-file rows.
TEST_F(HistoryStoreTest, UnreportedEntriesWithTotalsThenMarked) {
    Backup(1, 100, 0, 3, 300);
    Backup(2, 200, 0, 1, 1, 1, 1);  // reported already
    Shell(
        "INSERT INTO history_details(backup_id, file_id, flags, patch_size, file_size, "
        "prepare_time, send_time, mtime) VALUES (1, 1, 1, 10, 100, 3, 4, 0), "
        "(1, 2, 2, 20, 200, 5, 6, 0), (1, 3, 36, 30, 300, 0, 0, 0)");
    Restore(7, 150, "160", 0);
    Restore(8, 170, "NULL", 0);  // not finished
    Restore(9, 180, "190", 1);   // internal
    Shell(
        "INSERT INTO restore_files(restore_id, restore_time, manifest_path, file_size, "
        "timestamp, ctime, attributes, target_path, mtime, origin) VALUES "
        "(7, 5, '/a', 40, 1, 1, 0, '/t/a', 1, 0), (7, NULL, '/b', 2, 1, 1, 0, '/t/b', 1, 0)");
    settings.showInternalRestores = true;  // still never reported
    HistoryStore store;
    std::vector<std::shared_ptr<HistoryEntry>> entries;
    store.GetUnreportedEntries({{"start_date", false}}, entries);
    // Two entries are left: backup 2 is reported already, restore 8 has no end and restore 9 is
    // internal. Descending start dates put restore 7 (150) before backup 1 (100).
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]->id, 7);
    EXPECT_EQ(entries[0]->type, kRestoreEntryKind);
    EXPECT_EQ(entries[0]->files, 2);
    // A restore's totals come from its file rows: 40 + 2 = 42 bytes in all, of which only the file
    // with a restore time, 40 bytes, counts as transferred.
    EXPECT_EQ(entries[0]->size, 42);
    EXPECT_EQ(entries[0]->filesTransferred, 1);
    EXPECT_EQ(entries[0]->sizeTransferred, 40);
    // Sizes are sums of patch_size, not file_size: 10 for the prepared file (flag 1), 20 for the
    // sent one (flag 2), 30 for the unsent one (flags 36). The times add up over all three files:
    // 3 + 5 + 0 = 8 and 4 + 6 + 0 = 10.
    const HistoryEntry& b = *entries[1];
    EXPECT_EQ(b.id, 1);
    EXPECT_EQ(b.filesEncoded, 1);
    EXPECT_EQ(b.sizeEncoded, 10);
    EXPECT_EQ(b.filesTransferred, 1);
    EXPECT_EQ(b.sizeTransferred, 20);
    EXPECT_EQ(b.fullFilesEncoded, 1);
    EXPECT_EQ(b.fullFilesNotSent, 1);
    EXPECT_EQ(b.fullSizeNotSent, 30);
    EXPECT_EQ(b.totalPrepareTime, 8);
    EXPECT_EQ(b.totalSendTime, 10);

    // An element already set is left as it is.
    auto mine = std::make_shared<HistoryEntry>();
    // The preset element occupies slot 0, where restore 7 would go. The list still grows to two,
    // so a set slot uses up its row instead of pushing the rows down.
    std::vector<std::shared_ptr<HistoryEntry>> partial{mine};
    store.GetUnreportedEntries({{"start_date", false}}, partial);
    ASSERT_EQ(partial.size(), 2u);
    EXPECT_EQ(partial[0], mine);

    // Kind 4 sends the id to the restores table. The one reported row in history is still backup
    // 2, which was planted that way, so marking the restore touched no backup.
    ASSERT_TRUE(store.MarkReported({{kRestoreEntryKind, 7}}));
    EXPECT_EQ(Shell("SELECT reported FROM restores WHERE restore_id=7"), "1\n");
    EXPECT_EQ(Shell("SELECT count(*) FROM history WHERE reported=1"), "1\n");
    entries.clear();
    store.GetUnreportedEntries({{"start_date", false}}, entries);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->id, 1);

    std::vector<std::shared_ptr<HistoryEntry>> none;
    // The sort text becomes part of the SQL, so a name that is not a plain column name must stop
    // the query: the list stays empty and the table keeps its two rows.
    store.GetUnreportedEntries({{"start_date; DROP TABLE history", true}}, none);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(Shell("SELECT count(*) FROM history"), "2\n");
}

TEST_F(HistoryStoreTest, IncompleteStats) {
    Backup(1, 100, 0, 3, 300);
    Shell(
        "INSERT INTO history_details(backup_id, file_id, flags, patch_size, file_size, "
        "prepare_time, send_time, mtime) VALUES (1, 1, 2, 10, 0, 0, 0, 0), "
        "(1, 2, 1, 20, 0, 0, 0, 0), (1, 3, 8, 30, 0, 0, 0, 0)");
    HistoryStore store;
    // Starting from -1 shows that the call writes both results, even when the answer is zero.
    std::int64_t files = -1, bytes = -1;
    ASSERT_TRUE(store.GetIncompleteStats(1, files, bytes));
    // The mask 0x60422 includes bit 2, so file 1 is left out. Files 2 and 3 remain, with 20 + 30 =
    // 50 bytes.
    EXPECT_EQ(files, 2);  // flags 1 and 8 are outside 0x60422
    EXPECT_EQ(bytes, 50);
    // An unknown backup is not a failure: the call succeeds with zero files.
    ASSERT_TRUE(store.GetIncompleteStats(99, files, bytes));
    EXPECT_EQ(files, 0);
}

// A store kept open after a read holds no lock: another connection still writes at once (the
// shell has no busy time-out), as a job saving its history while a status command's store lives.
TEST_F(HistoryStoreTest, AStoreKeptOpenAfterAReadLetsOthersWrite) {
    Backup(1, 100, 0, 3, 300);
    Shell(
        "INSERT INTO history_details(backup_id, file_id, flags, patch_size, file_size, "
        "prepare_time, send_time, mtime) VALUES (1, 1, 512, 10, 0, 0, 0, 0), "
        "(1, 2, 2, 20, 0, 0, 0, 0)");
    // One entry for each kind of read, as each uses its own statement. SQLite keeps a read lock
    // while a statement is neither finished nor reset, which is easily left behind by a reader
    // that takes just the first row.
    const std::pair<const char*, std::function<void(HistoryStore&)>> reads[] = {
        {"last", [](HistoryStore& s) { EXPECT_TRUE(s.GetLastBackup()); }},
        {"with files", [](HistoryStore& s) { EXPECT_TRUE(s.GetLastBackupWithFiles()); }},
        {"unreported",
         [](HistoryStore& s) {
             std::vector<std::shared_ptr<HistoryEntry>> entries;
             s.GetUnreportedEntries({{"start_date", false}}, entries);
             EXPECT_EQ(entries.size(), 1u);
         }},
        {"incomplete",
         [](HistoryStore& s) {
             std::int64_t files = 0, bytes = 0;
             EXPECT_TRUE(s.GetIncompleteStats(1, files, bytes));
         }},
    };
    int round = 0;
    for (const auto& [name, read] : reads) {
        SCOPED_TRACE(name);
        // The store has to stay in scope until the shell has written, since destroying it would
        // release the lock this test looks for.
        HistoryStore store;
        read(store);
        // Each round writes a different end date (1001, 1002, ...), so a blocked update cannot
        // pass on the value left by the round before.
        const std::string end = std::to_string(1000 + ++round);
        Shell("UPDATE history SET end_date=" + end + " WHERE backup_id=1");
        EXPECT_EQ(Shell("SELECT end_date FROM history WHERE backup_id=1"), end + "\n");
    }
}

// Every table the clearing touches gets at least one row, and one finished and one pending restore
// stand side by side to show where the line is drawn.
TEST_F(HistoryStoreTest, ClearingKeepsOnlyTheRestoresStillPending) {
    Backup(1, 100, 0, 1, 1);
    Shell(
        "INSERT INTO history_files(file_id, filename) VALUES (1, '/a');"
        "INSERT INTO history_details(backup_id, file_id, flags, patch_size, file_size, "
        "prepare_time, send_time, mtime) VALUES (1, 1, 2, 1, 1, 0, 0, 0);"
        "INSERT INTO history_messages(backup_id, message_id, int_param, string_param) VALUES "
        "(1, 1, 0, 'm')");
    Restore(7, 150, "160", 0);
    Restore(8, 170, "NULL", 0);  // not finished
    Shell(
        "INSERT INTO restore_files(restore_id, restore_time, manifest_path, file_size, "
        "timestamp, ctime, attributes, target_path, mtime, origin) VALUES "
        "(7, 5, '/a', 1, 1, 1, 0, '/t/a', 1, 0), (8, NULL, '/b', 2, 1, 1, 0, '/t/b', 1, 0)");
    ASSERT_TRUE(ClearHistory());
    EXPECT_EQ(Shell("SELECT (SELECT COUNT(*) FROM history), (SELECT COUNT(*) FROM "
                    "history_details), (SELECT COUNT(*) FROM history_messages), (SELECT "
                    "COUNT(*) FROM history_files)"),
              "0|0|0|0\n");
    EXPECT_EQ(Shell("SELECT restore_id FROM restores"), "8\n");
    // The file rows must follow their restore: those of 7 go with it, while the pending restore 8
    // still needs its own to know what to restore.
    EXPECT_EQ(Shell("SELECT restore_id, manifest_path FROM restore_files"), "8|/b\n");
    // A store that cannot be written deletes nothing.
    std::filesystem::create_directories(DataFilePath("state.dat").parent_path() / "none");
    // The path names a directory, which SQLite cannot open as a database, so the call has to
    // answer false.
    EXPECT_FALSE(ClearHistory(
        wxString::FromUTF8((DataFilePath("state.dat").parent_path() / "none").string())));
}

// This check is what keeps sort names from carrying SQL into a query. An empty sort is valid and
// gives an empty clause.
TEST(HistorySort, FormatsPlainColumnsOnly) {
    wxString clause;
    EXPECT_TRUE(FormatHistorySort({}, clause));
    EXPECT_EQ(clause, "");
    EXPECT_TRUE(FormatHistorySort({{"start_date", false}, {"id", true}}, clause));
    EXPECT_EQ(clause, " ORDER BY start_date COLLATE LOCALE DESC, id COLLATE LOCALE");
    // Refused are an empty name, a leading digit (digits are fine later on), a space, a semicolon,
    // a quote and a letter outside ASCII.
    for (const char* bad : {"", "1x", "a b", "a;", "x\"y", "\xc3\xa9"})
        EXPECT_FALSE(FormatHistorySort({{wxString::FromUTF8(bad), true}}, clause)) << bad;
}

// The ids of the loaded slots, 0 for an empty one.
template <class T>
std::vector<std::int64_t> Ids(const std::vector<std::shared_ptr<T>>& cache) {
    std::vector<std::int64_t> ids;
    for (const auto& e : cache)
        ids.push_back(e ? e->id : 0);
    return ids;
}

// Checks that the count and the pages agree on which rows belong to the list, and that the page
// cache fills by position. This list sorts by "start", where the unreported entries use
// "start_date".
TEST_F(HistoryStoreTest, PagedListOfJobsAndFinishedRestores) {
    {
        HistoryStore empty;
        EXPECT_TRUE(empty.HasChanged()) << "the first test always reports a change";
        EXPECT_EQ(empty.GetHistoryCount(), 0);
        std::vector<std::shared_ptr<HistoryEntry>> cache;
        empty.LoadHistoryPage({{"start", false}}, 0, 10, cache);
        EXPECT_TRUE(cache.empty());
    }
    Backup(1, 100, 0, 3, 300);
    Backup(2, 300, 0, 1, 1, 6);  // a local backup
    Restore(7, 200, "260", 0);
    Restore(8, 400, "NULL", 0);  // not finished: neither counted nor listed
    Restore(9, 500, "505", 1);   // internal
    Restore(10, 600, "601", 2);  // a verification's: a program's own, like 9
    Shell(
        "INSERT INTO restore_files(restore_id, restore_time, manifest_path, file_size, "
        "timestamp, ctime, attributes, target_path, mtime, origin) VALUES "
        "(7, 5, '/a', 40, 1, 1, 0, '/t/a', 1, 0), (7, NULL, '/b', 2, 1, 1, 0, '/t/b', 1, 1)");
    // Each case gives the full expected order. Ties need a second key: backups 1 and 2 and restore
    // 9 all last 5 s and fall back to the id. By type the order is 1 (backup), 4 (restore), 6
    // (local backup), hence 1, 7, 2.
    struct Case {
        bool internal;
        HistorySort sort;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {false, {{"start", false}}, {2, 7, 1}},
        {true, {{"start", false}}, {10, 9, 2, 7, 1}},
        // Duration: 5 s each for backups, 60 s for restore 7, 1 s for 10.
        {false, {{"duration", true}, {"id", true}}, {1, 2, 7}},
        {true, {{"duration", true}, {"id", true}}, {10, 1, 2, 9, 7}},
        {false, {{"type", true}, {"start", true}}, {1, 7, 2}},
    };
    for (const Case& c : cases) {
        // The setting is changed before the store is made, because the store keeps the choice in a
        // member of its own.
        settings.showInternalRestores = c.internal;
        HistoryStore store;
        EXPECT_EQ(store.GetHistoryCount(), static_cast<std::int64_t>(c.ids.size()));
        // Two pages out of order fill what one page covering both does.
        std::vector<std::shared_ptr<HistoryEntry>> paged, whole;
        // Asking for ten rows from offset 2 finds fewer, and the cache grows only as far as the
        // rows go; trailing empty slots would make the comparison of ids fail. Slots 0 and 1 stay
        // empty until the next call.
        store.LoadHistoryPage(c.sort, 2, 10, paged);
        store.LoadHistoryPage(c.sort, 0, 2, paged);
        // A count of -1 loads everything from the offset on.
        store.LoadHistoryPage(c.sort, 0, -1, whole);
        EXPECT_EQ(Ids(paged), c.ids);
        EXPECT_EQ(Ids(whole), c.ids);
    }
    settings.showInternalRestores = false;
    HistoryStore store;
    std::vector<std::shared_ptr<HistoryEntry>> cache;
    // In ascending order the list is 1, 7, 2, so the page of one row at offset 1 loads restore 7
    // and leaves slot 0 empty.
    store.LoadHistoryPage({{"start", true}}, 1, 1, cache);
    ASSERT_EQ(Ids(cache), (std::vector<std::int64_t>{0, 7}));
    EXPECT_EQ(cache[1]->type, kRestoreEntryKind);
    EXPECT_EQ(cache[1]->files, 2);
    EXPECT_EQ(cache[1]->size, 42);
    EXPECT_EQ(cache[1]->filesTransferred, 1);
    const auto kept = cache[1];
    store.LoadHistoryPage({{"start", true}}, 0, 3, cache);
    // Compares pointers, not contents: a view may hold on to the entry, so reloading must not
    // replace the object.
    EXPECT_EQ(cache[1], kept) << "a loaded slot is kept";

    std::vector<std::shared_ptr<HistoryEntry>> refused;
    store.LoadHistoryPage({{"start; DELETE FROM history", true}}, 0, 3, refused);
    EXPECT_TRUE(refused.empty());
    EXPECT_EQ(Shell("SELECT count(*) FROM history"), "2\n");
}

// One store is used throughout, because the mark that HasChanged compares with lives in the store
// and each call moves it on.
TEST_F(HistoryStoreTest, ChangeTestFollowsFinishedJobs) {
    HistoryStore store;
    EXPECT_TRUE(store.HasChanged());
    EXPECT_FALSE(store.HasChanged());
    Backup(1, 100, 0, 3, 300);  // ends at 105
    EXPECT_TRUE(store.HasChanged());
    Restore(7, 100, "NULL", 0);
    EXPECT_FALSE(store.HasChanged()) << "a restore still running changes nothing";
    // The newest end time was 105 already, from the backup, so a mark made of the latest end time
    // alone would miss this restore.
    Shell("UPDATE restores SET end_time = 105 WHERE restore_id = 7");
    EXPECT_TRUE(store.HasChanged()) << "a restore ending as the backup did is still a change";
}

// File 1 belongs to both backups and each backup has its own messages, so a query that forgot to
// filter by job would return too many rows.
TEST_F(HistoryStoreTest, FilesAndMessagesOfOneJob) {
    Backup(1, 100, 0, 3, 300);
    Backup(2, 200, 0, 1, 1, 5);
    Shell(
        "INSERT INTO history_files(file_id, filename) VALUES (1, '/home/u/b.txt'), "
        "(2, '/home/u/a.txt'), (3, '/home/u/sub/0.txt');"
        "INSERT INTO history_details(backup_id, file_id, flags, patch_size, file_size, "
        "prepare_time, send_time, mtime) VALUES (1, 1, 2, 10, 100, 3, 4, 7), "
        "(1, 2, 2, 20, 200, 5, 6, 8), (1, 3, 512, 30, 300, 0, 0, 9), (2, 1, 2, 1, 1, 0, 0, 0);"
        "INSERT INTO history_messages(backup_id, message_id, int_param, string_param) VALUES "
        "(1, 20003, 2, '/home/u/gone'), (1, 20010, NULL, NULL), (2, 1, 1, 'other')");
    HistoryStore store;
    EXPECT_EQ(store.CountBackupDetails(1, 0), 3);
    // 0x200 is 512, the flag of file 3, which leaves two of the three files. An exclusion of 0
    // leaves out nothing.
    EXPECT_EQ(store.CountBackupDetails(1, 0x200), 2);
    EXPECT_EQ(store.CountBackupDetails(99, 0), 0);
    std::vector<std::shared_ptr<HistoryFileRow>> files;
    store.LoadBackupDetailsPage(1, 0x200, {{"file_size", false}}, 0, 10, files);
    ASSERT_EQ(files.size(), 2u);
    // By descending size a.txt (200) comes before b.txt (100). The 300-byte file would be first,
    // but its flag excludes it.
    EXPECT_EQ(files[0]->details.path.GetFullPath(), "/home/u/a.txt");
    EXPECT_EQ(files[0]->details.fileSize, 200);
    EXPECT_EQ(files[0]->details.sendTime, 6);
    EXPECT_EQ(files[0]->kind, 1);
    EXPECT_EQ(files[1]->details.path.GetFullPath(), "/home/u/b.txt");
    // By the last name, whatever the folder: sub/0.txt first; by the whole path, last.
    for (const auto& [key, first, last] :
         {std::tuple<const char*, const char*, const char*>{kSortFileName, "0.txt", "b.txt"},
          {"filename", "a.txt", "0.txt"}}) {
        std::vector<std::shared_ptr<HistoryFileRow>> sorted;
        // The last names sort as 0.txt, a.txt, b.txt. The whole paths sort as /home/u/a.txt,
        // /home/u/b.txt, /home/u/sub/0.txt, so 0.txt moves from first to last.
        store.LoadBackupDetailsPage(1, 0, {{key, true}}, 0, 10, sorted);
        ASSERT_EQ(sorted.size(), 3u) << key;
        EXPECT_EQ(sorted[0]->details.path.name(), first) << key;
        EXPECT_EQ(sorted[2]->details.path.name(), last) << key;
    }

    const auto messages = store.LoadBackupMessages(1);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].messageId, 20003);
    EXPECT_EQ(messages[0].stringParam, "/home/u/gone");
    EXPECT_EQ(messages[1].intParam, 0) << "NULL reads as 0";
    EXPECT_TRUE(store.LoadBackupMessages(3).empty());

    Restore(7, 200, "260", 0);
    Shell(
        "INSERT INTO restore_files(restore_id, restore_time, manifest_path, file_size, "
        "timestamp, ctime, attributes, target_path, mtime, origin) VALUES "
        "(7, 5, '/a', 40, 1, 1, 0, '/t/a', 1, 0), (7, NULL, '/b', 2, 1, 1, 0, '/t/b', 1, 1)");
    EXPECT_EQ(store.CountRestoreFiles(7), 2);
    std::vector<std::shared_ptr<RestoreDetailsEntry>> restored;
    store.LoadRestoreDetailsPage(7, {{"manifest_path", false}}, 0, 1, restored);
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0]->manifestPath, "/b");
    EXPECT_EQ(restored[0]->restoreTime, -1) << "not restored yet";
    EXPECT_EQ(restored[0]->origin, 1);
    // The second page must use the same sort as the first: loaded slots are kept, so another order
    // could repeat or lose rows within one cache.
    store.LoadRestoreDetailsPage(7, {{"manifest_path", false}}, 1, 1, restored);
    ASSERT_EQ(restored.size(), 2u);
    EXPECT_EQ(restored[1]->targetPath, "/t/a");
    EXPECT_EQ(restored[1]->restoreTime, 5);
    std::vector<std::shared_ptr<RestoreDetailsEntry>> byName;
    store.LoadRestoreDetailsPage(7, {{kSortManifestName, false}}, 0, 2, byName);
    ASSERT_EQ(byName.size(), 2u);
    EXPECT_EQ(byName[0]->manifestPath, "/b");
}

}  // namespace
