/*
 * Checks that files are read through a volume's snapshot, or live where there is none, first with
 * a fake provider over a plain folder and then on real btrfs volumes. The fixture's Helper()
 * returns a VSSHelper already past StartSnapshotSet, so a test goes on with AddVolume, DoSnapshot
 * and BackupComplete. The fake records the ids it was asked to create and delete, and the tests
 * compare these with what the helper reports. The btrfs tests mount loop devices, so they are
 * disabled by name and skip themselves unless RealBtrfs.Run has started them in a mount namespace
 * of their own.
 */
#include "service/snapshot/vss_helper.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/faults.h"
#include "service/settings/settings_testing.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;

wxString W(const fs::path& p) {
    return wxString::FromUTF8(p.string());
}

// Creates the parent folders first and replaces earlier contents. The stream is a temporary, so
// the file is closed by the end of the statement and the next step sees the whole text.
void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A provider whose "snapshot" of every volume is a folder the test filled beforehand.
class FolderProvider : public SnapshotProvider {
public:
    // A nonzero failWith is the error code Create returns; 0 lets it succeed.
    FolderProvider(fs::path copy, bool handles, unsigned failWith = 0)
        : m_copy(std::move(copy)), m_handles(handles), m_failWith(failWith) {}
    wxString Name() const override { return "folder"; }
    bool Handles(const wxString&) const override { return m_handles; }
    platform::DWORD Create(const wxString&, const wxString& id, wxString& root) const override {
        // Recorded before the failure check, so `created` counts attempts, failed ones included.
        created.push_back(id);
        if (m_failWith) {
            return m_failWith;
        }
        root = W(m_copy);
        return 0;
    }
    platform::DWORD Delete(const wxString&, const wxString& id) const override {
        deleted.push_back(id);
        return 0;
    }
    // Does nothing, so the folder filled by the test stays in place.
    void DeleteLeftovers(const wxString&) const override {}

    // Mutable because the interface declares Create and Delete const, yet both have to record
    // their calls.
    mutable std::vector<wxString> created, deleted;

private:
    fs::path m_copy;
    bool m_handles;
    unsigned m_failWith;
};

class VssHelperTest : public SettingsTestRoot {
protected:
    void SetUp() override {
        SettingsTestRoot::SetUp();
        live = m_root.path() / "live";
        copy = m_root.path() / "copy";
        Write(live / "a/file.txt", "now");
        // Writing this file is what creates the copy folder. Its name and contents don't matter:
        // the tests with the fake compare paths and never read through them.
        Write(copy / "ignored", "");
    }
    // Builds a helper with one FolderProvider and takes it through the calls that must come before
    // AddVolume. Options that ChooseProvider reads have to be set before this is called.
    std::unique_ptr<VSSHelper> Helper(bool handles, unsigned failWith = 0) {
        auto provider = std::make_unique<FolderProvider>(copy, handles, failWith);
        // Ownership moves to the helper below, so this plain pointer is valid only while the
        // returned helper lives. A later call of Helper() points it at the newer provider.
        this->provider = provider.get();
        std::vector<std::unique_ptr<SnapshotProvider>> providers;
        providers.push_back(std::move(provider));
        auto helper = std::make_unique<VSSHelper>(std::move(providers));
        // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile
        // in a function that returns one.
        EXPECT_TRUE(helper->InitializeForBackup(helper->ChooseProvider()));
        EXPECT_TRUE(helper->StartSnapshotSet(false));
        return helper;
    }

    fs::path live, copy;
    FolderProvider* provider = nullptr;
};

