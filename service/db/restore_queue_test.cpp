/*
 * Runs requests through the queue against a store in a temporary folder: queued, taken, marked and
 * ended, with keys, flags, refused targets and a failing insert. The tests queue mostly through
 * QueueRestoreForUser and take back with GetNextRequest, while Shell reads or changes the tables
 * with plain SQL beside the code under test. Settings and key protection are process-wide, so the
 * fixture takes them back after each test.
 */
#include "service/db/restore_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "service/db/database.h"
#include "service/db/db_test_support.h"
#include "service/db/settings_access.h"
#include "service/db/state_database.h"
#include "testing/support/wx_log_capture.h"

namespace {

class RestoreQueueTest : public ::testing::Test {
protected:
    // The settings object is registered by address before its id is filled in. The store has to be
    // ready before a test makes a RestoreQueue, whose constructor prepares its statements against
    // the tables.
    RestoreQueueTest() {
        SetDatabaseSettings(&settings);
        settings.machineId = "m-1";
        EXPECT_TRUE(CheckStateDb());
        std::filesystem::create_directories(Target());
    }
    // Runs before the members are destroyed, so the global settings pointer is cleared while
    // `settings` still exists.
    ~RestoreQueueTest() override {
        SetRestoreKeyProtection({});
        SetDatabaseSettings(nullptr);
    }
    std::filesystem::path Target() { return root.path() / "target"; }
    // The target lies directly in the folder the constructor made, so the user running the tests
    // may write it and CheckRestoreTargets accepts it.
    RestoreFileEntry File(const std::string& name) {
        RestoreFileEntry e;
        e.serverName = "/home/u/" + name;
        e.targetPath = wxString::FromUTF8((Target() / name).string());
        e.size = 10;
        e.timestamp = 100;
        return e;
    }
    std::string Shell(const std::string& sql) { return Sqlite3(DataFilePath("state.dat"), sql); }
    // The next request's id, key and internal flag; -1 when there is none.
    std::int64_t Next(RestoreQueue& queue, std::string& key, wxString& machine,
                      int* internal = nullptr) {
        std::vector<RestoreFileEntry> files;
        std::int64_t id = 0;
        int flag = 0;
        const bool got = queue.GetNextRequest(files, machine, key, id, flag);
        if (internal != nullptr)
            *internal = flag;
        return got ? id : -1;
    }
    TempDataRoot root;
    MemoryDatabaseSettings settings;
};

// Queued, taken, interrupted after one file, taken again with that file marked, finished.
TEST_F(RestoreQueueTest, RequestLifeWithKeyNeverStoredInClear) {
    // No protection is installed here, so the key goes into the process-wide map and the row gets
    // a token. The empty machine id is replaced by "m-1" from the settings.
    std::int64_t id =
        QueueRestoreForUser(::getuid(), "", "alias", "secret-key", {File("a"), File("b")});
    ASSERT_GT(id, 0);
    // The LIKE filter drops the row if the key's text is in it, so a printed row also shows that
    // the key is absent.
    EXPECT_EQ(Shell("SELECT machine_id, machine_alias, internal FROM restores WHERE "
                    "encryption_key NOT LIKE '%secret%'"),
              "m-1|alias|0\n");
    RestoreQueue queue;
    EXPECT_TRUE(queue.HasPendingRestore());
    std::vector<RestoreFileEntry> files;
    wxString machine;
    std::string key;
    std::int64_t taken = 0;
    int internal = -1;
    ASSERT_TRUE(queue.GetNextRequest(files, machine, key, taken, internal));
    EXPECT_EQ(taken, id);
    // Found although the queue object that stored it is gone: the held keys belong to the process.
    EXPECT_EQ(key, "secret-key");
    EXPECT_EQ(machine, "m-1");
    ASSERT_EQ(files.size(), 2u);
    files[0].restored = true;
    files[0].restoreTime = 555;
    EXPECT_TRUE(queue.MarkFileComplete(files[0]));
    // The request has no end yet, so the same one comes back, and files[0] now carries the 555
    // read from its row.
    ASSERT_TRUE(queue.GetNextRequest(files, machine, key, taken, internal));
    EXPECT_TRUE(files[0].restored);
    EXPECT_EQ(files[0].restoreTime, 555);
    EXPECT_FALSE(files[1].restored);
    int result = 0;
    EXPECT_FALSE(queue.CheckRestoreStatus(id, result));
    // The row's default, still there because nothing has written a result.
    EXPECT_EQ(result, -1);
    EXPECT_EQ(RestoreQueue::RestoreStatus::Waiting, queue.ReadRestoreStatus(id, result));
    EXPECT_TRUE(queue.MarkRestoreComplete(id, 0));
    EXPECT_TRUE(queue.CheckRestoreStatus(id, result));
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(queue.MarkRestoreComplete(999, 0));
    EXPECT_FALSE(queue.CheckRestoreStatus(999, result));
    EXPECT_EQ(result, -3);
    // A waiter tells a request that is gone from one that has not ended.
    EXPECT_EQ(RestoreQueue::RestoreStatus::Missing, queue.ReadRestoreStatus(999, result));
    EXPECT_EQ(RestoreQueue::RestoreStatus::Ended, queue.ReadRestoreStatus(id, result));
    EXPECT_FALSE(queue.HasPendingRestore());
    EXPECT_FALSE(queue.GetNextRequest(files, machine, key, taken, internal));
    // No transaction was left open: another connection writes at once.
    Shell(
        "INSERT INTO restores(request_time, machine_id, machine_alias, encryption_key) "
        "VALUES (1, 'x', 'y', '')");
}

TEST_F(RestoreQueueTest, InstalledProtectionIsWhatTheFileHolds) {
    SetRestoreKeyProtection(
        {[](const std::string& k) { return "p:" + std::string(k.rbegin(), k.rend()); },
         [](const std::string& p, std::string& k) {
             if (p.rfind("p:", 0) != 0)
                 return false;
             // Read backwards, "p:cba" is "abc:p"; stopping two characters before rend drops the
             // ":p" and leaves "abc".
             k.assign(p.rbegin(), p.rend() - 2);
             return true;
         }});
    ASSERT_GT(QueueRestoreForUser(::getuid(), "m", "a", "abc", {File("a")}), 0);
    EXPECT_EQ(Shell("SELECT encryption_key FROM restores"), "p:cba\n");
    RestoreQueue queue;
    wxString machine;
    std::string key;
    EXPECT_GT(Next(queue, key, machine), 0);
    EXPECT_EQ(key, "abc");
    // The first request in a fresh table has id 1.
    EXPECT_TRUE(queue.MarkRestoreComplete(1, 0));

    // A key that cannot be sealed is not queued without it: the restore would take the wrong one.
    SetRestoreKeyProtection({[](const std::string&) { return std::string(); },
                             [](const std::string&, std::string&) { return false; }});
    EXPECT_EQ(QueueRestoreForUser(::getuid(), "m", "a", "abc", {File("a")}), -1);
    // Still the one request from above: the refused one returned before its insert.
    EXPECT_EQ(Shell("SELECT count(*) FROM restores"), "1\n");
}

// A verification's restore is the program's own: the flag reaches the row and the service, and
// a person's request beside it keeps 0.
TEST_F(RestoreQueueTest, AProgramsOwnRestoreKeepsItsFlag) {
    const std::int64_t own = QueueRestoreForUser(::getuid(), "", "", std::string(), {File("a")}, 2);
    const std::int64_t person = QueueRestoreForUser(::getuid(), "", "", std::string(), {File("b")});
    ASSERT_GT(own, 0);
    ASSERT_GT(person, own);
    EXPECT_EQ(Shell("SELECT restore_id, internal FROM restores ORDER BY restore_id"),
              std::to_string(own) + "|2\n" + std::to_string(person) + "|0\n");
    RestoreQueue queue;
    std::string key;
    wxString machine;
    int internal = -1;
    // The lower id goes first; the person's request waits behind it.
    EXPECT_EQ(Next(queue, key, machine, &internal), own);
    EXPECT_EQ(internal, 2);
}

// The programs queue their requests in a process of their own, without a key: the service,
// another process, restores them with its stored keys. Nothing may be held in the program's
// memory for it.
TEST_F(RestoreQueueTest, ARequestWithoutAKeyOfItsOwnStoresNoneForTheServiceToFind) {
    ASSERT_GT(QueueRestoreForUser(::getuid(), "", "", std::string(), {File("a")}), 0);
    EXPECT_EQ(Shell("SELECT encryption_key FROM restores"), "\n");
    // unprotect refuses everything here, so calling it for the empty stored key would log an
    // error, and the capture below would show it.
    SetRestoreKeyProtection({[](const std::string& k) { return "p:" + k; },
                             [](const std::string&, std::string&) { return false; }});
    testing_support::WxLogCapture log;
    RestoreQueue queue;
    wxString machine;
    // Filled beforehand to show that GetNextRequest clears the output.
    std::string key = "left over";
    EXPECT_GT(Next(queue, key, machine), 0);
    EXPECT_EQ(key, "");
    log.flush();
    EXPECT_TRUE(log.messages().empty()) << log.messages().front().second;
}

TEST_F(RestoreQueueTest, TargetsOutsideTheirFolderOrTheUsersReachAreRefused) {
    std::filesystem::create_directory_symlink("/etc", Target() / "link");
    // Beside a fine target, whose folder is then known: the target itself is still looked at.
    std::filesystem::create_symlink("/etc/passwd", Target() / "passwd");
    std::filesystem::create_directory(Target() / "folder");
    struct Case {
        std::string target;
        uid_t uid;
    };
    std::string base = Target().string();
    const Case cases[] = {
        {base + "/../../etc/x", ::getuid()},
        {base + "/link/x", ::getuid()},
        {"relative/x", ::getuid()},
        {base + "/x", 65534},  // another user who may not write here
        {base + "/passwd", ::getuid()},
        {base + "/folder", ::getuid()},
    };
    for (const Case& c : cases) {
        RestoreFileEntry e = File("ok");
        e.targetPath = wxString::FromUTF8(c.target);
        // The "fine" file goes first and fills the folder's verdict. For "passwd" and "folder",
        // which share that folder, the refusal then has to come from the look at the target
        // itself.
        EXPECT_FALSE(CheckRestoreTargets(c.uid, {File("fine"), e}).empty()) << c.target;
        EXPECT_EQ(QueueRestoreForUser(c.uid, "m", "a", "k", {File("fine"), e}), -1) << c.target;
    }
    EXPECT_EQ(Shell("SELECT count(*) FROM restores"), "0\n");
    // Neither "new" nor "deeper" exists, so the rights are asked of Target(), the deepest folder
    // there is.
    EXPECT_TRUE(CheckRestoreTargets(::getuid(), {File("new/deeper/file")}).empty());
}

TEST_F(RestoreQueueTest, FailedFileLeavesNoPartOfTheRequestAndOldestIsNext) {
    // ABORT undoes just the failing insert and leaves the transaction open; the rollback in
    // AddFiles is what takes away "a", inserted before it, and the request row.
    Shell(
        "CREATE TRIGGER refuse BEFORE INSERT ON restore_files WHEN NEW.manifest_path LIKE "
        "'%bad' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(QueueRestoreForUser(::getuid(), "m", "a", "k", {File("a"), File("bad")}), -1);
    EXPECT_EQ(Shell("SELECT count(*) FROM restores; SELECT count(*) FROM restore_files"), "0\n0\n");
    // Id 7 has the earlier request_time, 1 against 9, yet 5 is taken: the lowest restore_id
    // decides.
    Shell(
        "INSERT INTO restores(restore_id, request_time, machine_id, machine_alias, "
        "encryption_key) VALUES (7, 1, 'm7', '', ''), (5, 9, 'm5', '', '')");
    RestoreQueue queue;
    wxString machine;
    std::string key;
    EXPECT_EQ(Next(queue, key, machine), 5);
    EXPECT_EQ(machine, "m5");
}

}  // namespace
