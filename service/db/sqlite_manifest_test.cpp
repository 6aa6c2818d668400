/*
 * Tests a SQLite-backed manifest of backed-up file versions, together with the CRC-32C sum and the
 * line format it relies on. Most tests build a manifest text with the Fixture helpers, feed it to
 * Import through a TextStream, and then check the result from two sides: through the manifest's
 * own queries, and through Sqlite3 run on the same file as an outside reader would. The
 * ManifestTest fixture supplies a temporary data root and an in-memory settings object, and opens
 * the manifest on first use. In the lookups a time of 0 asks for the newest version of a file that
 * still exists, -1 for the newest version even if it is a deletion, and another value for the
 * version current at that time. The last tests replace the content while threads read it, and kill
 * a child process during an import, to show that a replacement is taken whole or not at all.
 */
#include "service/db/sqlite_manifest.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "service/db/crc32c.h"
#include "service/db/db_test_support.h"
#include "service/db/invalid_files.h"
#include "service/db/manifest_fixture.h"
#include "service/db/settings_access.h"

namespace fs = std::filesystem;

namespace {

// RFC 3720 B.4 and the common check value.
TEST(Crc32c, KnownVectors) {
    std::string ascending(32, '\0');
    for (int i = 0; i < 32; ++i)
        ascending[i] = static_cast<char>(i);
    std::string descending(32, '\0');
    for (int i = 0; i < 32; ++i)
        descending[i] = static_cast<char>(31 - i);
    const struct {
        std::string data;
        std::uint32_t crc;
    } cases[] = {
        {std::string(32, '\0'), 0x8A9136AAu},
        {std::string(32, '\xff'), 0x62A8AB43u},
        {ascending, 0x46DD794Eu},
        {descending, 0x113FDB5Cu},
        {"123456789", 0xE3069283u},
    };
    // Each vector is summed in one call and then again piece by piece, since callers may not have
    // all the bytes at once.
    for (const auto& c : cases) {
        EXPECT_EQ(crc32c(c.data.data(), c.data.size()), c.crc);
        // Fed in uneven slices, the sum is the same.
        std::uint32_t crc = 0xFFFFFFFFu;
        // The 32-byte inputs split into six slices of 5 and one of 2, the 9-byte one into 5 and 4,
        // so the short last slice is covered too.
        for (std::size_t at = 0; at < c.data.size(); at += 5) {
            crc =
                crc32cUpdate(crc, c.data.data() + at, std::min<std::size_t>(5, c.data.size() - at));
        }
        // crc32cUpdate works on the raw register. The caller starts it with all ones and inverts
        // it at the end, both of which crc32c does by itself.
        EXPECT_EQ(~crc, c.crc);
    }
}

// The number of fields decides what each one means. Eight is the full form; with six or seven
// there is no ctime or attribs, with five or fewer no backup time either. In the seven-field case
// the last field, 60, becomes the patch size and the 50 before it is dropped. Fields that are
// absent become 0, and an absent hash becomes forty zeros. Nine fields are refused.
TEST(ManifestEntryParse, FieldCounts) {
    const std::string h(40, 'a');
    // The text has the hash before the patch size, while the entry's initializer has it after. The
    // last field is octal, so "755" gives 0755. Numbers are read leniently: "12abc" gives 12, "x"
    // gives 0 and "+5" gives 5.
    const struct {
        std::string line;
        bool ok;
        ManifestEntry want;
    } cases[] = {
        {"7:1:2:30:40:" + h + ":50:755", true, {7, 1, 2, 30, 40, 50, h, 0755}},
        {"7:1:30:40:" + h + ":50", true, {7, 1, 0, 30, 40, 50, h, 0}},
        {"7:1:30:40:" + h + ":50:60", true, {7, 1, 0, 30, 40, 60, h, 0}},
        {"1:30:40:" + h + ":50", true, {0, 1, 0, 30, 40, 50, h, 0}},
        {"1:-1", true, {0, 1, 0, -1, 0, 0, std::string(40, '0'), 0}},
        {"12abc:x:+5", true, {0, 12, 0, 0, 5, 0, std::string(40, '0'), 0}},
        {"1:2:3:4:5:6:7:8:9", false, {}},
    };
    // Parsing must succeed or fail as expected before the fields are compared; for a refused line
    // the entry's content is not looked at.
    for (const auto& c : cases) {
        ManifestEntry e;
        ASSERT_EQ(ParseManifestEntry(c.line, e), c.ok) << c.line;
        if (!c.ok)
            continue;
        EXPECT_EQ(e.backuptime, c.want.backuptime) << c.line;
        EXPECT_EQ(e.mtime, c.want.mtime) << c.line;
        EXPECT_EQ(e.ctime, c.want.ctime) << c.line;
        EXPECT_EQ(e.filesize, c.want.filesize) << c.line;
        EXPECT_EQ(e.compressedsize, c.want.compressedsize) << c.line;
        EXPECT_EQ(e.patchsize, c.want.patchsize) << c.line;
        EXPECT_EQ(e.hash, c.want.hash) << c.line;
        EXPECT_EQ(e.attribs, c.want.attribs) << c.line;
    }
}

// The text a version's sum covers, at its widest and with a hash text longer than the 41 bytes
// it keeps; both forms give the same bytes.
TEST(ManifestEntryText, WidestFieldsAndLongHash) {
    const std::string h(40, 'a');
    // The backup time 7 does not appear in the text, and an empty hash leaves two colons side by
    // side. The widest case needs 10+10+20+20+41+20+11 characters and six colons, 138 in all,
    // which kFileMetadataSize has to hold. The attribs are printed in octal, so 0xFFFFFFFF becomes
    // 37777777777.
    const struct {
        ManifestEntry entry;
        std::string want;
    } cases[] = {
        {{7, 1, 2, 30, 40, 50, h, 0755}, "1:2:30:40:" + h + ":50:755"},
        {{0, 0, 0, 0, 0, 0, "", 0}, "0:0:0:0::0:0"},
        {{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, INT64_MIN, INT64_MIN, INT64_MIN,
          std::string(60, 'f'), 0xFFFFFFFFu},
         "4294967295:4294967295:-9223372036854775808:-9223372036854775808:" + std::string(41, 'f') +
             ":-9223372036854775808:37777777777"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatFileMetadata(c.entry), c.want);
        // The second form writes into the caller's buffer, and its result tells where the text
        // ends, so the comparison does not depend on a terminating zero.
        char text[kFileMetadataSize];
        EXPECT_EQ(std::string(text, FormatFileMetadata(c.entry, text)), c.want);
    }
}

// Shared set-up for the database tests. The settings object is installed by address, so it has to
// outlive its registration: the constructor body runs once the members exist, and the destructor
// body clears the pointer before they go. Members are destroyed in reverse order, so the manifest
// is released before the settings and the temporary data root disappear.
class ManifestTest : public ::testing::Test {
protected:
    ManifestTest() { SetDatabaseSettings(&settings); }
    ~ManifestTest() override { SetDatabaseSettings(nullptr); }

