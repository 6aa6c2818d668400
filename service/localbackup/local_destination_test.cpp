#include "service/localbackup/local_destination.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "testing/support/testing.h"

namespace fs = std::filesystem;
using localbackup::EntryFacts;
using localbackup::EntryKind;
using localbackup::LocalDestination;

namespace {

class LocalDestinationTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir / "root";
        destination = LocalDestination::Open(root.string(), true);
        ASSERT_TRUE(destination);
    }
    bool WriteNew(const std::string& path, const std::string& data) {
        auto file = destination->CreateNew(path);
        return file && file->Write(data.data(), data.size()) && file->Close();
    }

    testing_support::TempDir dir;
    fs::path root;
    std::unique_ptr<LocalDestination> destination;
};

TEST_F(LocalDestinationTest, FilesAreMadeMovedAndRemovedInsideTheRoot) {
    ASSERT_TRUE(destination->MakeFolders("a/b", 0700));
    EXPECT_EQ(fs::status(root / "a/b").permissions(), fs::perms::owner_all);
    ASSERT_TRUE(WriteNew("a/b/f.txt", "one"));
    // A new file never takes an existing name.
    EXPECT_FALSE(destination->CreateNew("a/b/f.txt"));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_EXISTS);

    ASSERT_TRUE(destination->MakeFolders("x", 0755));
    ASSERT_TRUE(WriteNew("x/g.txt", "two"));
    // Without replace the taken name stays; with it the file is replaced whole.
    EXPECT_FALSE(destination->Rename("a/b/f.txt", "x/g.txt", false));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_EXISTS);
    EXPECT_EQ(testing_support::readWhole(root / "x/g.txt"), "two");
    ASSERT_TRUE(destination->Rename("a/b/f.txt", "x/g.txt", true));
    EXPECT_EQ(testing_support::readWhole(root / "x/g.txt"), "one");
    ASSERT_TRUE(destination->Rename("x/g.txt", "top.txt", false));

    EntryFacts facts;
    ASSERT_TRUE(destination->Stat("top.txt", &facts));
    EXPECT_EQ(facts.kind, EntryKind::file);
    EXPECT_EQ(facts.size, 3u);
    EXPECT_FALSE(destination->Stat("nothing/there", &facts));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_PATH_NOT_FOUND);

    auto read = destination->OpenRead("top.txt");
    ASSERT_TRUE(read);
    char buffer[8];
    std::size_t got = 0;
    ASSERT_TRUE(read->Read(buffer, sizeof buffer, &got));
    EXPECT_EQ(std::string(buffer, got), "one");

    EXPECT_FALSE(destination->RemoveFolder("a"));  // not empty
    ASSERT_TRUE(destination->RemoveFolder("a/b"));
    ASSERT_TRUE(destination->RemoveFolder("a"));
    ASSERT_TRUE(destination->RemoveFile("top.txt"));
    std::vector<localbackup::DestinationEntry> entries;
    ASSERT_TRUE(destination->List("", &entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "x");
    EXPECT_EQ(entries[0].kind, EntryKind::folder);
}

// Another thread's handle on the store is the open root's: a name that leads elsewhere by
// now (the root moved aside, a link in its place) carries nothing there.
TEST_F(LocalDestinationTest, ATwinWorksInTheOpenRootWhateverItsNameLeadsToNow) {
    ASSERT_TRUE(WriteNew("f.txt", "one"));
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directory(elsewhere);
    fs::rename(root, dir / "moved");
    fs::create_directory_symlink(elsewhere, root);
    const std::unique_ptr<localbackup::Destination> twin = destination->Twin();
    ASSERT_TRUE(twin);
    ASSERT_TRUE(twin->Rename("f.txt", "g.txt", false));
    EXPECT_EQ(testing_support::readWhole(dir / "moved" / "g.txt"), "one");
    EXPECT_TRUE(testing_support::folderEntries(elsewhere).empty());
}

// A link planted in the store never carries a write, a rename or a deletion elsewhere.
TEST_F(LocalDestinationTest, LinksOnTheWayAreRefused) {
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    testing_support::writeWhole(outside / "victim", "keep");
    fs::create_directory_symlink(outside, root / "linked");
    fs::create_symlink(outside / "victim", root / "file-link");

    EXPECT_FALSE(destination->MakeFolders("linked/sub", 0755));
    EXPECT_FALSE(destination->CreateNew("linked/new"));
    EXPECT_FALSE(destination->CreateNew("file-link"));
    EXPECT_FALSE(destination->OpenRead("file-link"));
    EXPECT_FALSE(destination->RemoveFile("linked/victim"));
    EXPECT_FALSE(destination->Rename("linked/victim", "taken", false));
    EntryFacts facts;
    ASSERT_TRUE(destination->Stat("file-link", &facts));
    EXPECT_EQ(facts.kind, EntryKind::other);
    EXPECT_EQ(testing_support::readWhole(outside / "victim"), "keep");
    EXPECT_EQ(testing_support::folderEntries(outside), std::vector<std::string>{"victim"});

    for (const std::string bad : {"../x", "a/./b", "a//b", "/abs"}) {
        EXPECT_FALSE(destination->CreateNew(bad)) << bad;
    }
}