TEST_F(VssHelperTest, ReadsThroughTheSnapshotOfTheVolumeAndDeletesItAtTheEnd) {
    auto helper = Helper(true);
    ASSERT_TRUE(helper->AddVolume(W(live / "a/file.txt")));
    ASSERT_TRUE(helper->AddVolume(W(live)));  // the same volume once
    ASSERT_TRUE(helper->DoSnapshot());
    ASSERT_EQ(provider->created.size(), 1u);
    ASSERT_EQ(helper->Snapshots().size(), 1u);
    const auto& [point, entry] = *helper->Snapshots().begin();
    const wxString file = W(live / "a/file.txt");
    const wxString mapped = helper->MapPath(file);
    // The mapped path is the copy's root plus the part of the file's path after the mount point.
    // With "/tmp" as the mount point, "/tmp/x/live/a/file.txt" becomes the copy plus
    // "/x/live/a/file.txt". For "/" nothing is cut, since its one slash is also the separator the
    // result needs.
    EXPECT_EQ(mapped, W(copy) + file.Mid(point == "/" ? 0 : point.length()));
    EXPECT_FALSE(helper->IsLiveRead(file));
    EXPECT_GT(helper->GetSnapshotTime(wxString()), 0);
    // With one volume in the set, the latest time of the set is that volume's own.
    EXPECT_EQ(helper->GetSnapshotTime(point), helper->GetSnapshotTime(wxString()));
    EXPECT_TRUE(helper->GetSnapshotPath("/no/such/volume", "/x").empty());
    std::unique_ptr<VolumePathMap> map(helper->FillVolumePathMap());
    EXPECT_EQ(map->m_setId, helper->SnapshotSetId());
    ASSERT_EQ(map->m_volumes.size(), 1u);
    EXPECT_EQ(map->m_volumes.begin()->second, W(copy));
    EXPECT_TRUE(helper->BackupComplete(true));
    // Equal lists mean that each id created was deleted once. The provider can still be asked,
    // because the helper that owns it is alive; the file now counts as read live, as no snapshot
    // covers it any more.
    EXPECT_EQ(provider->deleted, provider->created);
    EXPECT_TRUE(helper->IsLiveRead(file));
}

TEST_F(VssHelperTest, VolumesWithoutAProviderOrWhoseSnapshotFailsAreReadLive) {
    // The two values cover both ways to a live read. With 0 the provider does not handle the
    // volume; with 5 it handles it, but Create returns error 5. In both cases DoSnapshot still
    // succeeds.
    for (unsigned failWith : {0u, 5u}) {
        auto helper = Helper(failWith != 0, failWith);
        ASSERT_TRUE(helper->AddVolume(W(live)));
        ASSERT_TRUE(helper->DoSnapshot());
        const wxString file = W(live / "a/file.txt");
        EXPECT_EQ(helper->MapPath(file), file) << failWith;
        EXPECT_TRUE(helper->IsLiveRead(file)) << failWith;
        // The reference time of a live read is the moment of the "snapshot".
        EXPECT_GT(helper->GetSnapshotTime(wxString()), 0);
        EXPECT_TRUE(helper->BackupComplete(true));
        EXPECT_TRUE(provider->deleted.empty()) << failWith;  // nothing was made
    }
}

TEST_F(VssHelperTest, SnapshotsCanBeTurnedOffAndASetWithoutVolumesFails) {
    // Set before Helper(), which calls ChooseProvider. The provider would handle the volume, so an
    // empty `created` shows that the option alone kept it from being asked.
    OptionsSettings::Section()->SetString("snapshotprovider", "live");
    auto helper = Helper(true);
    ASSERT_TRUE(helper->AddVolume(W(live)));
    ASSERT_TRUE(helper->DoSnapshot());
    EXPECT_TRUE(provider->created.empty());
    EXPECT_TRUE(helper->IsLiveRead(W(live / "a/file.txt")));

    // Back to the empty value, which keeps all providers, so that the failure below comes from the
    // missing AddVolume and not from the option.
    OptionsSettings::Section()->SetString("snapshotprovider", "");
    auto empty = Helper(true);
    EXPECT_FALSE(empty->DoSnapshot());
    EXPECT_EQ(empty->GetSnapshotTime(wxString()), -1);
}

TEST(SnapshotFolder, IsPrivateAndRefusesALinkInItsPlace) {
    testing_support::TempDir dir;
    const fs::path folder = dir.path() / "snapshots";
    EXPECT_EQ(platform::createSnapshotFolder(folder.string()), 0u);
    // The mask leaves the nine permission bits, which must be exactly 0700.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(platform::createSnapshotFolder(folder.string()), 0u);  // already there
    const fs::path link = dir.path() / "link";
    // The link leads to the folder accepted above, so the refusal is due to the link itself and
    // not to its target.
    fs::create_directory_symlink(folder, link);
    EXPECT_NE(platform::createSnapshotFolder(link.string()), 0u);
    // The mode goes from 0700 to 0704. An existing folder that others can read is refused,
    // although the same folder was accepted before.
    fs::permissions(folder, fs::perms::others_read, fs::perm_options::add);
    EXPECT_NE(platform::createSnapshotFolder(folder.string()), 0u);
}