    // A default manifest, released at the end of the test.
    SqliteManifest& manifest() {
        // Opening waits for the first call, so a test can prepare the data folder beforehand.
        // After m_manifest.reset() the next call opens the file afresh, which the checksum test
        // uses to get a second real opening. The lazy step has no lock, so the first call must
        // come before any thread is started.
        if (!m_manifest) {
            m_manifest.reset(SqliteManifest::Open(nullptr, "", false, false));
        }
        return *m_manifest;
    }
    // The manifest is a parameter because some tests import into a read-only or a separately
    // opened one rather than the shared one.
    bool Import(SqliteManifest& m, const std::string& text) {
        return m.Import(std::make_shared<TextStream>(text, 7));
    }
    // Counts rows from outside the manifest object, so the answer is what the file holds. The
    // result is the printed text with its line feed, for example "5\n".
    std::string Count(const char* table) {
        return Sqlite3(ManifestPath(-1), std::string("SELECT count(*) FROM ") + table);
    }

    // A manifest obtained from Open is given back with Release, not with delete.
    struct Releaser {
        void operator()(SqliteManifest* m) const { m->Release(); }
    };
    TempDataRoot root;
    MemoryDatabaseSettings settings;
    std::unique_ptr<SqliteManifest, Releaser> m_manifest;
};

// Stands for a line feed inside a name, because the manifest text is line based and a real one
// would end the name. It is three characters of three UTF-8 bytes each, hence the 9 in the
// replacement below.
const char* const kMark = "\u21B5\u23CE\u240D";

// The names hold the wildcards of LIKE and GLOB, quotes, a backslash and a non-ASCII letter. Each
// has to be found as it is, never as a pattern or as part of a statement.
TEST_F(ManifestTest, NamesWithMetacharactersRoundTrip) {
    const std::vector<std::string> names = {"/d/100%_done.txt",
                                            "/d/a_b",
                                            "/d/star*",
                                            "/d/q?",
                                            "/d/[x]",
                                            "/d/it's \"q\"",
                                            std::string("/d/line") + kMark + "break",
                                            "/d/caf\xc3\xa9",
                                            "/d/back\\slash"};
    std::vector<FixtureRecord> records;
    for (const std::string& n : names) {
        records.push_back({n, {FixtureVersion(100, 5), FixtureVersion(200, 6)}});
    }
    ASSERT_TRUE(Import(manifest(), FixtureManifest(records, "h1")));
    EXPECT_EQ(manifest().GetHash(), "h1");
    // Taken by value, because the name looked up differs from the one in the text: Import turns
    // the mark into a line feed, so the lookup must use the line feed as well.
    for (std::string n : names) {
        if (std::size_t at = n.find(kMark); at != std::string::npos)
            n.replace(at, 9, "\n");
        wxString name = wxString::FromUTF8(n);
        auto latest = manifest().GetPatchInfo(nullptr, name, 0);
        ASSERT_TRUE(latest) << n;
        EXPECT_EQ(latest->backuptime, 200u);
        EXPECT_EQ(latest->filesize, 6);
        EXPECT_TRUE(manifest().HasFile(name)) << n;
        std::vector<ManifestEntry> lines;
        EXPECT_EQ(manifest().GetPatchLines(lines, name).size(), 2u) << n;
        // A pattern-like name matches only itself.
        EXPECT_FALSE(manifest().HasFile(name + "x"));
    }
    // Used as LIKE patterns, "/d/100%_done.txt" would match this name and "/d/a_b" would match
    // "/d/aXb" below. Neither was imported, so a hit would mean that names are compared as
    // patterns.
    EXPECT_FALSE(manifest().HasFile("/d/100x_done.txt"));
    EXPECT_FALSE(manifest().GetPatchInfo(nullptr, "/d/aXb", 0));
}

TEST_F(ManifestTest, FileAsTheShellSeesIt) {
    ASSERT_TRUE(Import(manifest(), FixtureManifest(FixtureFiles(50), "h")));
    fs::path file = ManifestPath(-1);
    EXPECT_EQ(file.filename(), "manifest.dat");
    // The schema is compared as text, blanks and line breaks included, so any edit to the CREATE
    // statements shows up here even if the columns stay the same.
    EXPECT_EQ(
        Sqlite3(file, ".schema"),
        "CREATE TABLE user (\n    key   TEXT NOT NULL PRIMARY KEY,\n    value\n);\n"
        "CREATE TABLE files (\n    filename TEXT NOT NULL PRIMARY KEY,\n    checksum INTEGER);\n"
        "CREATE TABLE patches (\n    file_id        INTEGER NOT NULL,\n"
        "    backuptime     INTEGER NOT NULL,\n    mtime          INTEGER NOT NULL,\n"
        "    ctime          INTEGER NOT NULL,\n    filesize       INTEGER NOT NULL,\n"
        "    compressedsize INTEGER NOT NULL,\n    hash           BLOB NOT NULL,\n"
        "    patchsize      INTEGER NOT NULL,\n    attribs        INTEGER NOT NULL,\n"
        "    PRIMARY KEY (file_id, backuptime)\n);\n"
        "CREATE TABLE deleted_patches (\n    file_id        INTEGER NOT NULL,\n"
        "    backuptime     INTEGER NOT NULL,\n    mtime          INTEGER NOT NULL,\n"
        "    ctime          INTEGER NOT NULL,\n    filesize       INTEGER NOT NULL,\n"
        "    compressedsize INTEGER NOT NULL,\n    hash           BLOB NOT NULL,\n"
        "    patchsize      INTEGER NOT NULL,\n    attribs        INTEGER NOT NULL,\n"
        "    PRIMARY KEY (file_id, backuptime)\n);\n"
        // Added for the restore tab's backup times; readers of the tables see no change.
        "CREATE INDEX patches_by_time ON patches (backuptime, filesize);\n"
        "CREATE INDEX deleted_patches_by_time ON deleted_patches (backuptime, filesize);\n");
    EXPECT_EQ(Sqlite3(file, "PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(Sqlite3(file, "PRAGMA page_size"), "4096\n");
    // Fifty fixture files with three versions each.
    EXPECT_EQ(Sqlite3(file, "SELECT count(*) FROM patches"), "150\n");
    // The forty hex digits of the text are stored as a blob of 20 bytes, half the size.
    EXPECT_EQ(Sqlite3(file, "SELECT hex(hash) FROM patches LIMIT 1"),
              "ABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBE\n");
    // The administrators' group may read and write it (their programs open it), nobody else.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::group_write);
}

// The sum the import stores (from the text) equals the one recomputed from the rows when an
// old copy without the column is opened for writing.
TEST_F(ManifestTest, ChecksumsAgreeWithRecomputedOnes) {
    // The record "/gone" ends in a deletion, so the comparison also covers a sum over versions
    // that include a size of -1.
    std::vector<FixtureRecord> records = FixtureFiles(3);
    records.push_back({"/gone", {FixtureVersion(100, 5), FixtureVersion(200, -1)}});
    ASSERT_TRUE(Import(manifest(), FixtureManifest(records, "h")));
    std::string imported =
        Sqlite3(ManifestPath(-1), "SELECT filename, checksum FROM files ORDER BY 1");
    // The manifest has to be closed here: the table is about to be replaced underneath it, and the
    // missing column is only dealt with when the file is opened again.
    m_manifest.reset();
    fs::path file = ManifestPath(-1);
    // Rebuilds files without its checksum column. The rows of patches refer to files by rowid, so
    // the names are copied in rowid order; that gives each name its old number again, provided the
    // import numbered them from 1 without gaps.
    Sqlite3(file,
            "CREATE TABLE f2 (filename TEXT NOT NULL PRIMARY KEY); INSERT INTO f2 SELECT filename "
            "FROM files ORDER BY rowid; DROP TABLE files; ALTER TABLE f2 RENAME TO files;");
    // A read-only opening leaves the old copy as it is and still answers.
    {
        // Built directly in its own block so that it is gone before the opening for writing. One
        // column in the table afterwards means that the checksum column was not added.
        SqliteManifest ro(wxString::FromUTF8(file.string()), false, true, -1);
        ASSERT_TRUE(ro.IsOpen());
        EXPECT_TRUE(ro.GetPatchInfo(nullptr, "/gone", -1));
        EXPECT_EQ(Sqlite3(file, "SELECT count(*) FROM pragma_table_info('files')"), "1\n");
    }
    // This call opens the file again, now for writing, which adds the column and fills it from the
    // rows.
    ASSERT_TRUE(manifest().IsOpen());
    EXPECT_EQ(Sqlite3(file, "SELECT filename, checksum FROM files ORDER BY 1"), imported);
}

TEST_F(ManifestTest, DamagedTextsLeaveThePreviousContent) {
    FixtureRecord good{"/a", {FixtureVersion(100, 1), FixtureVersion(200, 2)}};
    std::string goodRecord = FixtureRecordText(good);
    std::string sum = FixtureSum(good);
    std::string badSum = sum;
    // Changes the first digit to another valid hex digit, so the line is still a well-formed sum
    // and only its value is wrong.
    badSum[0] = badSum[0] == '0' ? '1' : '0';
    const std::string v1 = FixtureVersion(100, 1);
    const std::string v2 = FixtureVersion(200, 2);
    // In a sound text a section starts with its name on a line, a record is a name, its versions
    // and a sum, a blank line ends the record and one more ends the section. Each case breaks one
    // of these rules or repeats a key. The last one is 2 MiB without a line end, so the reader has
    // to give up on a line rather than wait for its end.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"wrong record sum", "FILES\n/a\n" + v1 + "\n" + v2 + "\n" + badSum + "\n\n\n"},
        {"malformed sum", "FILES\n/a\n" + v1 + "\n" + v2 + "\n" + sum + "0\n\n\n"},
        {"truncated last line", "FILES\n" + goodRecord + "\nUSER\n_hash|x"},
        {"ends inside a section", "FILES\n" + goodRecord},
        {"ends inside a record", "FILES\n/a\n" + v1 + "\n"},
        {"version after the sum", "FILES\n/a\n" + v1 + "\n" + sum + "\n" + v2 + "\n\n\n"},
        {"nine fields", "FILES\n/a\n" + v1 + ":9\n\n\n"},
        {"unknown section", "files\n" + goodRecord + "\n"},
        {"section with a blank", "FILES \n" + goodRecord + "\n"},
        {"carriage returns", "FILES\r\n/a\r\n\r\n\r\n"},
        {"same name twice", "FILES\n" + goodRecord + goodRecord + "\n"},
        {"same backup time twice", "FILES\n/a\n" + v1 + "\n" + v1 + "\n\n\n"},
        {"no line feed at all", std::string(2 << 20, 'x')},
    };
    ASSERT_TRUE(Import(manifest(), FixtureManifest(FixtureFiles(5), "before")));
    // The cases run one after another on the same manifest, so a failed import must also leave it
    // able to take the next one. The hash and HasFile go through the manifest's own connection,
    // the counts through the file.
    for (const auto& c : cases) {
        EXPECT_FALSE(Import(manifest(), c.text)) << c.what;
        EXPECT_EQ(manifest().GetHash(), "before") << c.what;
        EXPECT_EQ(Count("files"), "5\n") << c.what;
        EXPECT_EQ(Count("patches"), "15\n") << c.what;
        EXPECT_TRUE(manifest().HasFile("/home/u/dir1/file1")) << c.what;
    }
}

TEST_F(ManifestTest, RecordShapes) {
    const std::string h(40, 'c');
    // In order: a file whose newest version is a deletion, one that came back after a deletion, a
    // version line of five fields, and a name without versions.
    std::vector<FixtureRecord> records = {
        {"/deleted", {FixtureVersion(100, 5), FixtureVersion(200, -1)}},
        {"/back", {FixtureVersion(100, -1), FixtureVersion(200, 7)}},
        {"/five", {"9:30:40:" + h + ":50"}},
        {"/empty", {}},
    };
    std::string text = "FILES\n";
    for (const auto& r : records)
        text += FixtureRecordText(r);
    // Without a sum line, and with the sum in capitals.
    text += "/nosum\n" + FixtureVersion(100, 3) + "\n\n";
    FixtureRecord upper{"/upper", {FixtureVersion(300, 4)}};
    std::string upperSum = FixtureSum(upper);
    for (char& c : upperSum)
        c = static_cast<char>(std::toupper(c));
    text += "/upper\n" + upper.versions[0] + "\n" + upperSum + "\n\n";
    // A name that is not UTF-8 is skipped, its syntax still checked.
    text += FixtureRecordText({"/bad\xff", {FixtureVersion(100, 1)}});
    // The first line feed closes the FILES section. A user line splits at its first bar, so
    // "k|a|b" gives the key "k" with the value "a|b", and "flag" without a bar gets an empty
    // value.
    text += "\nUSER\nflag\nk|a|b\n\n";
    ASSERT_TRUE(Import(manifest(), text));

    // Both rows belong to "/deleted". A file whose newest version is a deletion has its older
    // versions in deleted_patches as well, while "/back" ends in a live version and has none
    // there.
    EXPECT_EQ(Sqlite3(ManifestPath(-1), "SELECT count(*) FROM deleted_patches"), "2\n");
    // Time 0 looks only at files that still exist, so the deletion gives no answer at all. With -1
    // the deletion itself is returned, and with 150 the version of time 100, which was current
    // then.
    EXPECT_FALSE(manifest().GetPatchInfo(nullptr, "/deleted", 0));
    auto deletion = manifest().GetPatchInfo(nullptr, "/deleted", -1);
    ASSERT_TRUE(deletion);
    EXPECT_EQ(deletion->filesize, -1);
    auto before = manifest().GetPatchInfo(nullptr, "/deleted", 150);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->backuptime, 100u);
    EXPECT_FALSE(manifest().HasFile("/deleted"));
    EXPECT_TRUE(manifest().HasFile("/back"));

    auto five = manifest().GetPatchInfo(nullptr, "/five", 0);
    ASSERT_TRUE(five);
    // A five-field line has no backup time, so it is stored as 0. The lookup finds it all the
    // same: 0 is special as the time asked for, not as a stored value.
    EXPECT_EQ(five->backuptime, 0u);
    EXPECT_EQ(five->mtime, 9u);
    EXPECT_EQ(five->filesize, 30);
    EXPECT_EQ(five->patchsize, 50);
    EXPECT_EQ(five->hash, h);

    EXPECT_TRUE(manifest().HasFile("/nosum"));
    EXPECT_TRUE(manifest().HasFile("/upper"));
    EXPECT_EQ(Sqlite3(ManifestPath(-1), "SELECT count(*) FROM files WHERE filename LIKE '/bad%'"),
              "0\n");
    // A record without versions still gets its row in files.
    EXPECT_EQ(Sqlite3(ManifestPath(-1), "SELECT filename FROM files WHERE filename='/empty'"),
              "/empty\n");
    // The key is present with an empty value, which is not the same as absent, so the default
    // "unset" must not come back.
    EXPECT_EQ(manifest().GetUserInfo("flag", "unset"), "");
    EXPECT_EQ(manifest().GetUserInfo("k", ""), "a|b");
    // The hash is the user value "_hash". This text has none, so GetHash falls back to kNoHash.
    EXPECT_EQ(manifest().GetHash(), SqliteManifest::kNoHash);
}

TEST_F(ManifestTest, UserSectionAloneAndReadOnly) {
    // An empty FILES section is valid, and the hash is taken from the USER section alone.
    ASSERT_TRUE(Import(manifest(), "FILES\n\nUSER\n_hash|abc\n\n"));
    EXPECT_EQ(manifest().GetHash(), "abc");
    SqliteManifest ro(wxString::FromUTF8(ManifestPath(-1).string()), false, true, -1);
    // The refusal must come without touching the file, which the other, writable manifest confirms
    // by still answering "abc".
    EXPECT_FALSE(Import(ro, FixtureManifest(FixtureFiles(1), "other")));
    EXPECT_EQ(manifest().GetHash(), "abc");
}

// Every backup sets the user folders again: a value stored as it is leaves the file unwritten
// (its header's change counter stays), a new one is stored.
TEST_F(ManifestTest, UserValuesAreWrittenOnlyWhenTheyChange) {
    const auto changeCounter = [] {
        std::ifstream in(ManifestPath(-1), std::ios::binary);
        char bytes[4] = {};
        // The change counter takes four bytes at offset 24 of an SQLite file. It is only compared
        // for equality, so its byte order does not matter. If the file could not be read the bytes
        // would stay zero, and the later check for a difference would fail.
        in.seekg(24);
        in.read(bytes, 4);
        return std::string(bytes, 4);
    };
    manifest().SetUserInfo("USERS", "a|b");
    const std::string written = changeCounter();
    manifest().SetUserInfo("USERS", "a|b");
    EXPECT_EQ(changeCounter(), written);
    manifest().SetUserInfo("USERS", "a|c");
    EXPECT_NE(changeCounter(), written);
    EXPECT_EQ(manifest().GetUserInfo("USERS", ""), "a|c");
    manifest().SetUserInfo("empty", "");
    EXPECT_EQ(manifest().GetUserInfo("empty", "unset"), "");
}

TEST_F(ManifestTest, NumberedCopies) {
    // Number 0 has no suffix, any other number is appended. In this fixture -1 stands for the
    // number currently in the settings.
    EXPECT_EQ(ManifestPath(0), root.path() / "var/lib/brelloc/manifest.dat");
    EXPECT_EQ(ManifestPath(3), root.path() / "var/lib/brelloc/manifest.dat.3");
    ASSERT_TRUE(Import(manifest(), FixtureManifest(FixtureFiles(1, "/zero/"), "zero")));

    // The connection code's switch: import into a free number, then move the setting.
    int next = FindFreeManifestNumber();
    EXPECT_EQ(next, 1);
    SqliteManifest* fresh = SqliteManifest::Open(nullptr, "", false, false);
    // Ties this manifest to copy 1 while the settings still point at copy 0, so the import cannot
    // disturb what other users of the default manifest read.
    fresh->SetManifestNumber(next);
    ASSERT_TRUE(Import(*fresh, FixtureManifest(FixtureFiles(1, "/one/"), "one")));
    // Copy 1 now exists as a file, so the next free number moves on even though the settings do
    // not use it yet.
    EXPECT_EQ(FindFreeManifestNumber(), 2);
    // The setting moves only after the import has succeeded; moved earlier, it would point readers
    // at a copy without its content. Going back to -1 lets this manifest follow the setting again.
    settings.manifestNumber = next;
    fresh->SetManifestNumber(-1);
    fresh->Release();

    // An open default manifest follows the setting at its next use.
    EXPECT_EQ(manifest().GetHash(), "one");
    EXPECT_TRUE(manifest().HasFile("/one/dir0/file0"));
    EXPECT_EQ(manifest().currentNumber(), 1);

    fs::path dir = ManifestPath(0).parent_path();
    // Only "manifest.dat.7" looks like a numbered copy here. The others are a journal of the
    // current copy and names whose ending is not a plain number.
    for (const char* name :
         {"manifest.dat.7", "manifest.dat.1-journal", "manifest.dat.bak", "manifest.dat-journal"}) {
        testing_support::writeWhole(dir / name, "x");
    }
    // Removes copy 0 and copy 7, since the settings now name copy 1. The current copy and the
    // files that merely resemble a numbered one stay.
    DeleteOldManifests();
    EXPECT_FALSE(fs::exists(dir / "manifest.dat"));
    EXPECT_FALSE(fs::exists(dir / "manifest.dat.7"));
    for (const char* name :
         {"manifest.dat.1", "manifest.dat.1-journal", "manifest.dat.bak", "manifest.dat-journal"}) {
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    }
}

TEST_F(ManifestTest, NamedManifestsStayInTheDataFolder) {
    ASSERT_TRUE(Import(manifest(), FixtureManifest(FixtureFiles(1), "h")));
    // Starts as true so that the check below proves Open really wrote false.
    bool created = true;
    SqliteManifest* named = SqliteManifest::Open(&created, "manifest.dat", true, false);
    ASSERT_NE(named, nullptr);
    EXPECT_FALSE(created);
    EXPECT_EQ(named->GetHash(), "h");
    named->Release();
    // A name with a folder in it, an absolute path and ".." are refused, and with these arguments
    // a file that does not exist gives null as well.
    for (const char* name : {"../etc/passwd", "/etc/passwd", "..", "missing.dat"}) {
        EXPECT_EQ(SqliteManifest::Open(nullptr, name, true, false), nullptr) << name;
    }
}

// A batch's lookups answer as one lookup each would, and leave no read open on the file.
TEST_F(ManifestTest, NewestVersionsOfABatchAnswerAsSingleLookups) {
    std::vector<FixtureRecord> records = {
        {"/f", {FixtureVersion(100, 1), FixtureVersion(200, 2), FixtureVersion(300, 3)}},
        {"/deleted", {FixtureVersion(100, 5), FixtureVersion(200, -1)}},
        {"/back", {FixtureVersion(100, -1), FixtureVersion(250, 7)}},
    };
    ASSERT_TRUE(Import(manifest(), FixtureManifest(records, "h")));
    // The last one found: the batch must not leave its statement on that row.
    const std::vector<wxString> names = {"/f", "/missing", "/deleted", "", "/f", "/back"};
    std::vector<std::unique_ptr<ManifestEntry>> entries;
    std::vector<std::int32_t> checksums;
    // The single lookups use time -1, because the batch too must return a deletion as a file's
    // newest version.
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::int32_t checksum = 0;
        auto single = manifest().GetPatchInfo(&checksum, names[i], -1);
        entries.push_back(std::move(single));
        checksums.push_back(checksum);
    }
    std::vector<std::unique_ptr<ManifestEntry>> batch;
    std::vector<std::int32_t> batchChecksums;
    manifest().GetNewestVersions(names, batch, batchChecksums);
    ASSERT_EQ(batch.size(), names.size());
    ASSERT_EQ(batchChecksums.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Both pointers must agree on being null before one is dereferenced. Checksums are
        // compared only for names that were found.
        ASSERT_EQ(batch[i] != nullptr, entries[i] != nullptr) << names[i];
        if (entries[i]) {
            EXPECT_EQ(batch[i]->backuptime, entries[i]->backuptime) << names[i];
            EXPECT_EQ(batch[i]->filesize, entries[i]->filesize) << names[i];
            EXPECT_EQ(batch[i]->hash, entries[i]->hash) << names[i];
            EXPECT_EQ(batchChecksums[i], checksums[i]) << names[i];
        }
    }
    // Fixed values, so that a mistake shared by the single and the batch lookup does not pass
    // unnoticed.
    EXPECT_EQ(batch[0]->backuptime, 300u);
    EXPECT_EQ(batch[2]->filesize, -1);
    EXPECT_EQ(batch[5]->backuptime, 250u);
    // Another connection may write at once.
    EXPECT_EQ(Sqlite3(ManifestPath(-1), "UPDATE files SET checksum=checksum; SELECT changes();"),
              "3\n");
    // An empty batch must clear the results left from the call before.
    manifest().GetNewestVersions({}, batch, batchChecksums);
    EXPECT_TRUE(batch.empty());
}

