#include "service/selection/scan_cache_merge.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "platform/errors.h"
#include "platform/faults.h"
#include "service/db/config_database.h"
#include "service/db/database.h"
#include "service/selection/selection_test_support.h"
#include "service/selection/volume_location.h"

namespace {

namespace fs = std::filesystem;

// A machine whose fixture disk is its own volume ("disk-uuid", mounted at disk/), with a
// change log, a configuration whose file selection the merge may trim, and the job's sets:
//   set 0 holds docs/, set 1 the .txt files of docs/; the exclusion set holds docs/secret/;
//   the base-folder selection holds photos/.
class ScanCacheMergeTest : public SelectionTest {
protected:
    void SetUp() override {
        SelectionTest::SetUp();
        disk = m_root.path() / "disk";
        fs::create_directories(disk);
        std::vector<platform::MountEntry> mounts(2);
        mounts[0] = {1, 0, 8, 1, "/", "/", "ext4", "/dev/sda1"};
        mounts[1] = {2, 1, 8, 2, "/", disk.string(), "ext4", "/dev/sdb1"};
        VolumeLocationHelper::UpdateVolumeMapsFrom(mounts, [](const platform::MountEntry& m) {
            return VolumeLocationHelper::MountFacts{
                platform::DRIVE_FIXED, m.minor == 1 ? "root-uuid" : "disk-uuid", {}};
        });
        fs::create_directories(DataFilePath("changes.dat").parent_path());
        Log("CREATE TABLE files (id INTEGER, device TEXT, filename TEXT); CREATE TABLE ops "
            "(filename_id INTEGER, timestamp INTEGER, type INTEGER, start INTEGER, end INTEGER);");
        ConfigDatabase conf(wxString(), true);
        ASSERT_TRUE(conf.IsUsable());

        BackupFilesystem docs(1);
        docs.SetFlags(P("docs"), kSelMarked | kSelRecursive);
        sets.push_back(Set(docs, {}));
        sets.push_back(Set(docs, {BackupSetRule::Extension({"txt"}, 0, true)}));
        BackupFilesystem secret(1);
        secret.SetFlags(P("docs/secret"), kSelMarked | kSelRecursive);
        exclusions.push_back(Set(secret, {}));
        base.SetFlags(P("photos"), kSelMarked | kSelRecursive);
    }
    void TearDown() override {
        platform::clearInjectedFaults();
        VolumeLocationHelper::UpdateVolumeMaps();
        SelectionTest::TearDown();
    }

    static BackupSet Set(const BackupFilesystem& paths, std::vector<BackupSetRule> rules) {
        return BackupSet("{guid}", "set", {}, std::move(rules), paths, BackupFilesystem(1), paths,
                         false, true, false, false, false, false, 1);
    }
    wxString P(const std::string& relative) const { return W(disk / relative); }
    std::string Log(const std::string& sql) {
        return Sqlite3File(DataFilePath("changes.dat"), sql);
    }
    // The change log names these files of a device (disk-relative paths, "/"-rooted).
    void Changed(const std::vector<std::string>& paths, const std::string& device = "disk-uuid") {
        for (const std::string& path : paths) {
            ++lastId;
            Log("INSERT INTO files VALUES (" + std::to_string(lastId) + ", '" + device + "', '" +
                path + "'); INSERT INTO ops VALUES (" + std::to_string(lastId) + ", 1, 0, 0, 1);");
        }
    }
    // What a scan found earlier: `bit` 2 with the set numbers, or 4.
    void Cached(const std::string& relative, int bit, std::vector<std::uint16_t> setNumbers = {},
                std::uint32_t attributes = 0x20) {
        SetContents cache;
        SetReferenceMap refs;
        for (std::uint16_t n : setNumbers)
            AddSetRef(refs, PathString(P(relative)), n);
        ASSERT_EQ(cache.Add({{P(relative), attributes, 0, 0, 5, 0, 1, nullptr, {}}}, bit, &refs),
                  0);
    }
    // path|flag_set_fs|referSets|size, paths relative to the disk.
    std::string Rows() {
        return Sqlite3File(DataFilePath("cache.dat"),
                           "SELECT substr(path, " + std::to_string(disk.string().size() + 2) +
                               "), flag_set_fs, referSets, size FROM files ORDER BY path");
    }
    std::string Selection() {
        return ConfSql("SELECT group_concat(substr(folder, " +
                       std::to_string(disk.string().size() + 2) +
                       "), ' ') FROM (SELECT folder FROM filesystem ORDER BY folder)");
    }
    void Select(const std::vector<std::string>& relative) {
        for (const std::string& r : relative)
            ConfSql("INSERT INTO filesystem (state, folder) VALUES (1, '" + (disk / r).string() +
                    "')");
    }
    std::map<std::string, std::vector<std::uint16_t>> Refs() const {
        std::map<std::string, std::vector<std::uint16_t>> out;
        for (const auto& [path, list] : refs)
            out[path.GetFullPath().Mid(disk.string().size() + 1).utf8_string()] = list;
        return out;
    }
    std::map<std::string, std::int64_t> CandidateSizes() const {
        std::map<std::string, std::int64_t> out;
        for (const auto& [path, c] : candidates) {
            EXPECT_EQ(c.flags, 0u);
            out[path.GetFullPath().Mid(disk.string().size() + 1).utf8_string()] = c.size;
        }
        return out;
    }
    int Merge() {
        SetContents cache;
        return MergeChange(cache, candidates, refs, sets, exclusions, base);
    }