// A real btrfs volume on a loop device, mounted in a private mount namespace: the outer test
// runs this binary again under `unshare -m`, where the inner test mounts.
const char* const kInsideNamespace = "SNAPSHOT_TEST_IN_NAMESPACE";

TEST(DISABLED_InNamespace, BtrfsSnapshotReadsFilesAsTheyWereAtTheSnapshot) {
    if (std::getenv(kInsideNamespace) == nullptr)
        GTEST_SKIP() << "runs only inside the private mount namespace of RealBtrfs.Run";
    testing_support::TempDir dir;
    const std::string base = dir.path().string();
    auto run = [](const std::string& command) { return testing_support::runCommand(command); };
    run("truncate -s 128M " + base + "/disk.img && mkfs.btrfs -q " + base + "/disk.img");
    const fs::path mount = dir.path() / "mnt";
    fs::create_directories(mount);
    run("mount -o loop " + base + "/disk.img " + mount.string());
    Write(mount / "docs/a.txt", "before");
    // Made before the snapshot, so that the test can show where a btrfs snapshot stops: it does
    // not descend into nested subvolumes.
    run("btrfs -q subvolume create " + (mount / "nested").string());
    Write(mount / "nested/n.txt", "nested before");
    ::sync();

    {
        VSSHelper helper;
        ASSERT_TRUE(helper.InitializeForBackup(helper.ChooseProvider()));
        ASSERT_TRUE(helper.StartSnapshotSet(false));
        // A folder inside the volume is enough to add the whole volume; the checks below also use
        // paths outside "docs".
        ASSERT_TRUE(helper.AddVolume(W(mount / "docs")));
        ASSERT_TRUE(helper.DoSnapshot());
        Write(mount / "docs/a.txt", "after the snapshot");
        Write(mount / "docs/new.txt", "new");
        Write(mount / "nested/n.txt", "nested after");

        const wxString read = helper.MapPath(W(mount / "docs/a.txt"));
        EXPECT_NE(read, W(mount / "docs/a.txt"));
        EXPECT_EQ(testing_support::readWhole(read.utf8_string()), "before");
        // The mapped path points into the copy, where this file does not exist because it was
        // created after the snapshot.
        EXPECT_FALSE(fs::exists(helper.MapPath(W(mount / "docs/new.txt")).utf8_string()));
        // A nested subvolume is not in the copy: it is read live.
        EXPECT_TRUE(helper.IsLiveRead(W(mount / "nested/n.txt")));
        EXPECT_TRUE(helper.IsSnapshotFolder(W(mount / kSnapshotFolderName)));
        // The copy is read-only.
        std::ofstream attempt(read.utf8_string(), std::ios::app);
        // The test runs as root, whom permission bits would not stop, so the failed open shows
        // that the subvolume itself is read-only.
        EXPECT_FALSE(attempt.good());
        EXPECT_TRUE(helper.BackupComplete(true));
        // Checked while the helper is still alive: BackupComplete has already removed the
        // snapshot, without waiting for the destructor.
        EXPECT_TRUE(platform::listSnapshotNames((mount / kSnapshotFolderName).string()).empty());
    }
    // A snapshot left behind by an ended process is removed before the next one is made.
    fs::create_directories(mount / kSnapshotFolderName);
    run("btrfs -q subvolume snapshot -r " + mount.string() + " " +
        (mount / kSnapshotFolderName / "left-over").string());
    {
        VSSHelper helper;
        ASSERT_TRUE(helper.InitializeForBackup(wxString()));
        ASSERT_TRUE(helper.StartSnapshotSet(false));
        ASSERT_TRUE(helper.AddVolume(W(mount)));
        ASSERT_TRUE(helper.DoSnapshot());
        const auto names = platform::listSnapshotNames((mount / kSnapshotFolderName).string());
        // Has to be checked inside this block, since the destructor removes the helper's snapshot.
        // One name that is not "left-over" means that the old snapshot went and only the new one
        // is there.
        ASSERT_EQ(names.size(), 1u);
        EXPECT_NE(names[0], "left-over");
    }
    run("umount " + mount.string());
}