// A single lookup leaves no read open on the file either, whichever version it asks for: a
// statement kept on its row would hold the read lock and make another connection's write wait.
TEST_F(ManifestTest, ASingleLookupLeavesNoReadOpen) {
    ASSERT_TRUE(
        Import(manifest(),
               FixtureManifest({{"/f", {FixtureVersion(100, 1), FixtureVersion(200, 2)}}}, "h")));
    // Covers the three kinds of lookup: newest live version, newest of any kind, and the version
    // at a given time, here 100 for 150. The write is tried after each one.
    for (const std::int64_t time : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{150}}) {
        ASSERT_NE(manifest().GetPatchInfo(nullptr, "/f", time), nullptr) << time;
        EXPECT_EQ(
            Sqlite3(ManifestPath(-1), "UPDATE files SET checksum=checksum; SELECT changes();"),
            "1\n")
            << time;
    }
}

TEST_F(ManifestTest, VersionQueries) {
    const time_t now = std::time(nullptr);
    const unsigned day = 86400;
    std::vector<FixtureRecord> records = {
        {"/f", {FixtureVersion(100, 1), FixtureVersion(200, 2), FixtureVersion(300, 3)}},
        {"/old",
         {FixtureVersion(now - 30 * day, 1), FixtureVersion(now - 20 * day, 2),
          FixtureVersion(now - 5 * day, 3)}},
    };
    ASSERT_TRUE(Import(manifest(), FixtureManifest(records, "h")));
    // A version counts from its own backup time on: 300 finds 300, 250 finds 200, and 50 lies
    // before the first version and finds nothing.
    const struct {
        std::int64_t time;
        unsigned want;  // 0: none
    } cases[] = {{0, 300}, {-1, 300}, {250, 200}, {300, 300}, {50, 0}};
    for (const auto& c : cases) {
        auto e = manifest().GetPatchInfo(nullptr, "/f", c.time);
        EXPECT_EQ(e ? e->backuptime : 0u, c.want) << c.time;
    }
    std::int32_t checksum = 0;
    // A checksum can be had together with -1 but not with 0: the same lookup without the checksum
    // pointer finds version 300, with it the answer is null.
    EXPECT_FALSE(manifest().GetPatchInfo(&checksum, "/f", 0));
    ASSERT_TRUE(manifest().GetPatchInfo(&checksum, "/f", -1));
    // The stored number is the signed 32-bit value, so both sides print alike even when the sum's
    // top bit is set.
    EXPECT_EQ(std::to_string(checksum) + "\n",
              Sqlite3(ManifestPath(-1), "SELECT checksum FROM files WHERE filename='/f'"));

    DelimitedList invalid;
    // The list pairs a name with a backup time as text, and entries for one name add up: with 300
    // listed the answer is 200, with 200 listed too it is 100, the only version GetPatchLines then
    // returns.
    invalid.Add("/f", "300");
    auto previous = manifest().GetPreviousValidPatchInfo("/f", -1, &invalid);
    ASSERT_TRUE(previous);
    EXPECT_EQ(previous->backuptime, 200u);
    invalid.Add("/f", "200");
    previous = manifest().GetPreviousValidPatchInfo("/f", -1, &invalid);
    ASSERT_TRUE(previous);
    EXPECT_EQ(previous->backuptime, 100u);
    std::vector<ManifestEntry> lines;
    EXPECT_EQ(manifest().GetPatchLines(lines, "/f", &invalid).size(), 1u);

    // 280 and size 3 belong to the newest version, 300. A different size makes it not current, and
    // 180 with size 2 describes version 200, which the list rules out.
    EXPECT_TRUE(manifest().IsVersionCurrent("/f", 290 - 10, 3, DelimitedList()));
    EXPECT_FALSE(manifest().IsVersionCurrent("/f", 290 - 10, 4, DelimitedList()));
    EXPECT_FALSE(manifest().IsVersionCurrent("/f", 190 - 10, 2, invalid));

    // Retention of ten days keeps the newest version older than the cutoff and all newer ones.
    SqliteManifest kept(":default:", false, false, 10);
    lines.clear();
    kept.GetPatchLines(lines, "/old");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].backuptime, now - 5 * day);
    EXPECT_EQ(lines[1].backuptime, now - 20 * day);
    // 25 days ago only the 30-day-old version existed, and this manifest no longer shows it.
    EXPECT_FALSE(kept.GetPatchInfo(nullptr, "/old", now - 25 * day));

    struct Names : SqliteManifest::FilenameCallback {
        void OnFilename(const wxString& name) override { seen.push_back(name); }
        std::vector<wxString> seen;
    } names;
    manifest().ForEachLiveFile(names);
    EXPECT_EQ(names.seen.size(), 2u);
}

