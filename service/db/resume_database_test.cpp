#include "service/db/resume_database.h"

#include <gtest/gtest.h>

#include "service/db/database.h"
#include "service/db/db_test_support.h"

namespace fs = std::filesystem;

namespace {

class ResumeTest : public ::testing::Test {
protected:
    wxMemoryBuffer Buffer(const std::string& bytes) {
        wxMemoryBuffer b;
        b.AppendData(bytes.data(), bytes.size());
        return b;
    }
    TempDataRoot root;
    ResumeDatabase db;
};

TEST_F(ResumeTest, StaleUploadRowsGoWithTheirSignatureAndHashState) {
    ASSERT_TRUE(db.IsOpen());
    ASSERT_TRUE(db.StoreBackupInfo("/a", std::string("h\0a", 3), "token-a"));
    ASSERT_TRUE(db.StoreRdiff("/a", Buffer("sig")));
    ASSERT_TRUE(db.StoreShaCtx(Buffer("ctx"), "/a"));
    ASSERT_TRUE(db.StoreRdiff("/b", Buffer("sig-b")));
    wxArrayString names = db.GetFileNames();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "/a");
    EXPECT_EQ(names[1], "/b");
    EXPECT_EQ(db.GetResumeToken("/a", std::string("h\0a", 3)), "token-a");
    EXPECT_EQ(db.GetResumeToken("/a", std::string("h\0b", 3)), "");
    wxMemoryBuffer out;
    EXPECT_FALSE(db.GetRdiff("/a", out));
    EXPECT_FALSE(db.GetShaCtx("/a", out));
    EXPECT_TRUE(db.GetRdiff("/b", out));
    // An empty hash state only removes the stored one.
    ASSERT_TRUE(db.StoreShaCtx(Buffer("ctx"), "/b"));
    EXPECT_FALSE(db.StoreShaCtx(wxMemoryBuffer(), "/b"));
    EXPECT_FALSE(db.GetShaCtx("/b", out));
    fs::path file = DataFilePath("resume.dat");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Sqlite3(file, "PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(Sqlite3(file, "SELECT typeof(timestamp), length(timestamp) FROM rdiffs"),
              "text|19\n");
}

TEST_F(ResumeTest, OldUploadRowsExpire) {
    ASSERT_TRUE(db.StoreBackupInfo("/old", "h", "t"));
    ASSERT_TRUE(db.StoreBackupInfo("/new", "h", "t"));
    Sqlite3(DataFilePath("resume.dat"),
            "UPDATE backup SET timestamp = datetime('now', '-3 months') WHERE filename='/old'");
    db.Cleanup();
    wxArrayString names = db.GetFileNames();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], "/new");
}

// The offset comes from the extent recorded as written, never from the file's zeros.
TEST_F(ResumeTest, DownloadsResumeAtTheRecordedExtent) {
    const struct {
        std::int64_t fileSize, expected, written, offset;
    } cases[] = {
        {10000, 20000, 10000, 8192},
        {10000, 5000, 10000, -1},
        {1 << 20, 1 << 20, 716800 + 100, 716800},  // pre-allocated: zeros after it are no data
        {1 << 20, 1 << 20, 0, 0},                  // a row from before extents were recorded
        {8192, 20000, 100000, 8192},               // never beyond what the file holds
    };
    for (const auto& c : cases) {
        fs::path part = root.path() / "part";
        testing_support::writeWhole(part, std::string(c.fileSize, '\0'));
        wxString local = wxString::FromUTF8(part.string());
        ASSERT_TRUE(db.StoreRestoreInfo("/m", 7, local, 2, c.written));
        wxString path;
        int key = -1;
        std::int64_t offset = -5;
        EXPECT_EQ(db.GetRestoreInfo("/m", 7, c.expected, path, key, offset), c.offset >= 0);
        if (c.offset >= 0) {
            EXPECT_EQ(offset, c.offset);
            EXPECT_EQ(key, 2);
            EXPECT_EQ(path, local);
        } else {
            // A part file that is too large starts over: its row is gone.
            EXPECT_FALSE(db.GetRestoreInfo("/m", 7, 1 << 30, path, key, offset));
        }
    }
    EXPECT_EQ(FindResumeOffset("/nonexistent/part", 100, 50), -1);
    ASSERT_TRUE(db.StoreRestoreInfo("/gone", 1, "/nonexistent/part", 0, 0));
    ASSERT_TRUE(db.StoreRestoreInfo("/dir", 1, wxString::FromUTF8(root.path().string()), 0, 0));
    db.CleanupRestores();
    EXPECT_EQ(Sqlite3(DataFilePath("resume.dat"), "SELECT count(*) FROM restore"), "1\n");
}

// The restore records resume points through its flusher's own connection while the job's
// connection looks rows up: a lookup left on its row would hold the read lock that commit needs.
TEST_F(ResumeTest, LookupsLeaveNoLockBehind) {
    const fs::path part = root.path() / "part";
    testing_support::writeWhole(part, std::string(8192, 'p'));
    ASSERT_TRUE(db.StoreRestoreInfo("/m", 7, wxString::FromUTF8(part.string()), 2, 8192));
    ASSERT_TRUE(db.StoreBackupInfo("/b", "hash", "token"));
    ASSERT_TRUE(db.StoreRdiff("/b", Buffer("signature")));
    wxString path;
    int key = 0;
    std::int64_t offset = 0;
    std::string token, hash;
    wxMemoryBuffer rdiff;
    ASSERT_TRUE(db.GetRestoreInfo("/m", 7, 8192, path, key, offset));
    ASSERT_TRUE(db.GetBackupInfo("/b", token, hash));
    ASSERT_TRUE(db.GetRdiff("/b", rdiff));

    wxSQLite3Database writer;
    writer.Open(DataFilePath("resume.dat").string());
    writer.SetBusyTimeout(0);
    EXPECT_NO_THROW(writer.ExecuteUpdate("DELETE FROM restore"));
    writer.Close();
}

}  // namespace
