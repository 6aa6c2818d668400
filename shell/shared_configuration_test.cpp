/*
 * Runs LoadShellConfiguration on small SQLite files created in a temporary folder and checks the
 * snapshot it returns. execSql writes each file, then the single test loads it and asks about
 * paths and network rules. It covers a filled configuration, one without the expected tables and a
 * file that does not exist.
 */
#include "shell/shared_configuration.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "testing/support/testing.h"

namespace Shell {
namespace {

// Creates the file if needed. A failed ASSERT leaves only this helper, not the test that called
// it.
void execSql(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db));
    char* error = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error))
        << (error != nullptr ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

TEST(ShellConfigurationLoad, SelectionAndNetworkRulesInTheirStoredOrder) {
    testing_support::TempDir dir;
    const auto conf = dir / "conf.dat";
    // The folder is stored with a trailing slash, which the load has to cut before '/data/file'
    // can find it. The rules go in as a, b, c but must come out as b (-1), c (0, priority 1), a
    // (0, priority 2).
    execSql(conf,
            "CREATE TABLE filesystem (state INTEGER NOT NULL, folder TEXT NOT NULL);"
            "INSERT INTO filesystem VALUES (288, '/data/');"
            "CREATE TABLE exclusions (file TEXT NOT NULL);"
            "INSERT INTO exclusions VALUES ('/data/skip');"
            "CREATE TABLE network_rules (id INTEGER PRIMARY KEY, guid TEXT, locked_priority "
            "INTEGER, priority INTEGER, carrier TEXT, bearer TEXT, allow_auto_backups INTEGER, "
            "allow_manual_backups INTEGER, disallow_backups_larger_than INTEGER, "
            "warn_manual_backups INTEGER, allow_restores INTEGER, disallow_restores_larger_than "
            "INTEGER, warn_restores INTEGER);"
            "INSERT INTO network_rules VALUES (1, 'a', 0, 2, 'home', 'fast', 1, 1, NULL, 0, 1, "
            "NULL, 1);"
            "INSERT INTO network_rules VALUES (2, 'b', -1, 5, 'roaming', 'GPRS;EDGE', 0, 0, 10, 1, "
            "0, 2000, 0);"
            "INSERT INTO network_rules VALUES (3, 'c', 0, 1, 'home;roaming', '3G', 1, 1, NULL, 0, "
            "1, 500, 0);");
    const auto loaded = LoadShellConfiguration(conf);
    ASSERT_NE(nullptr, loaded);
    // Has no entry of its own, so the search climbs to '/data'. '/elsewhere' climbs to '/' and
    // finds nothing.
    EXPECT_TRUE(loaded->Takes("/data/file"));
    EXPECT_FALSE(loaded->Takes("/data/skip"));
    EXPECT_FALSE(loaded->Takes("/elsewhere"));
    ASSERT_EQ(3u, loaded->networkRules.size());
    const NetworkRule& locked = loaded->networkRules[0];  // locked priority first
    EXPECT_EQ(-1, locked.lockedPriority);
    EXPECT_EQ(2u, locked.carrier);
    EXPECT_EQ(3u, locked.bearer);
    EXPECT_FALSE(locked.allowRestores);
    EXPECT_EQ(2000, locked.disallowRestoresLargerThan);
    EXPECT_EQ(10, locked.disallowBackupsLargerThan);
    EXPECT_TRUE(locked.warnManualBackups);
    EXPECT_EQ(4u, loaded->networkRules[1].bearer);  // then by priority
    EXPECT_EQ(500, loaded->networkRules[1].disallowRestoresLargerThan);
    // Rule 'a' comes last; its NULL restore limit must read as -1, not 0.
    EXPECT_EQ(12u, loaded->networkRules[2].bearer);
    EXPECT_TRUE(loaded->networkRules[2].warnRestores);
    EXPECT_EQ(-1, loaded->networkRules[2].disallowRestoresLargerThan);

    // A configuration without the tables selects nothing and has no rules; none at all is no
    // copy (the one in place stays).
    const auto empty = dir / "empty.dat";
    // The file is a valid database, so this checks that absent tables count as empty and not as a
    // failed read.
    execSql(empty, "CREATE TABLE other (x INTEGER);");
    const auto bare = LoadShellConfiguration(empty);
    ASSERT_NE(nullptr, bare);
    EXPECT_TRUE(bare->networkRules.empty());
    EXPECT_FALSE(bare->Takes("/data/file"));
    EXPECT_EQ(nullptr, LoadShellConfiguration(dir / "missing.dat"));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.dat")) << "nothing is created";
}

}  // namespace
}  // namespace Shell