// The one pass over every file gives each file's newest version in patches, as GetPatchLine
// does, in the byte order of the names, whatever order the versions were added in; a file
// without a version in patches is left out.
TEST_F(ManifestTest, NewestVersionsInNameOrder) {
    ASSERT_TRUE(Import(manifest(),
                       FixtureManifest({{"/b", {FixtureVersion(100, 1), FixtureVersion(200, 2)}},
                                        {"/a", {FixtureVersion(300, 3)}},
                                        {"/a/x", {FixtureVersion(50, 4)}},
                                        {"/a-", {FixtureVersion(60, 5)}}},
                                       "h")));
    // Versions added later and out of order: a newer "/b" after the other files', an older
    // "/a" last; "/none" has only a deleted version.
    Sqlite3(ManifestPath(-1),
            "INSERT INTO patches SELECT rowid, 400, 390, 380, 7, 3, x'00', 1, 420 FROM files "
            "WHERE filename='/b'; "
            "INSERT INTO patches SELECT rowid, 10, 0, 0, 9, 4, x'00', 1, 420 FROM files "
            "WHERE filename='/a'; "
            "INSERT INTO files (filename, checksum) VALUES ('/none', 0); "
            "INSERT INTO deleted_patches SELECT rowid, 500, 0, 0, -1, 0, x'00', 0, 0 FROM files "
            "WHERE filename='/none'");
    // Each string holds name, backup time, mtime and size. "/b" must show the inserted version
    // 400, while "/a" keeps 300 because the one inserted for it has time 10.
    std::vector<std::string> seen;
    {
        // Next has to be called before the first result is read. The block ends the pass before
        // GetPatchLine is used on the same manifest.
        SqliteManifest::NewestVersions newest(manifest());
        while (newest.Next()) {
            seen.push_back(newest.Name() + " " + std::to_string(newest.BackupTime()) + " " +
                           std::to_string(newest.Mtime()) + " " +
                           std::to_string(newest.FileSize()));
        }
    }
    // "/a-" comes before "/a/x" because '-' is byte 0x2D and '/' is 0x2F. An order by folder would
    // put them the other way round.
    EXPECT_EQ(seen, (std::vector<std::string>{"/a 300 290 3", "/a- 60 50 5", "/a/x 50 40 4",
                                              "/b 400 390 7"}));
    for (const char* name : {"/a", "/a-", "/a/x", "/b"}) {
        ManifestEntry line;
        ASSERT_TRUE(manifest().GetPatchLine(name, line)) << name;
        EXPECT_NE(std::find_if(seen.begin(), seen.end(),
                               [&](const std::string& s) {
                                   // rfind with position 0 tests only the start of the string. The
                                   // space after the time keeps 30 from matching 300.
                                   return s.rfind(std::string(name) + " " +
                                                      std::to_string(line.backuptime) + " ",
                                                  0) == 0;
                               }),
                  seen.end())
            << name;
    }
}