// A set of two volumes: each file is read as of its own volume's snapshot, taken one after the
// other, and carries that volume's time, not the set's latest.
TEST(DISABLED_InNamespace, EachFileOfASetHasItsOwnVolumesTime) {
    if (std::getenv(kInsideNamespace) == nullptr)
        GTEST_SKIP() << "runs only inside the private mount namespace of RealBtrfs.Run";
    testing_support::TempDir dir;
    const std::string base = dir.path().string();
    auto run = [](const std::string& command) { return testing_support::runCommand(command); };
    std::vector<fs::path> mounts;
    for (const char* name : {"one", "two"}) {
        const std::string image = base + "/" + name + ".img";
        run("truncate -s 128M " + image + " && mkfs.btrfs -q " + image);
        mounts.push_back(dir.path() / name);
        fs::create_directories(mounts.back());
        run("mount -o loop " + image + " " + mounts.back().string());
        Write(mounts.back() / "f.txt", name);
    }
    // Only the first volume gets a nested subvolume; it serves the check below that a file read
    // live has no snapshot time.
    run("btrfs -q subvolume create " + (mounts[0] / "nested").string());
    Write(mounts[0] / "nested/n.txt", "live");
    {
        VSSHelper helper;
        ASSERT_TRUE(helper.InitializeForBackup(helper.ChooseProvider()));
        ASSERT_TRUE(helper.StartSnapshotSet(false));
        for (const fs::path& mount : mounts)
            ASSERT_TRUE(helper.AddVolume(W(mount)));
        ASSERT_TRUE(helper.DoSnapshot());
        std::vector<std::int64_t> times;
        for (const fs::path& mount : mounts) {
            times.push_back(helper.GetSnapshotTime(W(mount)));
            ASSERT_GT(times.back(), 0) << mount;
            // This is what proves a real snapshot: GetSnapshotTime is also positive for a volume
            // read live, while SnapshotTimeOf gives -1 there.
            EXPECT_EQ(helper.SnapshotTimeOf(W(mount / "f.txt")), times.back()) << mount;
        }
        // If the volumes were taken at 100 and 103, the set reports 103 and its earliest time is
        // 100.
        EXPECT_EQ(helper.GetSnapshotTime(wxString()), std::max(times[0], times[1]));
        EXPECT_EQ(helper.EarliestSnapshotTime(), std::min(times[0], times[1]));
        EXPECT_EQ(helper.SnapshotTimeOf(W(mounts[0] / "nested/n.txt")), -1);  // read live
        // This path lies beside the two mount points, on a volume that was never added.
        EXPECT_EQ(helper.SnapshotTimeOf(W(dir.path() / "elsewhere")), -1);
        EXPECT_TRUE(helper.BackupComplete(true));
    }
    for (const fs::path& mount : mounts)
        run("umount " + mount.string());
}

// Runs the disabled tests above in a child process with its own mount namespace, so that their
// mounts don't show up in the rest of the system. Without root or the tools it skips.
TEST(RealBtrfs, Run) {
    const bool root = geteuid() == 0;
    const bool tools =
        std::system("command -v unshare mkfs.btrfs btrfs losetup >/dev/null 2>&1") == 0;
    SKIP_WITHOUT_PEER(root && tools, "the btrfs test needs root, unshare, mkfs.btrfs and btrfs");
    std::string output;
    ASSERT_TRUE(testing_support::runTestsInMountNamespace(kInsideNamespace, "DISABLED_InNamespace*",
                                                          output))
        << output;
    // The count is part of the check: a skipped test is not counted as passed, so inner tests that
    // only skipped would fail here. Adding or removing a test in DISABLED_InNamespace means
    // changing this number.
    EXPECT_NE(output.find("[  PASSED  ] 2 tests"), std::string::npos) << output;
}

}  // namespace
