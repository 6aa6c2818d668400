// Local backup during real backup jobs, to an ext4 disk on a loop device mounted in a private
// mount namespace (LocalBackupMounts.Run re-runs this binary under `unshare -m`, so the host's
// mount table never changes).
#include "service/localbackup/local_backup_job.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <set>

#include "platform/volumes.h"
#include "service/backup/backup_fixture.h"
#include "service/db/db_test_support.h"
#include "service/db/file_states.h"
#include "service/db/manifest_fixture.h"
#include "service/db/sqlite_manifest.h"
#include "service/job/upload_loan.h"
#include "service/localbackup/local_backup.h"
#include "service/localbackup/local_backup_work_queue.h"
#include "service/pipe/pipe_thread.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"

namespace {

using namespace backup_testing;
using testing_support::readWhole;
using testing_support::runCommand;

const char* const kInsideNamespace = "LOCALBACKUP_TEST_IN_NAMESPACE";

// Unmounts the disk (lazily, as a pulled disk leaves it) once the first file is written.
class Unplug : public LocalBackupStatusListener {
public:
    explicit Unplug(fs::path mount) : m_mount(std::move(mount)) {}
    void OnStatusChanged(int, std::uint64_t written, std::uint64_t, int, std::uint64_t,
                         std::uint64_t, std::uint64_t, std::uint64_t) override {
        if (written > 0 && !m_done) {
            m_done = true;
            runCommand("umount -l " + m_mount.string());
        }
    }

private:
    fs::path m_mount;
    bool m_done = false;
};

class LocalBackupJobTest : public BackupTest {
protected:
    void SetUp() override {
        BackupTest::SetUp();
        if (std::getenv(kInsideNamespace) == nullptr)
            GTEST_SKIP() << "runs only inside the private mount namespace of LocalBackupMounts.Run";
        mount = m_root.path() / "mnt";
        image = m_root.path() / "disk.img";
        fs::create_directories(mount);
        runCommand("truncate -s 64M " + image.string() + " && mkfs.ext4 -q -F " + image.string());
        Mount();
        unsigned major = 0, minor = 0;
        ASSERT_TRUE(platform::deviceOfPath(mount.string(), &major, &minor));
        OptionsSettings::SetLocalBackupUserEnabled(true);
        OptionsSettings::SetLocalBackupPath(W(mount));
        RootSettings::SetLocalBackupStoreVolume(platform::volumeIdentity(major, minor));
        RootSettings::SetLocalBackupDirectoryName("Backups");
        RootSettings::SetMachineName(localbackup::GetDnsHostName());
        RootSettings::SetLocalBackupWorkQueueFile(W(m_root.path() / "local_backup.dat"));
        localbackup::InstallLocalBackup();
        BackupJobServices services = GetBackupJobServices();
        // The upload's part in a local backup: each file it prepares goes to the local backup
        // (RunUpload hands its fileTaken hook to the prepare thread the same way).
        // The upload's record is the manifest, which holds every file handed over so far;
        // files the job found gone (state 2) reach the local backup from the send thread's
        // deletion pass, its fileDeleted hook.
        services.runUpload = [this](JobUploadLoan& loan) {
            if (loan.localBackup != nullptr && feed) {
                loan.files->ForEachQueued([&](const JobFiles::Queued& q) {
                    loan.localBackup->AddFile(q.path.GetFullPath());
                    uploaded.insert(q.path.GetFullPath().utf8_string());
                });
                std::unordered_set<PathString> gone;
                FileStates().GetFilesInState(2, gone);
                for (const PathString& path : gone) {
                    loan.localBackup->AddDeletedFile(path.GetFullPath());
                    uploaded.erase(path.GetFullPath().utf8_string());
                }
            }
            std::vector<FixtureRecord> records;
            for (const std::string& path : uploaded)
                records.push_back({path, {FixtureVersion(1700000000, 5)}});
            EXPECT_TRUE(
                loan.manifest->Import(std::make_shared<TextStream>(FixtureManifest(records, "h"))));
            return 0;
        };
        auto setUp = services.setUpLocalBackup;
        services.setUpLocalBackup = [this, setUp](const LocalBackupJobStart& start) {
            last = setUp(start);
            if (last && listener)
                last->Status().AddListener(listener);
            return last;
        };
        SetBackupJobServices(services);
    }
    void TearDown() override {
        last.reset();
        std::system(("umount " + mount.string() + " 2>/dev/null").c_str());
        BackupTest::TearDown();
    }
    void Mount() { runCommand("mount -o loop " + image.string() + " " + mount.string()); }
    fs::path Stored(const fs::path& p) const {
        return mount / "Backups" / localbackup::GetDnsHostName().utf8_string() /
               fs::path(p).relative_path();
    }
    std::uint64_t Pending() {
        LocalBackupWorkQueue queue;
        queue.SetDiskPath(RootSettings::GetLocalBackupWorkQueueFile());
        return queue.PendingCount();
    }

