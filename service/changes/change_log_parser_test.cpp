/*
 * The tests write small logs in the monitor's format, run the real ParseFilterLog on them and
 * check the outcome from outside: the return code, the two carried variables, and the rows of
 * changes.dat and cache.dat as the sqlite3 shell reads them. The fixture supplies a private data
 * root and a made-up mount table, so logged paths resolve to disk-uuid. blindTime and shutdownSeen
 * go in by reference and keep their values from one parse to the next unless a test resets them.
 * Tests of the scan cache also set the two full-scan flags first, as these decide whether it is
 * touched.
 */
#include "service/changes/change_log_parser.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "service/changes/change_monitor_fixture.h"
#include "service/changes/change_settings.h"
#include "service/changes/filter_log_result.h"
#include "service/db/set_contents.h"

namespace {

class ChangeLogParserTest : public ChangeMonitorTest {
protected:
    // Replaces test.log, so a later call in the same test sees only its own lines, while the scan
    // cache keeps what earlier calls left.
    std::int32_t Parse(const std::vector<std::string>& lines) {
        const std::filesystem::path log = m_root.path() / "test.log";
        WriteLog(log, lines);
        return ParseFilterLog(log.string(), blindTime, shutdownSeen);
    }
    // The tests read -1 as no blind start reported.
    std::int64_t blindTime = -1;
    bool shutdownSeen = false;
};

TEST_F(ChangeLogParserTest, RecordsEachKindOfChange) {
    // Must be filled before the parse: the factory installed by SetUp reads this list when it
    // builds the exclusion tree.
    defaultExcluded = {"cache"};
    const std::string changes = DataFilePath("changes.dat").string();
    EXPECT_EQ(Parse({
                  Change(10, "/dir/a.txt", "WRITE", "00000000-00001000/00000200"),
                  Change(11, "/dir/a.txt", "WRITE", "00000000-00002000/00000010/prep_mdl_write"),
                  Change(12, "/dir/a.txt", "TRUNCATE", "00000000-00000000/00000000-00000010"),
                  Change(13, "/dir/b.txt", "SETVALID", "00000000-00000001/00000000-00000002"),
                  Change(14, "/dir/c|d%.txt", "CREATE"),
                  Change(15, "/dir/c|d%.txt", "SECTION_SYNC", "00000000"),
                  Change(16, "/dir/gone", "DELETE", "00000001"), Change(17, "/dir/old", "RENAME"),
                  Change(18, "/cache/x", "WRITE", "00000000-00000000/00000001"),    // excluded
                  Change(19, "/dir/a.txt", "write", "00000000-00000000/00000001"),  // unknown
                  Change(20, "/dir/a.txt", "WRITE", "00000000-00001000/0000020"),   // bad param
                  Change(21, "/dir/a.txt", "TRUNCATE", "00000000-00000000/00000010"),
                  "22|" + EncodeLogName(disk.string()) + "|/dir/a.txt",  // three fields
                  "23|/|" + changes + "|WRITE|00000000-00000000/00000001",
                  "24|/|" + changes + "-journal|WRITE|00000000-00000000/00000001",
                  "25|" + disk.string() + "|/dir/%ZZ|CREATE|",  // malformed escape
              }),
              0);
    // Kinds without a byte range store 0 and 0. The name holding | and % comes back whole, so
    // escaping keeps it from being split into fields.
    EXPECT_EQ(Ops(),
              "disk-uuid|/dir/a.txt|0|4096|4608\n"
              "disk-uuid|/dir/a.txt|0|8192|8208\n"
              "disk-uuid|/dir/a.txt|4|0|16\n"
              "disk-uuid|/dir/b.txt|7|1|2\n"
              "disk-uuid|/dir/c|d%.txt|1|0|0\n"
              "disk-uuid|/dir/c|d%.txt|6|0|0\n"
              "disk-uuid|/dir/gone|3|0|0\n"
              "disk-uuid|/dir/old|2|0|0\n");
    // a.txt, b.txt, c|d%.txt, gone and old: repeated changes share one row, and a refused line
    // leaves none behind.
    EXPECT_EQ(Sql("SELECT count(*) FROM files"), "5\n");
    EXPECT_EQ(blindTime, -1);
}

TEST_F(ChangeLogParserTest, WhatTheMonitorSaysOfItself) {
    // Each row gives the log, the shutdown state carried in, and the expected result, blind time
    // and state carried out. A STARTUP uses up the shutdown before it, so the first row ends with
    // false. In the last row the result is replaced but the blind time of 5 stays.
    const struct {
        std::vector<std::string> lines;
        bool shutdownBefore;
        std::int32_t result;
        std::int64_t blind;
        bool shutdownAfter;
    } cases[] = {
        {{"5|STARTUP|ZRD|00000000|00000000"}, true, 0, -1, false},
        {{"5|STARTUP|ZRD|00000000|00000000"}, false, FilterLogResult::Blind, 5, false},
        {{"5|SHUTDOWN|ZRD|00000000|00000000", "6|STARTUP|ZRD|00000000|00000000"},
         false,
         0,
         -1,
         false},
        {{"5|SHUTDOWN|ZRD|00000004|C0000189"}, false, 0, -1, true},
        {{"5|SHUTDOWN|ZRD|00000002|00000000"}, false, FilterLogResult::DriverError, -1, true},
        {{"5|SHUTDOWN|ZRD|00000007"}, false, FilterLogResult::DriverError, -1, true},
        // Changes lost or dropped for want of a name: the log is incomplete.
        {{"5|ERROR|ZRD|00000007|80000005", "6|ERROR|ZRD|1"},
         false,
         FilterLogResult::DriverError,
         -1,
         false},
        {{"5|ERROR|ZRD|0000000d|c0000034"}, false, FilterLogResult::DriverError, -1, false},
        // A log that could not be opened for a while: its lines waited, none was lost.
        {{"5|ERROR|ZRD|00000009|c0000043", "6|ERROR|ZRD|1"}, false, 0, -1, false},
        // A later status line replaces the result of an earlier one.
        {{"5|STARTUP|ZRD|0|0", "6|SHUTDOWN|ZRD|00000002|00000000"},
         false,
         FilterLogResult::DriverError,
         5,
         true},
    };
    for (const auto& c : cases) {
        // Both variables outlive a parse, so without this reset one row's outcome would leak into
        // the next.
        blindTime = -1;
        shutdownSeen = c.shutdownBefore;
        EXPECT_EQ(Parse(c.lines), c.result) << c.lines[0];
        EXPECT_EQ(blindTime, c.blind) << c.lines[0];
        EXPECT_EQ(shutdownSeen, c.shutdownAfter) << c.lines[0];
    }
}

TEST_F(ChangeLogParserTest, ARenamedDirectoryAndTheScanCache) {
    // The log says CREATE for files and folders alike; the folder has to exist on disk for /new to
    // be recorded as type 5, while the absent /file2 gets type 1.
    std::filesystem::create_directories(disk / "new");
    EXPECT_EQ(Parse({Change(1, "/old", "RENAME"), Change(2, "/new", "CREATE"),
                     Change(3, "/file", "RENAME"), Change(4, "/file2", "CREATE")}),
              0);
    EXPECT_EQ(Ops(),
              "disk-uuid|/old|2|0|0\ndisk-uuid|/new|5|0|0\ndisk-uuid|/file|2|0|0\n"
              "disk-uuid|/file2|1|0|0\n");
}

// Renamed and deleted paths leave the scan cache (a renamed folder with all below it), unless a
// later line of the log creates them again or a full scan is due anyway.
TEST_F(ChangeLogParserTest, RenamedAndDeletedPathsLeaveTheScanCache) {
    // With a full scan due the parser leaves the cache alone, so the removals below need these
    // flags off.
    StateSettings::SetSetScan(false);
    StateSettings::SetFsScan(false);
    auto cache = [&](const std::vector<std::string>& paths) {
        SetContents contents;
        std::vector<SetContents::ScanRecord> records;
        for (const std::string& p : paths)
            records.push_back({P(p), 0x20, 0, 0, 0, 0, 1, nullptr, {}});
        ASSERT_EQ(contents.Add(records, 4, nullptr), 0);
    };
    // SQLite's substr counts from 1, so the name starts at the folder's length plus 2: for a
    // 7-character folder the slash is character 8 and the name starts at 9.
    auto rows = [&] {
        return Sqlite3(DataFilePath("cache.dat"), "SELECT substr(path, " +
                                                      std::to_string(disk.string().size() + 2) +
                                                      ") FROM files ORDER BY path");
    };
    // dir2/c and f.txt2 only share a prefix with a removed path and must stay. [x]* must be
    // matched literally: read as a glob pattern it would not match itself.
    cache({"dir/a", "dir/sub/b", "dir2/c", "f.txt", "f.txt2", "back.txt", "[x]*"});
    EXPECT_EQ(Parse({Change(1, "/dir", "RENAME"), Change(2, "/f.txt", "DELETE", "00000001"),
                     Change(3, "/back.txt", "DELETE", "00000001"), Change(4, "/back.txt", "CREATE"),
                     Change(5, "/[x]*", "DELETE", "0")}),
              0);
    EXPECT_EQ(rows(), "back.txt\ndir2/c\nf.txt2\n");

    // The same kind of DELETE now leaves g.txt in place, and the three earlier rows remain too.
    ChangeSettings::SetFullScanDue();
    cache({"g.txt"});
    EXPECT_EQ(Parse({Change(6, "/g.txt", "DELETE", "00000001")}), 0);
    EXPECT_EQ(rows(), "back.txt\ndir2/c\nf.txt2\ng.txt\n");
}

TEST_F(ChangeLogParserTest, ANameThatIsNotTextMakesTheNextBackupScanInFull) {
    // Cleared first, so that finding both set at the end proves the parse did it.
    StateSettings::SetSetScan(false);
    StateSettings::SetFsScan(false);
    // The last name is well-formed UTF-8, a private-use character, yet it is expected to be left
    // out like the two malformed ones.
    EXPECT_EQ(Parse({Change(1, "/ok", "CREATE"), Change(2, "/bad\xFF", "CREATE"),
                     Change(3, "/bad\xFE", "WRITE", "00000000-00000000/00000001"),
                     Change(4, "/escape\xF4\x8F\xB7\xA9", "CREATE")}),
              0);
    EXPECT_EQ(Ops(), "disk-uuid|/ok|1|0|0\n");
    EXPECT_TRUE(StateSettings::GetSetScan());
    EXPECT_TRUE(StateSettings::GetFsScan());
}

// The id cache outlives each parse: more files than it keeps start it again, and every write
// after that is still recorded against its own file.
TEST_F(ChangeLogParserTest, TheIdCacheStaysBoundedAndWritesKeepTheirFiles) {
    // Going past the limit forces at least one restart of the cache within a single parse.
    const std::size_t files = FileIdCache::kLimit + 100;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < files; ++i)
        lines.push_back(Change(1, "/f" + std::to_string(i), "CREATE"));
    // Written in the reverse order: the first files' ids left the cache when it started again.
    for (std::size_t i = files; i-- > 0;) {
        // Room for the 16 hex digits of a 64-bit value and the terminating zero.
        char length[17];
        // The length is i + 1, so it is never zero and end - 1 gives back the index: /f0 is
        // written from 0 to 1.
        std::snprintf(length, sizeof length, "%08zx", i + 1);
        lines.push_back(Change(2, "/f" + std::to_string(i), "WRITE",
                               "00000000-00000000/" + std::string(length)));
    }
    EXPECT_EQ(Parse(lines), 0);
    EXPECT_LE(FileIdCache::Size(), FileIdCache::kLimit);
    // An id missing from the cache must be found again in the database; a second row for the same
    // file would raise this count.
    EXPECT_EQ(Sql("SELECT count(*) FROM files"), std::to_string(files) + "\n");
    // Each file has its creation and one write, whose length names the file.
    EXPECT_EQ(Sql("SELECT count(*) FROM files WHERE (SELECT count(*) FROM ops WHERE "
                  "filename_id = files.id) != 2 OR NOT EXISTS (SELECT * FROM ops WHERE "
                  "filename_id = files.id AND type = 0 AND printf('/f%d', end - 1) = "
                  "files.filename)"),
              "0\n");
}

TEST_F(ChangeLogParserTest, AnUnreadableLogOrDatabase) {
    // Called directly, because Parse would create the log.
    EXPECT_EQ(ParseFilterLog((m_root.path() / "missing.log").string(), blindTime, shutdownSeen),
              FilterLogResult::LogOpenFailed);
    // changes.dat is a folder: it cannot be opened, and the log's changes are not counted.
    std::filesystem::create_directories(DataFilePath("changes.dat"));
    EXPECT_EQ(Parse({Change(1, "/a", "CREATE")}), FilterLogResult::UpdaterFailed);
    // A failed open must leave what stands at the path, unlike DatabaseError, which deletes
    // changes.dat.
    EXPECT_TRUE(std::filesystem::is_directory(DataFilePath("changes.dat")));
}

}  // namespace