TEST_F(ManifestTest, MaintenanceListsAndTotals) {
    EXPECT_FALSE(manifest().HasAnyPatch());
    const std::string h(40, 'a');
    // "a_b" and "aXb" differ only where an unescaped LIKE pattern would accept any character. The
    // second version of "/unstored" has a compressed size of -1.
    std::vector<FixtureRecord> records = {
        {"/mnt/a_b/x", {FixtureVersion(100, 10), FixtureVersion(200, 20)}},
        {"/mnt/a_b/y", {FixtureVersion(100, 5)}},
        {"/mnt/aXb/z", {FixtureVersion(300, 1000)}},
        {"/unstored", {FixtureVersion(100, 1), "400:1:2:3:-1:" + h + ":0:0"}},
        {"/gone", {FixtureVersion(150, 1), FixtureVersion(500, -1)}},
    };
    ASSERT_TRUE(Import(manifest(), FixtureManifest(records, "h")));
    EXPECT_TRUE(manifest().HasAnyPatch());
    // Start values that no right answer has, so the zeros expected for an unknown folder must have
    // been written by the call.
    std::int64_t count = -1, size = -1;
    ASSERT_TRUE(manifest().GetExternalDriveTotalFilesAndSize("/mnt/a_b/", count, size));
    // Only the newest version of each file counts: 20 for x and 5 for y. The 1000 bytes under
    // "/mnt/aXb/" would show up here if the underscore matched any character.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(size, 25);
    ASSERT_TRUE(manifest().GetExternalDriveTotalFilesAndSize("/nothing/", count, size));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(size, 0);
    std::vector<PathString> rebase;
    manifest().GetFilesToRebase(rebase, 250);
    std::set<wxString> names;
    for (const PathString& p : rebase)
        names.insert(p.GetFullPath());
    // "/gone" is missing because it is deleted, "/unstored" because its newest version has the
    // compressed size -1. Collecting into a set leaves the order of the list open.
    EXPECT_EQ(names, (std::set<wxString>{"/mnt/a_b/x", "/mnt/a_b/y", "/mnt/aXb/z"}));
    std::vector<std::int64_t> times;
    ASSERT_TRUE(manifest().GetBackupTimes(times));
    // Ascending and without repeats, though three files have a version at 100. The older version
    // of "/gone" adds 150, but its deletion at 500 is not a backup time.
    EXPECT_EQ(times, (std::vector<std::int64_t>{100, 150, 200, 300, 400}));
}

