#include "platform/targetfolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/faults.h"
#include "testing/support/testing.h"

namespace platform {
namespace {

// A restore keeps a folder open for the files that follow; one removed meanwhile must be told
// from one still there, or its files would be written where no name leads.
TEST(TargetFolder, AFolderRemovedAfterItWasOpenedIsNoLongerLinked) {
    testing_support::TempDir dir;
    const std::filesystem::path kept = dir / "kept" / "below";
    const std::filesystem::path removed = dir / "removed";
    TargetFolder keptFolder = TargetFolder::open(kept.string(), true);
    TargetFolder removedFolder = TargetFolder::open(removed.string(), true);
    ASSERT_TRUE(keptFolder.valid());
    ASSERT_TRUE(removedFolder.valid());
    EXPECT_TRUE(removedFolder.linked());
    std::filesystem::remove(removed);
    EXPECT_FALSE(removedFolder.linked());
    EXPECT_TRUE(keptFolder.linked());
    EXPECT_FALSE(TargetFolder().linked());
}

// Folders are made below the deepest one that is there, from a path or below an open folder;
// a link anywhere on the way is refused (nothing is made beyond it), as is "..".
TEST(TargetFolder, MissingFoldersAreMadeAndNoLinkOnTheWayIsFollowed) {
    testing_support::TempDir dir;
    std::filesystem::create_directories(dir / "real" / "deep");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    const TargetFolder base = TargetFolder::open(dir.path().string(), false);
    ASSERT_TRUE(base.valid());
    struct Case {
        std::string relative;
        bool opens;
    };
    for (const Case& c :
         {Case{"new/a/b", true}, Case{"real/deep/c", true}, Case{"real/deep", true},
          Case{"link/deep/d", false}, Case{"link/e", false}, Case{"real/../real/f", false}}) {
        SCOPED_TRACE(c.relative);
        const std::string whole = (dir / c.relative).string();
        const TargetFolder byPath = TargetFolder::open(whole, true);
        const TargetFolder below = base.below(c.relative, true);
        EXPECT_EQ(byPath.valid(), c.opens);
        EXPECT_EQ(below.valid(), c.opens);
        EXPECT_EQ(std::filesystem::is_directory(std::filesystem::symlink_status(whole)), c.opens);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "real" / "d"));
    EXPECT_FALSE(std::filesystem::exists(dir / "real" / "e"));
    EXPECT_FALSE(base.below("/abs", true).valid());
    EXPECT_FALSE(TargetFolder::open((dir / "missing").string(), false).valid());
}

// Only a file system whose flush reaches the disk may stand for its files' own flushes; one
// that cannot be told (here /proc) never does.
TEST(TargetFolder, AFileSystemFlushIsOfferedOnlyWhereItReachesTheDisk) {
    testing_support::TempDir dir;
    const TargetFolder folder = TargetFolder::open(dir.path().string(), false);
    const int fd = folder.createFile("f");
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    FileSystemFacts facts;
    ASSERT_TRUE(fileSystemOf(fd, &facts));
    EXPECT_EQ(facts.device, st.st_dev);
    EXPECT_TRUE(flushFileSystem(fd));
    injectFault("FlushFileBuffers", ERROR_DISK_FULL);
    EXPECT_FALSE(flushFileSystem(fd));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    closeFile(fd);

    const int proc = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(proc, 0);
    FileSystemFacts procFacts;
    procFacts.flushesWhole = true;
    ASSERT_TRUE(fileSystemOf(proc, &procFacts));
    EXPECT_FALSE(procFacts.flushesWhole);
    ::close(proc);
    EXPECT_FALSE(fileSystemOf(-1, &procFacts));
}

}  // namespace
}  // namespace platform
