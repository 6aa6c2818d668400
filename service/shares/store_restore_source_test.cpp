/*
 * Checks that a restore can take a file from the local backup store, and that it gets no stream
 * when the store has no exact match or cannot be used. The fixture switches local backup on, names
 * its directory and machine, and records a folder under the test root as the destination.
 * StoreCopy then puts a file into that store, Version describes the version a restore asks for,
 * and ReadAll drains the stream that Open returns. The tests vary size, time, path, user switch,
 * volume, disk and machine name from there.
 */
#include "service/shares/store_restore_source.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "service/localbackup/local_backup.h"
#include "service/localbackup/local_backup_paths.h"
#include "service/localbackup/local_backup_status.h"
#include "service/pipe/pipe_thread.h"
#include "service/settings/rootsettings.h"
#include "service/settings/settings_testing.h"
#include "service/settings/settingssection.h"
#include "service/shares/local_backup_drive.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;
using shares::StoreRestoreSource;
using Id = brelloc::pipe::PipeMessageId;

class StoreRestoreSourceTest : public SettingsTestRoot {
protected:
    void SetUp() override {
        SettingsTestRoot::SetUp();
        // The folder has to exist before it is set as the destination below: a folder that does
        // not exist is refused, as the first test shows.
        fs::create_directories(m_disk);
        ASSERT_TRUE(OptionsSettings::SetLocalBackupUserEnabled(true));
        ASSERT_TRUE(RootSettings::SetLocalBackupDirectoryName("Backups"));
        ASSERT_TRUE(RootSettings::SetMachineName("pc1"));
        // The slash at the end is deliberate: the first test expects the recorded path to come
        // back without it.
        ASSERT_TRUE(shares::SetLocalBackupDrive(wxString::FromUTF8(m_disk.string() + "/")));
    }

    // Stores `data` as the copy of the file `name` last written at `mtime`; its path.
    wxString StoreCopy(const std::string& name, const std::string& data, std::int64_t mtime) {
        const fs::path source = m_root.path() / "home" / name;
        fs::create_directories(source.parent_path());
        testing_support::writeWhole(source, data);
        // Access and modification time are both pinned to a whole second, so that a test can ask
        // for exactly this time, or for one a second later.
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
        const wxString path = wxString::FromUTF8(source.string());
        LocalBackup controller(false);
        EXPECT_TRUE(controller.Store().Attach());
        std::uint64_t size = data.size();
        bool unchanged = false;
        EXPECT_TRUE(controller.Store().StoreFile(path, path, size, unchanged, nullptr));
        return path;
    }

    // `size` is the padded size, not the length of the file. The arguments not taken as parameters
    // are the same for each entry, so two entries differ only in path, size and time.
    static RestoreFileEntry Version(const wxString& path, std::size_t size, std::int64_t mtime) {
        return RestoreFileEntry(path, "/restored/target", static_cast<std::int64_t>(size), true, 0,
                                mtime, 1700000000, 0, 1);
    }

    static std::string ReadAll(Veltan::Stream& stream) {
        std::string data;
        char buffer[50000];
        // A read may fill only part of the buffer, so just the `n` bytes it returned are appended;
        // 0 ends the loop. The large test file of 1048579 bytes is no multiple of 50000, so its
        // copy cannot end on a full buffer.
        while (const std::size_t n = stream.read(buffer, sizeof buffer)) {
            data.append(buffer, n);
        }
        return data;
    }

    fs::path m_disk = m_root.path() / "disk";
};

TEST_F(StoreRestoreSourceTest, ADestinationIsRecordedWithItsVolumeAndGetsTheAdministratorsStore) {
    // SetUp alone has made this folder. It carries the DNS host name, not the "pc1" that was
    // stored as the machine name.
    const fs::path store = m_disk / "Backups" / localbackup::GetDnsHostName().utf8_string();
    struct stat st {};
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    // Root's and the administrators' group's, as the other stores that name every user's files.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(OptionsSettings::GetLocalBackupPath(), wxString::FromUTF8(m_disk.string()));
    EXPECT_FALSE(RootSettings::GetLocalBackupStoreVolume().empty());

    for (const char* bad : {"relative/dir", "/no/such/folder"}) {
        EXPECT_FALSE(shares::SetLocalBackupDrive(bad)) << bad;
    }
    // The two refused destinations have left the recorded one as it was.
    EXPECT_EQ(OptionsSettings::GetLocalBackupPath(), wxString::FromUTF8(m_disk.string()));
    // A destination the administrator's policy sets is not changed here.
    wxRegKey forced(GetForcedRootKeyPath());
    ASSERT_TRUE(forced.Create());
    ASSERT_TRUE(forced.SetValue("options.localbackuppath", 1L));
    fs::create_directories(m_root.path() / "other");
    EXPECT_FALSE(
        shares::SetLocalBackupDrive(wxString::FromUTF8((m_root.path() / "other").string())));
    // The refusal comes before anything is created in the new folder.
    EXPECT_FALSE(fs::exists(m_root.path() / "other" / "Backups"));
}

