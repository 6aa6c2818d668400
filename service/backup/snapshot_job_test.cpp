// A job on a real btrfs volume (a loop device, mounted in a private mount namespace): what it
// uploads is what its snapshot holds, whatever happens to the live files after the snapshot.
#include <unistd.h>

#include <gtest/gtest.h>

#include "service/backup/backup_fixture.h"
#include "service/backup/job_services.h"
#include "service/upload/worker_threads.h"

namespace {

using namespace backup_testing;

const char* const kInsideBtrfsNamespace = "BACKUP_TEST_IN_BTRFS_NAMESPACE";

class SnapshotJobTest : public BackupWithStorageTest {};

TEST_F(SnapshotJobTest, DISABLED_InBtrfsNamespaceFilesAreSentAsTheSnapshotHoldsThem) {
    if (std::getenv(kInsideBtrfsNamespace) == nullptr)
        GTEST_SKIP() << "runs only inside the private mount namespace of SnapshotJob.Run";
    StartAccount();
    ASSERT_FALSE(IsSkipped());
    BackupJobServices services = ServiceBackupJobServices();
    services.runUpload = RunUpload;
    SetBackupJobServices(services);
    OptionsSettings::Section()->SetString("snapshotprovider", "");

    const std::string image = (m_root.path() / "disk.img").string();
    testing_support::runCommand("truncate -s 128M " + image + " && mkfs.btrfs -q " + image +
                                " && mount -o loop " + image + " " + tree.string());
    VolumeLocationHelper::UpdateVolumeMaps();
    const fs::path docs = tree / "docs";
    const std::string before = testing_support::patterned(10000);
    for (const char* name : {"changed.bin", "twin.bin"})
        WriteFile(docs / name, before);
    WriteFile(docs / "removed.bin", before + "removed");
    WriteFile(docs / "removed-twin.bin", before + "removed");
    ::sync();
    SelectFolders({docs});

    auto job = RunJob([&](BackupAgent&, const std::string& step) {
        if (step != "upload")
            return;
        // After the snapshot and the scan, before any file is opened.
        WriteFile(docs / "changed.bin", "rewritten after the snapshot");
        fs::remove(docs / "removed.bin");
    });
    EXPECT_EQ(job->Result(), 0) << testing::PrintToString(job->StepsReached());
    // The same bytes under the same key are stored as the same bytes.
    for (const auto& [name, twin] :
         {std::pair{"changed.bin", "twin.bin"}, std::pair{"removed.bin", "removed-twin.bin"}}) {
        const std::string expected = storage->stored(kContainer, (docs / twin).string());
        ASSERT_FALSE(expected.empty()) << twin;
        EXPECT_TRUE(storage->stored(kContainer, (docs / name).string()) == expected)
            << name << " was not sent as the snapshot holds it";
    }
    job.reset();
    testing_support::runCommand("umount " + tree.string());
}

TEST(SnapshotJob, Run) {
    const bool root = geteuid() == 0;
    const bool tools = std::system("command -v unshare mkfs.btrfs losetup >/dev/null 2>&1") == 0;
    SKIP_WITHOUT_PEER(root && tools, "the btrfs job needs root, unshare and mkfs.btrfs");
    std::string output;
    ASSERT_TRUE(testing_support::runTestsInMountNamespace(kInsideBtrfsNamespace,
                                                          "*DISABLED_InBtrfsNamespace*", output))
        << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