TEST_F(LocalDestinationTest, MetadataIsSetOnTheOpenFile) {
    auto file = destination->CreateNew("f");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write("abc", 3));
    localbackup::FileMetadata metadata;
    metadata.owner = ::geteuid();
    metadata.group = ::getegid();
    metadata.mode = 0640;
    metadata.atimeNs = 1'000'000'000LL * 1'600'000'000 + 5;
    metadata.mtimeNs = 1'000'000'000LL * 1'500'000'000 + 123456789;
    ASSERT_TRUE(file->SetMetadata(metadata));
    // A retried copy starts from an empty file.
    ASSERT_TRUE(file->Restart());
    ASSERT_TRUE(file->Write("de", 2));
    ASSERT_TRUE(file->Close());
    struct stat st {};
    ASSERT_EQ(::stat((root / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_size, 2);
    EXPECT_EQ(testing_support::readWhole(root / "f"), "de");
}

// Another file system mounted inside the store is never written, whether a folder is looked
// up whole or walked to. Runs in LocalBackupMounts.Run's private mount namespace.
TEST_F(LocalDestinationTest, DISABLED_InNamespaceNothingCrossesAMountPointInside) {
    if (std::getenv("LOCALBACKUP_TEST_IN_NAMESPACE") == nullptr)
        GTEST_SKIP() << "runs only inside the private mount namespace of LocalBackupMounts.Run";
    fs::create_directories(root / "mounted");
    testing_support::runCommand("mount -t tmpfs none " + (root / "mounted").string());
    fs::create_directories(root / "mounted/inside/deeper");
    for (const std::string folder : {"mounted", "mounted/inside", "mounted/inside/deeper"}) {
        SCOPED_TRACE(folder);
        EXPECT_FALSE(destination->MakeFolders(folder, 0755));
        EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_SAME_DEVICE);
        EXPECT_FALSE(destination->MakeFolders(folder + "/new", 0755));
        EXPECT_FALSE(destination->CreateNew(folder + "/file"));
    }
    // Also from a folder of the store kept open by the lookups before.
    ASSERT_TRUE(destination->MakeFolders("here", 0755));
    ASSERT_TRUE(WriteNew("here/f", "f"));
    EXPECT_FALSE(destination->Rename("here/f", "mounted/inside/f", false));
    EXPECT_EQ(testing_support::readWhole(root / "here/f"), "f");
    EXPECT_EQ(testing_support::folderEntries(root / "mounted"), std::vector<std::string>{"inside"});
    EXPECT_EQ(testing_support::folderEntries(root / "mounted/inside"),
              std::vector<std::string>{"deeper"});
    EXPECT_TRUE(testing_support::folderEntries(root / "mounted/inside/deeper").empty());
    // A store of its own on that file system keeps its copies' owners (and so is shared with
    // the administrators) as one on a disk does.
    {
        auto inMemory =
            localbackup::LocalDestination::Open((root / "mounted/inside").string(), false);
        ASSERT_TRUE(inMemory);
        EXPECT_TRUE(inMemory->KeepsOwners());
    }
    testing_support::runCommand("umount " + (root / "mounted").string());
}

// Times on FAT come back in 2-second steps, through the share client in seconds: a stored
// copy is the source's time at the destination's step, never only at full precision (which
// such a destination never matches, so every file was copied again on every run).
TEST(LocalDestinationTimes, StoredTimesCompareAtTheDestinationsStep) {
    using localbackup::kNanoseconds;
    using localbackup::SameTimeAtStep;
    using localbackup::TimeStepOfFileSystem;
    EXPECT_EQ(TimeStepOfFileSystem("vfat"), 2 * kNanoseconds);
    EXPECT_EQ(TimeStepOfFileSystem("exfat"), 10000000);
    EXPECT_EQ(TimeStepOfFileSystem("ntfs3"), 100);
    EXPECT_EQ(TimeStepOfFileSystem("cifs"), 100);
    EXPECT_EQ(TimeStepOfFileSystem("ext4"), 1);
    EXPECT_EQ(TimeStepOfFileSystem(""), 1);
    const std::int64_t source = 1500000001 * kNanoseconds + 123456789;
    struct Row {
        std::int64_t stored, step;
        bool same;
    } rows[] = {
        {source, 1, true},
        {source - 123456789, 1, false},            // seconds only, compared exactly
        {source - 123456789, kNanoseconds, true},  // the share client's seconds
        {source - kNanoseconds - 123456789, 2 * kNanoseconds, true},  // FAT's even second
        {source + kNanoseconds, 2 * kNanoseconds, true},              // rounded up within the step
        {source - 2 * kNanoseconds - 123456789, 2 * kNanoseconds, false},
        {source + 2 * kNanoseconds, 2 * kNanoseconds, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(SameTimeAtStep(row.stored, source, row.step), row.same)
            << row.stored << " at " << row.step;

    // A version's time is the source's in whole seconds (1500000001 here): a restore takes the
    // copy only when the source's time, kept at the disk's step, lay within that second.
    const Row versions[] = {
        {source, 1, true},
        {source - 123456789, 1, true},
        {source - 123456789 - 1, 1, false},  // the second before
        {source - 123456789 + kNanoseconds, 1, false},
        {source - 123456789, kNanoseconds, true},
        {source - kNanoseconds - 123456789, 2 * kNanoseconds, true},  // FAT's even second
        {source + kNanoseconds, 2 * kNanoseconds, true},              // FAT's next even second
        {source - 123456789 - 2 * kNanoseconds, 2 * kNanoseconds, false},
        {source - 123456789 + 3 * kNanoseconds, 2 * kNanoseconds, false},
    };
    for (const Row& row : versions)
        EXPECT_EQ(localbackup::SameVersionTimeAtStep(row.stored, 1500000001, row.step), row.same)
            << row.stored << " at " << row.step;
}

}  // namespace