TEST_F(StoreRestoreSourceTest, TheStoredVersionComesBackByteForByte) {
    // Restore entries carry the size the storage service holds, padding included.
    const std::string data = testing_support::patterned(1024 * 1024 + 3);
    const std::int64_t mtime = 1500000000;
    const wxString path = StoreCopy("ann/report.doc", data, mtime);
    // Padding always adds at least one byte, so a length that is already a multiple of the block
    // gains a whole block. For 1048579 bytes, 16-byte blocks give 65537 * 16 = 1048592 and 8-byte
    // blocks give 131073 * 8 = 1048584.
    const std::size_t aes = (data.size() / 16 + 1) * 16;
    const std::size_t blowfish = (data.size() / 8 + 1) * 8;

    brelloc::pipe::ThreadSafePipeMessageQueue clients;
    // The source is handed the address of `clients`, which is declared first and therefore
    // destroyed after it.
    std::shared_ptr<StoreRestoreSource> source = StoreRestoreSource::ForRestore(&clients);
    ASSERT_TRUE(source);
    // One source serves both sizes, so Open has to accept either padding for the same stored copy.
    for (const std::size_t stored : {aes, blowfish}) {
        SCOPED_TRACE(stored);
        Veltan::Stream::ptr stream = source->Open(Version(path, stored, mtime));
        ASSERT_TRUE(stream);
        EXPECT_EQ(ReadAll(*stream), data);
        stream->close();
        // The clients learn the copy's bytes: all pending, then written as they are read.
        std::vector<std::pair<Id, std::uint64_t>> told;
        // Emptying the queue in each round keeps the first and last message of the next round free
        // of this one's.
        while (auto message = clients.Pop()) {
            const auto& generic = dynamic_cast<const brelloc::pipe::PipeMessage&>(*message);
            told.emplace_back(generic.id, generic.value);
        }
        // Only the first and the last message are fixed; how many progress messages lie between
        // them is left open. Both totals are the plain 1048579 bytes, not the padded size.
        ASSERT_GE(told.size(), 2u);
        EXPECT_EQ(told.front(),
                  std::make_pair(Id::QM_LOCAL_RESTORE_BYTES_PENDING, std::uint64_t{data.size()}));
        EXPECT_EQ(told.back(),
                  std::make_pair(Id::QM_LOCAL_RESTORE_BYTES_WRITTEN, std::uint64_t{data.size()}));
    }

    // Another version of the file, or a file the store does not hold, comes from the service.
    struct Other {
        const char* what;
        wxString path;
        std::size_t stored;
        std::int64_t mtime;
    };
    // Each entry differs from the stored version in one respect only. The plain size, 1048579, is
    // a multiple of neither 16 nor 8, so it cannot be a padded size.
    for (const Other& other : {
             Other{"another time", path, aes, mtime + 1},
             Other{"a block longer", path, aes + 16, mtime},
             Other{"the plain size", path, data.size(), mtime},
             Other{"another file", path + ".other", aes, mtime},
         }) {
        EXPECT_FALSE(source->Open(Version(other.path, other.stored, other.mtime))) << other.what;
    }
}

TEST_F(StoreRestoreSourceTest, NoSourceWhileTheStoreCannotBeUsed) {
    StoreCopy("ann/a.txt", "abc", 1500000000);
    ASSERT_TRUE(OptionsSettings::SetLocalBackupUserEnabled(false));
    // The copy is in the store, so the switch alone is what denies the source.
    EXPECT_FALSE(StoreRestoreSource::ForRestore());

    ASSERT_TRUE(OptionsSettings::SetLocalBackupUserEnabled(true));
    // Another volume than the one the store was made on.
    const wxString volume = RootSettings::GetLocalBackupStoreVolume();
    ASSERT_TRUE(RootSettings::SetLocalBackupStoreVolume("0000-other-volume"));
    EXPECT_FALSE(StoreRestoreSource::ForRestore());
    // With the right volume back, the source below can be made, and the missing disk is the only
    // thing left to fail.
    ASSERT_TRUE(RootSettings::SetLocalBackupStoreVolume(volume));

    // The disk went away after the job began: nothing is read from what is left behind, and
    // the clients are told why.
    brelloc::pipe::ThreadSafePipeMessageQueue clients;
    std::shared_ptr<StoreRestoreSource> source = StoreRestoreSource::ForRestore(&clients);
    ASSERT_TRUE(source);
    // The rename comes after ForRestore, so it is Open that has to notice the loss. The copy still
    // exists under "moved", but no longer at the recorded destination.
    fs::rename(m_disk, m_root.path() / "moved");
    EXPECT_FALSE(source->Open(
        Version(wxString::FromUTF8((m_root.path() / "home/ann/a.txt").string()), 16, 1500000000)));
    std::unique_ptr<brelloc::pipe::PipeMessageBase> told = clients.Pop();
    ASSERT_TRUE(told);
    const auto& status = dynamic_cast<const brelloc::pipe::PipeMessage&>(*told);
    EXPECT_EQ(status.id, Id::QM_LOCAL_RESTORE_STATUS);
    EXPECT_EQ(status.value, static_cast<std::uint64_t>(LOCAL_BACKUP_DRIVE_MISSING));
}

TEST_F(StoreRestoreSourceTest, ARestoreFindsTheStoreOfARenamedComputer) {
    const std::string host = localbackup::GetDnsHostName().utf8_string();
    const wxString path = StoreCopy("ann/a.txt", "abc", 1500000000);
    // The store was made under the computer's former name.
    fs::rename(m_disk / "Backups" / host, m_disk / "Backups/oldname");
    // Folder and setting now agree on the former name, while the host reports another one.
    ASSERT_TRUE(RootSettings::SetMachineName("oldname"));

    std::shared_ptr<StoreRestoreSource> source = StoreRestoreSource::ForRestore();
    ASSERT_TRUE(source);
    // Making the source has already moved the store to the current name and updated the setting,
    // before any file is opened.
    EXPECT_EQ(RootSettings::GetMachineName(), wxString::FromUTF8(host));
    EXPECT_FALSE(fs::exists(m_disk / "Backups/oldname"));
    // The 3 bytes of "abc" pad to (3 / 16 + 1) * 16 = 16.
    Veltan::Stream::ptr stream = source->Open(Version(path, 16, 1500000000));
    ASSERT_TRUE(stream);
    EXPECT_EQ(ReadAll(*stream), "abc");
}

}  // namespace