    fs::path mount, image;
    bool feed = true;
    std::set<std::string> uploaded;
    LocalBackupStatusListener* listener = nullptr;
    std::shared_ptr<LocalBackup> last;
};

TEST_F(LocalBackupJobTest, DISABLED_InNamespaceJobsKeepACopyAndResumeWhenTheDiskReturns) {
    SKIP_WITHOUT_ACCOUNT_SERVICE();
    StartAccount();
    WriteFile(tree / "a.txt", "first");
    WriteFile(tree / "sub/b.bin", std::string(70000, 'b'));
    for (int i = 0; i < 12; ++i)
        WriteFile(tree / "many" / ("f" + std::to_string(i)), "old " + std::to_string(i));
    ASSERT_EQ(::chmod((tree / "a.txt").c_str(), 0604), 0);
    SelectFolders({tree});

    // 1: every file is copied with its mode and times; the local backup's own history row.
    ASSERT_EQ(RunJob()->Result(), 0);
    ASSERT_TRUE(last);
    EXPECT_EQ(readWhole(Stored(tree / "a.txt")), "first");
    EXPECT_EQ(readWhole(Stored(tree / "sub/b.bin")), std::string(70000, 'b'));
    struct stat original {
    }, copy{};
    ASSERT_EQ(::stat((tree / "a.txt").c_str(), &original), 0);
    ASSERT_EQ(::stat(Stored(tree / "a.txt").c_str(), &copy), 0);
    EXPECT_EQ(copy.st_mode & 07777, 0604u);
    EXPECT_EQ(copy.st_mtim.tv_sec, original.st_mtim.tv_sec);
    EXPECT_EQ(copy.st_mtim.tv_nsec, original.st_mtim.tv_nsec);
    // The administrators' group may look in, as in the other stores that name every user's files.
    EXPECT_EQ(
        fs::status(mount / "Backups" / localbackup::GetDnsHostName().utf8_string()).permissions(),
        fs::perms(0750));
    EXPECT_EQ(last->History().type, 5);
    EXPECT_EQ(last->History().result, 0);
    EXPECT_EQ(last->Status().GetBackupStatus(), static_cast<std::uint32_t>(LOCAL_BACKUP_IDLE));
    EXPECT_EQ(
        Sqlite3(GetDataFilePath(0).utf8_string(), "select count(*) from history where type = 5"),
        "1\n");
    EXPECT_EQ(Pending(), 0u);

    // 2: a changed file's older copy goes to the archive.
    WriteFile(tree / "a.txt", "second");
    ASSERT_EQ(RunJob()->Result(), 0);
    EXPECT_EQ(readWhole(Stored(tree / "a.txt")), "second");
    const fs::path archived =
        (mount / ("Backups/" + localbackup::GetDnsHostName() + "-history").utf8_string() /
         fs::path(tree / "a.txt").relative_path())
            .parent_path();
    std::vector<std::string> versions = testing_support::folderEntries(archived);
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0].rfind("a_", 0), 0u);
    EXPECT_EQ(readWhole(archived / versions[0]), "first");

    // 2b: a file deleted from the source leaves the store for the archive, its empty folder
    // with it.
    fs::remove(tree / "sub/b.bin");
    ASSERT_EQ(RunJob()->Result(), 0);
    EXPECT_EQ(last->History().result, 0);
    EXPECT_FALSE(fs::exists(Stored(tree / "sub")));
    const fs::path archivedSub = archived / "sub";
    versions = testing_support::folderEntries(archivedSub);
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0].rfind("b_", 0), 0u);
    EXPECT_EQ(readWhole(archivedSub / versions[0]), std::string(70000, 'b'));

    // 3: the disk goes away after the first file: the rest stays queued, nothing is written
    // to the folder the disk left behind.
    for (int i = 0; i < 12; ++i)
        WriteFile(tree / "many" / ("f" + std::to_string(i)), "new " + std::to_string(i));
    Unplug unplug(mount);
    listener = &unplug;
    ASSERT_EQ(RunJob()->Result(), 0);
    listener = nullptr;
    EXPECT_EQ(last->History().result, static_cast<int>(0xFF000006u));
    last.reset();
    EXPECT_TRUE(testing_support::folderEntries(mount).empty());
    const std::uint64_t pending = Pending();
    EXPECT_GE(pending, 11u);

    // 4: back again; the next job empties what waited.
    Mount();
    ASSERT_EQ(RunJob()->Result(), 0);
    EXPECT_EQ(Pending(), 0u);
    EXPECT_EQ(last->History().result, 0);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(readWhole(Stored(tree / "many" / ("f" + std::to_string(i)))),
                  "new " + std::to_string(i))
            << i;
    }

    // The purge empties the archive ("first", b.bin and the twelve "old" versions), says so at
    // its end and leaves a history row.
    brelloc::pipe::JobToken token;
    ASSERT_TRUE(token.TryTake());
    brelloc::pipe::ThreadSafePipeMessageQueue broadcast;
    {
        localbackup::PurgeArchiveThread purge(token, &broadcast);
        purge.Run();
        purge.Wait();
    }
    EXPECT_FALSE(token.IsBusy());
    EXPECT_TRUE(!fs::exists(archived) || testing_support::folderEntries(archived).empty());
    EXPECT_EQ(readWhole(Stored(tree / "a.txt")), "second");
    std::set<std::uint32_t> ids;
    while (broadcast.Size() > 0)
        ids.insert(broadcast.Pop()->MessageId());
    EXPECT_TRUE(ids.count(130));
    EXPECT_EQ(Sqlite3(GetDataFilePath(0).utf8_string(),
                      "select files, size from history where type = 16"),
              "14|70067\n");
}