    fs::path disk;
    int lastId = 0;
    std::vector<BackupSet> sets, exclusions;
    BackupFilesystem base{1};
    CandidateMap candidates;
    SetReferenceMap refs;
};

TEST_F(ScanCacheMergeTest, LoggedFilesAreMatchedAgainAndCandidatesListed) {
    WriteFile(disk / "docs/a.txt", 3);
    WriteFile(disk / "docs/b.bin", 4);
    WriteFile(disk / "docs/c:d.txt", 5);  // a ':' is part of a Linux file name
    WriteFile(disk / "docs/secret/s.txt", 6);
    WriteFile(disk / "photos/p.jpg", 7);
    WriteFile(disk / "other/o.txt", 8);
    fs::create_directories(disk / "docs/sub");
    WriteFile(disk / "docs/cache/x.txt", 9);
    WriteFile(disk / "docs/old.txt", 1);
    defaultExcluded = {P("docs/cache")};
    // Earlier scans: rows the log now contradicts, and rows it does not name.
    for (const char* stale : {"docs/secret/s.txt", "docs/gone.txt", "docs/sub", "other/o.txt"})
        Cached(stale, 4);
    Cached("docs/old.txt", 2, {3, 7});
    // One set number is stored as an integer; parts that are no set number are left out.
    WriteFile(disk / "docs/one.txt", 1);
    WriteFile(disk / "docs/odd.txt", 1);
    Cached("docs/one.txt", 2, {5});
    Cached("docs/odd.txt", 2, {1});
    Sqlite3File(DataFilePath("cache.dat"),
                "UPDATE files SET referSets=',x,65536,123456,2,,2' WHERE path LIKE '%/odd.txt'");
    Cached("docs/cache/x.txt", 2, {0});
    Cached("docs/dir", 2, {0}, 0x10);
    Cached("elsewhere.txt", 4);
    Select({"docs/gone.txt", "docs/sub", "photos"});
    Changed({"/docs/a.txt", "/docs/b.bin", "/docs/c:d.txt", "/docs/secret/s.txt", "/photos/p.jpg",
             "/other/o.txt", "/docs/sub", "/docs/gone.txt"});
    // A volume that is not mounted now: its files are neither read nor dropped.
    Changed({"/elsewhere.txt"}, "absent-uuid");

    ASSERT_EQ(Merge(), 0);
    EXPECT_EQ(Rows(),
              "docs/a.txt|2|0,1|3\n"
              "docs/b.bin|2|0|4\n"
              "docs/c:d.txt|2|0,1|5\n"
              "docs/cache/x.txt|2|0|1\n"
              "docs/dir|2|0|1\n"
              "docs/odd.txt|2|,x,65536,123456,2,,2|1\n"
              "docs/old.txt|2|3,7|1\n"
              "docs/one.txt|2|5|1\n"
              "elsewhere.txt|4||1\n"
              "photos/p.jpg|4||7\n");
    // A vanished file leaves the file selection; a folder that is still there stays.
    EXPECT_EQ(Selection(), "docs/sub photos\n");
    // Neither default-excluded paths nor folders are candidates; cached set numbers come back
    // for paths the merge did not match.
    EXPECT_EQ(CandidateSizes(), (std::map<std::string, std::int64_t>{{"docs/a.txt", 3},
                                                                     {"docs/b.bin", 4},
                                                                     {"docs/c:d.txt", 5},
                                                                     {"docs/odd.txt", 1},
                                                                     {"docs/old.txt", 1},
                                                                     {"docs/one.txt", 1},
                                                                     {"elsewhere.txt", 1},
                                                                     {"photos/p.jpg", 7}}));
    EXPECT_EQ(Refs(), (std::map<std::string, std::vector<std::uint16_t>>{{"docs/a.txt", {0, 1}},
                                                                         {"docs/b.bin", {0}},
                                                                         {"docs/c:d.txt", {0, 1}},
                                                                         {"docs/odd.txt", {2}},
                                                                         {"docs/old.txt", {3, 7}},
                                                                         {"docs/one.txt", {5}}}));
    EXPECT_EQ(Sqlite3File(DataFilePath("cache.dat"), "PRAGMA integrity_check"), "ok\n");
}

TEST_F(ScanCacheMergeTest, AFileThatCannotBeReadIsNeitherChangedNorForgotten) {
    WriteFile(disk / "docs/a.txt", 3);
    Cached("docs/a.txt", 2, {0});
    Select({"docs/a.txt"});
    Changed({"/docs/a.txt"});
    const struct {
        platform::DWORD error;
        const char* rows;
        const char* selection;
    } cases[] = {
        // Rights or I/O: what the cache and the selection hold stays.
        {platform::ERROR_ACCESS_DENIED, "docs/a.txt|2|0|1\n", "docs/a.txt\n"},
        {platform::ERROR_NOT_READY, "docs/a.txt|2|0|1\n", "docs/a.txt\n"},
        // Gone: both forget it.
        {platform::ERROR_FILE_NOT_FOUND, "", "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        platform::injectFault("GetFileAttributesExW", c.error);
        ASSERT_EQ(Merge(), 0);
        EXPECT_EQ(Rows(), c.rows);
        EXPECT_EQ(Selection(), c.selection);
    }
}

TEST(StatCache, KeepsTheFirstDataOfAPath) {
    testing_support::TempDir dir;
    const wxString file = W(dir.path() / "f");
    WriteFile(dir.path() / "f", 10);
    StatCache cache;
    platform::WIN32_FILE_ATTRIBUTE_DATA first = cache.GetAttributes(file);
    EXPECT_EQ(first.nFileSizeLow, 10u);
    EXPECT_NE(first.dwFileAttributes, 0u);
    WriteFile(dir.path() / "f", 20);
    platform::WIN32_FILE_ATTRIBUTE_DATA other{};
    other.nFileSizeLow = 99;
    // Neither the disk nor a later record replaces what is cached.
    EXPECT_EQ(cache.GetAttributes(file).nFileSizeLow, 10u);
    EXPECT_EQ(cache.PutAttributes(file, other).nFileSizeLow, 10u);
    EXPECT_EQ(cache.Get(file).size, 10);
    cache.Clear();
    EXPECT_EQ(cache.Get(file).size, 20);
    // A missing file reads as all zeros (no information), and that is cached too.
    EXPECT_EQ(cache.GetAttributes(W(dir.path() / "none")).dwFileAttributes, 0u);
    platform::WIN32_FIND_DATAW found{};
    found.nFileSizeLow = 7;
    EXPECT_EQ(cache.PutAttributes(W(dir.path() / "found"), found).nFileSizeLow, 7u);
}

}  // namespace