TEST_F(ManifestTest, FolderViewsAndTotals) {
    std::vector<FixtureRecord> records = {
        {"/data/a/b.txt", {FixtureVersion(100, 10), FixtureVersion(300, 30)}},
        {"/data/b.txt", {FixtureVersion(100, 5)}},
        {"/data/gone.txt", {FixtureVersion(100, 7), FixtureVersion(200, -1)}},
        {"/data2/x", {FixtureVersion(100, 1)}},
        {"/data/%_[*?'\"/n", {FixtureVersion(100, 2)}},
        {"//host/share/f", {FixtureVersion(100, 3)}},
        {"/Y/Metadata.db", {FixtureVersion(100, 4)}},
    };
    ASSERT_TRUE(Import(manifest(), FixtureManifest(records, "h")));
    SqliteManifest& m = manifest();
    // Gives the files directly in "/data" as name@backuptime, so one comparison checks both which
    // files are listed and which version was chosen.
    auto files = [&](std::int64_t time) {
        std::vector<SqliteManifest::ChildFile> list;
        EXPECT_TRUE(m.ListChildFiles("/data", time, list));
        std::set<std::string> names;
        for (const auto& f : list)
            names.insert(f.name.utf8_string() + "@" + std::to_string(f.backuptime));
        return names;
    };
    // The range ends before "/data0": "/data2/x" is outside it.
    EXPECT_EQ(files(0), (std::set<std::string>{"b.txt@100"}));
    // "gone.txt" existed from 100 until its deletion at 200, so it is listed at 150 but not at
    // 250.
    EXPECT_EQ(files(150), (std::set<std::string>{"b.txt@100", "gone.txt@100"}));
    EXPECT_EQ(files(250), (std::set<std::string>{"b.txt@100"}));
    std::vector<wxString> folders;
    ASSERT_TRUE(m.ListChildFolders("/data/", 0, folders));
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<wxString>{"%_[*?'\"", "a"}));
    EXPECT_TRUE(m.FolderHasFiles("/data/a", 0));
    EXPECT_FALSE(m.FolderHasFiles("/data/a", 50));
    // "/dat" is only the start of a folder's name, so the match has to end at a slash.
    EXPECT_FALSE(m.FolderHasFiles("/dat", -1));

    std::vector<wxString> below;
    // Everything below "/data" except what lies below "/data/a". The deleted file is left out
    // because the time is 0.
    m.GetRecursiveChildren(below, "/data", "/data/a", 0);
    std::sort(below.begin(), below.end());
    EXPECT_EQ(below, (std::vector<wxString>{"/data/%_[*?'\"/n", "/data/b.txt"}));

    std::int64_t count = 0, size = 0;
    ASSERT_TRUE(m.GetTotals(0, count, size));
    // Six of the seven files are live, and "/data/a/b.txt" counts with its newest size, 30.
    EXPECT_EQ(count, 6);
    EXPECT_EQ(size, 30 + 5 + 1 + 2 + 3 + 4);
    ASSERT_TRUE(m.GetTotals(150, count, size));
    // At 150 the later deleted file counts with 7, and "/data/a/b.txt" with its older size, 10.
    EXPECT_EQ(count, 7);
    EXPECT_EQ(size, 10 + 5 + 7 + 1 + 2 + 3 + 4);
    EXPECT_EQ(m.GetLatestBackupTime(), 300);
    std::int64_t oldest = 0, newest = 0;
    ASSERT_TRUE(m.GetBackupTimeRange(oldest, newest));
    EXPECT_EQ(oldest, 100);
    EXPECT_EQ(newest, 300);
    EXPECT_EQ(m.ListShareRoots(), (std::vector<wxString>{"//host/share"}));

    std::unordered_map<PathString, std::int64_t> found;
    // The search ignores case and looks at the whole path, so "ATA" matches both the folder
    // "/data" and "Metadata.db". The flag is 1 for a file held in deleted_patches.
    m.SearchFiles("ATA", -1, found);
    std::map<std::string, std::int64_t> seen;
    for (const auto& [path, flag] : found)
        seen[path.GetFullPath().utf8_string()] = flag;
    EXPECT_EQ(seen.count("/data/b.txt"), 1u);
    EXPECT_EQ(seen.count("/Y/Metadata.db"), 1u);
    EXPECT_EQ(seen["/data/gone.txt"], 1);
    // Wildcards in the text are taken literally.
    m.SearchFiles("%_[", -1, found);
    // Each search replaces the previous result, so this is the count of this search alone.
    EXPECT_EQ(found.size(), 1u);
    m.SearchFiles("_", -1, found);
    EXPECT_EQ(found.size(), 1u);
    // The file was deleted at 200, so a search at 250 must not find it, although one at 150 does.
    m.SearchFiles("gone", 250, found);
    EXPECT_TRUE(found.empty());
    m.SearchFiles("gone", 150, found);
    EXPECT_EQ(found.size(), 1u);
    // Each name once, with the flag of the table that holds it, at the time asked.
    const struct {
        const char* text;
        std::int64_t time;
        std::map<std::string, std::int64_t> names;
    } searches[] = {
        {".txt", -1, {{"/data/a/b.txt", 0}, {"/data/b.txt", 0}, {"/data/gone.txt", 1}}},
        {".TXT", 150, {{"/data/a/b.txt", 0}, {"/data/b.txt", 0}, {"/data/gone.txt", 1}}},
        {".txt", 250, {{"/data/a/b.txt", 0}, {"/data/b.txt", 0}}},
        {".txt", 50, {}},
    };
    for (const auto& search : searches) {
        m.SearchFiles(search.text, search.time, found);
        // The map still holds the previous search's names, and left-over ones would spoil the
        // comparison.
        seen.clear();
        for (const auto& [path, flag] : found)
            seen[path.GetFullPath().utf8_string()] = flag;
        EXPECT_EQ(seen, search.names) << search.text << " at " << search.time;
    }
}

