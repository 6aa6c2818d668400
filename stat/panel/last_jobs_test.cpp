#include "stat/panel/last_jobs.h"

#include <gtest/gtest.h>

#include <string>

#include "service/db/database.h"
#include "service/db/db_test_support.h"
#include "service/db/history_store.h"
#include "service/db/settings_access.h"
#include "service/db/state_database.h"

namespace brelloc::stat {
namespace {

// A real state.dat in a private root, with the rows of history a test writes.
class LastJobsFromHistory : public ::testing::Test {
protected:
    LastJobsFromHistory() {
        SetDatabaseSettings(&m_settings);
        std::filesystem::create_directories(DataFilePath("state.dat").parent_path());
        EXPECT_TRUE(CheckStateDb());
    }
    ~LastJobsFromHistory() override { SetDatabaseSettings(nullptr); }

    void Sql(const std::string& sql) { Sqlite3(DataFilePath("state.dat"), sql); }
    void Backup(int id, int start, int result, int files, int size, int type = 1) {
        Sql("INSERT INTO history(backup_id, start_date, end_date, result, files, size, type, "
            "reported) VALUES (" +
            std::to_string(id) + "," + std::to_string(start) + "," + std::to_string(start + 5) +
            "," + std::to_string(result) + "," + std::to_string(files) + "," +
            std::to_string(size) + "," + std::to_string(type) + ", 0)");
    }
    // A detail row of backup `id` with `flags` (none of 0x60422: not sent).
    void Detail(int id, int file, int flags, int patchSize) {
        Sql("INSERT INTO history_details(backup_id, file_id, flags, patch_size, file_size, "
            "prepare_time, send_time, mtime) VALUES (" +
            std::to_string(id) + "," + std::to_string(file) + "," + std::to_string(flags) + "," +
            std::to_string(patchSize) + ", 0, 0, 0, 0)");
    }
    LastJobs Load(const LastJobs& previous = LastJobs(), StoredLastBackup stored = {}) {
        HistoryStore store(wxString::FromUTF8(DataFilePath("state.dat").string()));
        return LoadLastJobs(store, previous, stored);
    }

private:
    TempDataRoot m_root;
    MemoryDatabaseSettings m_settings;
};

TEST_F(LastJobsFromHistory, SummaryOfTheLastBackups) {
    // No history: the stored last success stands in, the last result stays.
    LastJobs previous;
    previous.lastResult = 10;
    LastJobs jobs = Load(previous, {wxDateTime(time_t{5000}), 700, 7});
    EXPECT_FALSE(jobs.lastBackupEnd);
    EXPECT_EQ(jobs.lastSuccessfulBackup, std::optional<wxDateTime>(wxDateTime(time_t{5000})));
    EXPECT_EQ(jobs.lastSize, 700);
    EXPECT_EQ(jobs.lastFiles, 7u);
    EXPECT_EQ(jobs.lastResult, 10);
    EXPECT_FALSE(Load(previous, {wxDateTime(time_t{0}), 1, 1}).lastSuccessfulBackup);

    // A success, then a partial success: both count as successful.
    Backup(1, 1000, 0, 10, 1000);
    jobs = Load();
    EXPECT_EQ(jobs.lastBackupEnd, std::optional<wxDateTime>(wxDateTime(time_t{1005})));
    EXPECT_EQ(jobs.lastSuccessfulBackup, jobs.lastBackupEnd);
    EXPECT_EQ(jobs.lastResult, 0);
    Backup(2, 2000, kResultPartialSuccess, 4, 400);
    EXPECT_EQ(Load().lastSuccessfulBackup, std::optional<wxDateTime>(wxDateTime(time_t{2005})));

    // A failure with two files not sent: the last success is the last backup with result 0,
    // and the counts leave the unsent files out.
    Backup(3, 3000, 7, 5, 500);
    Detail(3, 1, 0, 30);
    Detail(3, 2, 0, 20);
    Detail(3, 3, 2, 99);  // sent
    jobs = Load();
    EXPECT_EQ(jobs.lastResult, 7);
    EXPECT_EQ(jobs.lastBackupEnd, std::optional<wxDateTime>(wxDateTime(time_t{3005})));
    EXPECT_EQ(jobs.lastSuccessfulBackup, std::optional<wxDateTime>(wxDateTime(time_t{1005})));
    EXPECT_EQ(jobs.remainingFiles, 2);
    EXPECT_EQ(jobs.remainingBytes, 50);
    EXPECT_EQ(jobs.lastSize, 500 - 50);

    // A failure without files: the counts come from the last backup that had some.
    Backup(4, 4000, 7, 0, 0);
    jobs = Load();
    EXPECT_EQ(jobs.lastBackupEnd, std::optional<wxDateTime>(wxDateTime(time_t{4005})));
    EXPECT_EQ(jobs.lastFiles, 5u);
    EXPECT_EQ(jobs.remainingFiles, 2);
    EXPECT_EQ(jobs.lastSize, 450);
}

}  // namespace
}  // namespace brelloc::stat