TEST_F(LocalBackupJobTest, DISABLED_InNamespaceDrivesAreWritableDisksFoundByTheirVolume) {
    // A read-only disk and a memory file system are never offered.
    const fs::path readOnly = m_root.path() / "ro", memory = m_root.path() / "tmpfs";
    fs::create_directories(readOnly);
    fs::create_directories(memory);
    runCommand("truncate -s 16M " + (m_root.path() / "ro.img").string() + " && mkfs.ext4 -q -F " +
               (m_root.path() / "ro.img").string());
    runCommand("mount -o loop,ro " + (m_root.path() / "ro.img").string() + " " + readOnly.string());
    runCommand("mount -t tmpfs none " + memory.string());
    const wxString host = localbackup::GetDnsHostName();
    {
        LocalBackup local(false);
        std::vector<wxString> drives = local.GetPotentialDrives();
        std::set<std::string> offered;
        for (const wxString& d : drives)
            offered.insert(d.utf8_string());
        EXPECT_TRUE(offered.count(mount.string() + "/"));
        EXPECT_FALSE(offered.count(readOnly.string() + "/"));
        EXPECT_FALSE(offered.count(memory.string() + "/"));
        ASSERT_TRUE(local.SetDrive(W(mount)));
        EXPECT_TRUE(fs::is_directory(mount / "Backups" / host.utf8_string()));
    }
    // The disk comes back at another place: the destination follows its volume.
    runCommand("umount " + mount.string());
    const fs::path moved = m_root.path() / "moved";
    fs::create_directories(moved);
    runCommand("mount -o loop " + image.string() + " " + moved.string());
    {
        LocalBackup local(false);
        EXPECT_FALSE(local.IsStoreOnConfiguredVolume());
        EXPECT_EQ(local.FindStoreDrive(), W(moved) + "/");
        local.DriveCheck();
        EXPECT_TRUE(local.IsStoreOnConfiguredVolume());
    }
    EXPECT_EQ(OptionsSettings::GetLocalBackupPath(), W(moved));
    // The computer was renamed: the store made under its old name takes the new one.
    fs::rename(moved / "Backups" / host.utf8_string(), moved / "Backups/oldname");
    WriteFile(moved / "Backups/oldname/kept.txt", "kept");
    RootSettings::SetMachineName("oldname");
    {
        LocalBackup local(false);
        EXPECT_TRUE(local.LocateStoreDrive());
        EXPECT_FALSE(fs::exists(moved / "Backups/oldname"));
        EXPECT_EQ(readWhole(moved / "Backups" / host.utf8_string() / "kept.txt"), "kept");
        local.DriveCheck();
        EXPECT_TRUE(local.IsStoreOnConfiguredVolume());
    }
    EXPECT_EQ(RootSettings::GetMachineName(), host);
    runCommand("umount " + moved.string() + " " + readOnly.string() + " " + memory.string());
}

// A destination folder below the disk's mount root is found below the mount point the disk
// comes back at, with the store it holds; never a new store at the bare mount point.
TEST_F(LocalBackupJobTest, DISABLED_InNamespaceAFolderOnTheDiskFollowsItToAnotherMountPoint) {
    const std::string host = localbackup::GetDnsHostName().utf8_string();
    fs::create_directories(mount / "backups/here");
    {
        LocalBackup local(false);
        ASSERT_TRUE(local.SetDrive(W(mount / "backups/here")));
    }
    WriteFile(mount / "backups/here/Backups" / host / "kept.txt", "kept");
    runCommand("umount " + mount.string());
    const fs::path moved = m_root.path() / "moved";
    fs::create_directories(moved);
    runCommand("mount -o loop " + image.string() + " " + moved.string());
    {
        LocalBackup local(false);
        EXPECT_EQ(local.FindStoreDrive(), W(moved / "backups/here"));
        local.DriveCheck();
        EXPECT_TRUE(local.IsStoreOnConfiguredVolume());
    }
    EXPECT_EQ(OptionsSettings::GetLocalBackupPath(), W(moved / "backups/here"));
    EXPECT_FALSE(fs::exists(moved / "Backups"));
    runCommand("umount " + moved.string());
}

TEST(LocalBackupMounts, Run) {
    const bool root = geteuid() == 0;
    const bool tools = std::system("command -v unshare mkfs.ext4 >/dev/null") == 0;
    SKIP_WITHOUT_PEER(root && tools, "real mounts need root, unshare and mkfs.ext4");
    std::string output;
    ASSERT_TRUE(testing_support::runTestsInMountNamespace(kInsideNamespace,
                                                          "*DISABLED_InNamespace*", output))
        << output;
    EXPECT_EQ(output.find("[  FAILED  ]"), std::string::npos) << output;
    EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
}

}  // namespace