// The child of the crash test: imports a large text into the current manifest and reports on
// its standard output once it has read the number of bytes the parent chose.
// Threads sharing one manifest: a reader never sees a replacement half done, and a reopening
// or a statement of one thread never runs under another's query.
TEST_F(ManifestTest, ThreadsSharingOneManifestSeeWholeContents) {
    std::vector<FixtureRecord> older = FixtureFiles(120), newer = FixtureFiles(120);
    // Both contents have the same names. The fixture's newest version is 3000, and the newer
    // content adds 4000 to each file, so a reader can tell which one answered.
    for (FixtureRecord& r : newer) {
        r.versions.push_back(FixtureVersion(4000, 40));
    }
    const std::string texts[] = {FixtureManifest(older, "older"), FixtureManifest(newer, "newer")};
    // Comes before the threads start, so that the names exist from the beginning and the shared
    // manifest is already open when several threads ask for it.
    ASSERT_TRUE(Import(manifest(), texts[0]));
    std::atomic<bool> done{false};
    std::atomic<int> faults{0};
    auto reader = [&](const std::string& name) {
        while (!done.load()) {
            auto latest = manifest().GetPatchInfo(nullptr, wxString::FromUTF8(name), 0);
            std::vector<ManifestEntry> lines;
            manifest().GetPatchLines(lines, wxString::FromUTF8(name));
            const wxString hash = manifest().GetHash();
            // The calls are separate, and an import may finish between them, so an answer of 4000
            // next to the hash "older" is no fault. What must not happen is a missing file, fewer
            // than three versions or any other hash.
            if (!latest || (latest->backuptime != 3000 && latest->backuptime != 4000) ||
                lines.size() < 3 || !manifest().HasFile(wxString::FromUTF8(name)) ||
                (hash != "older" && hash != "newer")) {
                faults.fetch_add(1);
            }
        }
    };
    std::thread first(reader, older[7].nameLine), second(reader, older[99].nameLine);
    // Odd rounds import the newer text and even rounds the older, so every import really changes
    // the content.
    for (int i = 1; i <= 20; ++i) {
        EXPECT_TRUE(Import(manifest(), texts[i % 2]));
    }
    // Must be set before the joins, because the readers loop until they see it.
    done.store(true);
    first.join();
    second.join();
    EXPECT_EQ(faults.load(), 0);
}

