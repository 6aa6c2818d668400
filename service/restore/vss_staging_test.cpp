// Staging folders of system-state restores: only the service's own private folders are used,
// the saved configuration store is read once decompressed whole, and expired folders go
// without a link ever being followed.

#include "service/restore/vss_staging.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <zlib.h>

#include <ctime>

#include <gtest/gtest.h>

#include "platform/locations.h"
#include "service/db/db_test_support.h"
#include "service/db/settings_access.h"
#include "service/db/state_database.h"
#include "service/restore/restore_test_support.h"
#include "testing/support/testing.h"

namespace brelloc::restore {
namespace {

namespace fs = std::filesystem;
using testing_support::writeWhole;

// Compresses in a single deflate call, which works because the buffer holds deflateBound plus 64
// bytes, so Z_FINISH does not run out of room. Adding 16 to the window bits of 15 makes zlib write
// a gzip header and trailer in place of its own.
std::string Gzip(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Gives a case its own data root and database settings. Without root rights SetUp skips before the
// settings are installed, and the case body does not run.
class VssStagingTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "staging folders are root's";
        }
        SetDatabaseSettings(&m_settings);
        ASSERT_TRUE(CheckStateDb());
    }
    // Runs after a skip as well; it withdraws the pointer to m_settings before that member is
    // destroyed.
    void TearDown() override { SetDatabaseSettings(nullptr); }

    // A complete staging folder whose saved configuration store maps set 7 to two folders.
    fs::path Staged() {
        const fs::path folder = test_support::NewStagingFolder();
        EXPECT_FALSE(folder.empty());
        fs::create_directories(folder / "VSS");
        writeWhole(folder / "simple.map", "");
        // Named after the staging folder, so a case that calls Staged() twice gets a fresh
        // database each time and CREATE TABLE does not meet an existing table.
        const fs::path plain = m_root.path() / (folder.filename().string() + ".plain");
        // The row for set 8 must stay out of the answer for set 7.
        testing_support::runCommand("sqlite3 " + plain.string() +
                                    " \"CREATE TABLE fsitems(folder TEXT, set_id INTEGER);"
                                    " INSERT INTO fsitems VALUES('VSS/w1/*', 7), ('/etc', 7),"
                                    " ('/srv', 8);\"");
        writeWhole(folder / "conf.dat", Gzip(testing_support::readWhole(plain)));
        return folder;
    }

    TempDataRoot m_root;
    MemoryDatabaseSettings m_settings;
};

TEST_F(VssStagingTest, OnlyCompletePrivateFoldersOfTheServiceAreAccepted) {
    const fs::path good = Staged();
    VssRestoreHelper helper;
    EXPECT_TRUE(helper.SetStagingDirectory(wxString::FromUTF8(good.string())));
    // Staged() writes no backuptime file; the folder is accepted all the same, with a time of 0.
    EXPECT_EQ(helper.BackupTime(), 0);
    // Blanks and a line end around the number are ignored, and setting the same folder again reads
    // the time anew.
    writeWhole(good / "backuptime", "  1700000000\n");
    EXPECT_TRUE(helper.SetStagingDirectory(wxString::FromUTF8(good.string())));
    EXPECT_EQ(helper.BackupTime(), 1700000000);

    const fs::path incomplete = Staged();
    fs::remove(incomplete / "simple.map");
    const fs::path open = Staged();
    ::chmod(open.c_str(), 0777);
    const fs::path outside = m_root.path() / "restore_1";
    fs::create_directories(outside / "VSS");
    const fs::path linked =
        DataFilePath("vssrestore") / (platform::productCodeName() + "restore_999");
    // The target was accepted above, so a refusal here is due to the link and not to what the
    // folder holds.
    fs::create_directory_symlink(good, linked);
    for (const fs::path& refused : {incomplete, open, outside, linked}) {
        SCOPED_TRACE(refused.string());
        EXPECT_FALSE(helper.SetStagingDirectory(wxString::FromUTF8(refused.string())));
    }
}

TEST_F(VssStagingTest, SetFoldersComeFromTheSavedStoreDecompressedWhole) {
    const fs::path folder = Staged();
    const std::string whole = testing_support::readWhole(folder / "conf.dat");
    // A cut file fails and leaves nothing that a later attempt would take as decompressed.
    writeWhole(folder / "conf.dat", whole.substr(0, whole.size() / 2));
    {
        VssRestoreHelper helper;
        // The damaged store does not stop the folder from being accepted; it shows first when the
        // set's folders are read.
        ASSERT_TRUE(helper.SetStagingDirectory(wxString::FromUTF8(folder.string())));
        std::set<wxString> folders;
        EXPECT_FALSE(helper.GetSetFolders(7, folders));
        EXPECT_FALSE(fs::exists(folder / "conf.dat.decomp"));
    }
    // Same folder as before, so anything left by the failed attempt would be met by this one.
    writeWhole(folder / "conf.dat", whole);
    VssRestoreHelper helper;
    ASSERT_TRUE(helper.SetStagingDirectory(wxString::FromUTF8(folder.string())));
    std::set<wxString> folders;
    EXPECT_TRUE(helper.GetSetFolders(7, folders));
    EXPECT_EQ(folders, (std::set<wxString>{"VSS/w1/*", "/etc"}));
    EXPECT_TRUE(fs::exists(folder / "conf.dat.decomp"));
}

TEST_F(VssStagingTest, ExpiredFoldersGoAndLinksAreNeverFollowed) {
    const std::int64_t now = 1800000000;
    const fs::path expired = Staged();
    const fs::path fresh = Staged();
    const fs::path victim = m_root.path() / "victim";
    fs::create_directories(victim);
    writeWhole(victim / "keep", "x");
    // Deleting the expired folder must remove this link but leave its target's content.
    fs::create_directory_symlink(victim, expired / "link");
    const fs::path linked =
        DataFilePath("vssrestore") / (platform::productCodeName() + "restore_777");
    fs::create_directory_symlink(victim, linked);
    const auto setTime = [](const fs::path& path, std::int64_t when) {
        utimbuf times{static_cast<time_t>(when), static_cast<time_t>(when)};
        ::utime(path.c_str(), &times);
    };
    // Set last, since adding an entry to a folder renews its modification time. The limit is 5 *
    // 86400 = 432000 seconds: one second more and the folder goes, exactly that age and it stays.
    setTime(expired, now - 5 * 86400 - 1);
    setTime(fresh, now - 5 * 86400);
    CleanupRestoreStagingDirectories(now);
    EXPECT_FALSE(fs::exists(expired));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(fs::is_symlink(linked));
    EXPECT_TRUE(fs::exists(victim / "keep"));
}

}  // namespace
}  // namespace brelloc::restore
