// A job on a real btrfs volume (a loop device, mounted in a private mount namespace): what it
// uploads is what its snapshot holds, whatever happens to the live files after the snapshot.
#include <unistd.h>

#include <gtest/gtest.h>

#include "service/backup/backup_fixture.h"
#include "service/backup/job_services.h"
#include "service/changes/filter_log_updater.h"
#include "service/db/changed_files.h"
#include "service/snapshot/vss_helper.h"
#include "service/upload/worker_threads.h"

namespace {

using namespace backup_testing;

const char* const kInsideBtrfsNamespace = "BACKUP_TEST_IN_BTRFS_NAMESPACE";

// Jobs that upload through the snapshot provider the volume's file system takes.
class SnapshotJobTest : public BackupWithStorageTest {
protected:
    void SetUp() override {
        BackupWithStorageTest::SetUp();
        if (std::getenv(kInsideBtrfsNamespace) == nullptr)
            GTEST_SKIP() << "runs only inside the private mount namespace of SnapshotJob.Run";
        StartAccount();
        ASSERT_FALSE(IsSkipped());
        BackupJobServices services = ServiceBackupJobServices();
        services.runUpload = RunUpload;
        SetBackupJobServices(services);
        OptionsSettings::Section()->SetString("snapshotprovider", "");
    }
};

TEST_F(SnapshotJobTest, DISABLED_InBtrfsNamespaceFilesAreSentAsTheSnapshotHoldsThem) {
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

// A set of two volumes is taken one volume after the other: a file read through the first
// volume's snapshot is backed up as of that snapshot's time, not the set's latest, so that a
// change logged between the two stays for the next job instead of being cleared unsent.
TEST_F(SnapshotJobTest, DISABLED_InBtrfsNamespaceAChangeBetweenTwoVolumesSnapshotsStays) {
    std::vector<fs::path> volumes;
    for (const char* name : {"one", "two"}) {
        const std::string image = (m_root.path() / name).string() + ".img";
        volumes.push_back(tree / name);
        fs::create_directories(volumes.back());
        testing_support::runCommand("truncate -s 128M " + image + " && mkfs.btrfs -q " + image +
                                    " && mount -o loop " + image + " " + volumes.back().string());
        WriteFile(volumes.back() / "f.bin", testing_support::patterned(5000));
    }
    VolumeLocationHelper::UpdateVolumeMaps();
    ::sync();
    SelectFolders(volumes);

    fs::path earlier;
    std::int64_t between = 0;
    auto job = RunJob([&](BackupAgent& agent, const std::string& step) {
        if (step != "scan" || agent.Snapshot() == nullptr)
            return;
        std::vector<std::int64_t> times;
        for (const fs::path& volume : volumes)
            times.push_back(agent.Snapshot()->SnapshotTimeOf(W(volume / "f.bin")));
        ASSERT_GT(times[0], 0);
        ASSERT_GT(times[1], 0);
        ASSERT_NE(times[0], times[1]);
        earlier = volumes[times[0] < times[1] ? 0 : 1] / "f.bin";
        // What the monitor logs of an edit after the first snapshot, before the second.
        between = (times[0] + times[1]) / 2;
        FilterLogUpdater changes;
        const auto location = VolumeLocationHelper::GetVolumeLocation(W(earlier));
        const std::int64_t id = changes.GetOrAddFileId(location);
        ASSERT_NE(id, -1);
        ASSERT_TRUE(changes.AddOperation(id, location, 6, between, 0, 0));
        ASSERT_TRUE(changes.Commit());
    });
    EXPECT_EQ(job->Result(), 0) << testing::PrintToString(job->StepsReached());
    ASSERT_FALSE(earlier.empty());
    EXPECT_TRUE(storage->stored(kContainer, earlier.string()).size() > 0);
    ChangedFilesDatabase changes;
    EXPECT_EQ(changes.GetLastChangeTime(VolumeLocationHelper::GetVolumeLocation(W(earlier))),
              between)
        << "the edit after its volume's snapshot was cleared unsent";
    job.reset();
    for (const fs::path& volume : volumes)
        testing_support::runCommand("umount " + volume.string());
}

TEST(SnapshotJob, Run) {
    const bool root = geteuid() == 0;
    const bool tools = std::system("command -v unshare mkfs.btrfs losetup >/dev/null 2>&1") == 0;
    SKIP_WITHOUT_PEER(root && tools, "the btrfs job needs root, unshare and mkfs.btrfs");
    std::string output;
    ASSERT_TRUE(testing_support::runTestsInMountNamespace(kInsideBtrfsNamespace,
                                                          "*DISABLED_InBtrfsNamespace*", output))
        << output;
    EXPECT_NE(output.find("[  PASSED  ] 2 tests"), std::string::npos) << output;
}

}  // namespace