// Runs only as the child of KilledImportKeepsPreviousContent; the DISABLED_ prefix keeps it out of
// an ordinary run. It does not use the ManifestTest fixture, whose temporary data root would be a
// new one, since the import has to go into the parent's manifest.
TEST(ManifestCrashChild, DISABLED_Import) {
    const char* at = std::getenv("BRELLOC_TEST_KILL_AT");
    if (!at) {
        GTEST_SKIP() << "run by ManifestTest.KilledImportKeepsPreviousContent";
    }
    std::size_t killAt = std::strtoull(at, nullptr, 10);
    auto stream = std::make_shared<TextStream>(FixtureManifest(FixtureFiles(20000), "new"), 65536);
    bool told = false;
    stream->onRead = [&](std::size_t offset) {
        // Reads go on past the chosen offset, so the flag limits the report to one byte.
        if (!told && offset >= killAt) {
            told = true;
            ASSERT_EQ(::write(1, "k", 1), 1);
        }
    };
    SqliteManifest* m = SqliteManifest::Open(nullptr, "", false, false);
    bool ok = m->Import(stream);
    // The chosen offset may lie beyond the end of the text. The byte is then sent once the import
    // has returned, so this case covers a kill after the work is done.
    if (!told) {
        ASSERT_EQ(::write(1, "k", 1), 1);
    }
    m->Release();
    ASSERT_TRUE(ok);
}

TEST_F(ManifestTest, KilledImportKeepsPreviousContent) {
    ASSERT_TRUE(Import(manifest(), FixtureManifest(FixtureFiles(300, "/old/"), "old")));
    // The parent must not keep the manifest open while the child replaces its content; each round
    // below opens it anew.
    m_manifest.reset();
    // The same text as the child builds, so that offsets chosen from this size fit the child's
    // stream.
    const std::size_t size = FixtureManifest(FixtureFiles(20000), "new").size();
    std::mt19937_64 random(std::random_device{}());
    int sawOld = 0;
    for (int run = 0; run < 20; ++run) {
        // Ranges up to a tenth beyond the text, so about one run in eleven picks an offset past
        // the last byte.
        std::size_t killAt = random() % (size + size / 10);
        int fds[2];
        // Close-on-exec keeps the child from inheriting the pipe's own descriptors; it gets the
        // write end only as its standard output.
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ::setenv("BRELLOC_TEST_KILL_AT", std::to_string(killAt).c_str(), 1);
        testing_support::SpawnOptions options;
        options.output = testing_support::Redirection::descriptor(fds[1]);
        // Starts this same test program again, limited to the child test. The offset travels in
        // the environment, which is why the variable is set just before and removed right after.
        pid_t child =
            testing_support::spawnProcess({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                           "--gtest_filter=ManifestCrashChild.DISABLED_Import"},
                                          options);
        ::unsetenv("BRELLOC_TEST_KILL_AT");
        ::close(fds[1]);
        char byte;
        ASSERT_EQ(::read(fds[0], &byte, 1), 1) << "the child ended before its kill point";
        // SIGKILL cannot be caught, so the child gets no chance to roll back or close the file
        // itself.
        testing_support::terminateProcess(child, SIGKILL);
        ::close(fds[0]);

        // The next opening rolls a half import back: old content whole, or new content whole.
        SqliteManifest* m = SqliteManifest::Open(nullptr, "", false, false);
        ASSERT_TRUE(m->IsOpen());
        wxString hash = m->GetHash();
        std::string files = Sqlite3(ManifestPath(-1), "SELECT count(*) FROM files");
        // The hash and the rows are replaced together, so the hash tells which file count has to
        // be there. The old hash with the new count, or the reverse, would be a half import.
        if (hash == "old") {
            ++sawOld;
            EXPECT_EQ(files, "300\n");
            EXPECT_TRUE(m->HasFile("/old/dir1/file1"));
        } else {
            EXPECT_EQ(hash, "new");
            EXPECT_EQ(files, "20000\n");
            // Back to the old content for the next run.
            EXPECT_TRUE(m->Import(
                std::make_shared<TextStream>(FixtureManifest(FixtureFiles(300, "/old/"), "old"))));
        }
        // Checked after every round, whichever content was found, since a rollback could give the
        // right counts and still leave a damaged file.
        EXPECT_EQ(Sqlite3(ManifestPath(-1), "PRAGMA integrity_check"), "ok\n");
        m->Release();
    }
    // If every round had ended with the new content, no interrupted import would have been seen
    // and the test would have shown nothing.
    EXPECT_GT(sawOld, 0);
}

}  // namespace
