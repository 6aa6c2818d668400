#include "platform/targetfolder.h"

#include <filesystem>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace platform
