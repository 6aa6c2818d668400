/*
 * Runs createPrivateFolder over a table of prepared situations: a runtime folder given or not, and
 * at the fixed name nothing, a link or another user's folder. Every case checks which folder came
 * back, that it is private and empty, and that nothing was made through the link. Two calls after
 * the table cover a relative runtime folder and a name with a slash in it.
 */
#include "platform/uniquefolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/errors.h"
#include "testing/support/testing.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Whether `path` is a real folder of ours, mode 0700, holding nothing.
::testing::AssertionResult privateAndEmpty(const std::string& path) {
    struct stat st {};
    // lstat, not stat: a link to a good folder must fail the check below as a link rather than
    // pass as its target.
    if (::lstat(path.c_str(), &st) != 0)
        return ::testing::AssertionFailure() << path << " missing";
    // The mask 07777 takes in the sticky and set-id bits too, so 01700 fails just as 0755 does.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700)
        return ::testing::AssertionFailure()
               << path << " mode " << std::oct << st.st_mode << " uid " << std::dec << st.st_uid;
    if (!fs::is_empty(path))
        return ::testing::AssertionFailure() << path << " not empty";
    return ::testing::AssertionSuccess();
}

TEST(PrivateFolder, NeverTakesAFolderPreparedByAnotherUserOrALink) {
    testing_support::TempDir scratch;
    const fs::path runtime = scratch / "runtime";
    const fs::path shared = scratch / "tmp";
    // The target of the links; it has to stay empty in every case.
    const fs::path elsewhere = scratch / "elsewhere";
    fs::create_directories(runtime);
    fs::create_directories(shared);
    fs::create_directories(elsewhere);
    ::chmod(shared.c_str(), 01777);
    enum Prepared { kNothing, kLink, kOtherUsers };
    struct Case {
        const char* what;
        bool withRuntime;
        Prepared prepared;  // at the fixed name, in the runtime folder or the shared one
        bool inRuntime;     // the answer is the runtime folder's fixed name
    } cases[] = {
        {"the runtime folder's own", true, kNothing, true},
        {"a link in the runtime folder", true, kLink, false},
        {"no runtime folder", false, kNothing, false},
        {"a link at the shared folder's fixed name", false, kLink, false},
        {"another user's folder at the shared folder's fixed name", false, kOtherUsers, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path fixed = (c.withRuntime ? runtime : shared) / "unit-icons";
        // The cases share these folders, so what an earlier one left at the name goes first.
        // remove_all takes a link itself, so `elsewhere` survives.
        fs::remove_all(fixed);
        if (c.prepared == kLink) {
            fs::create_directory_symlink(elsewhere, fixed);
        } else if (c.prepared == kOtherUsers) {
            if (::geteuid() != 0)
                continue;  // only root can give a folder away
            fs::create_directory(fixed);
            ASSERT_EQ(0, ::chown(fixed.c_str(), 65534, 65534));
        }
        std::string folder;
        bool temporary = false;
        ASSERT_TRUE(createPrivateFolder(c.withRuntime ? runtime.string() : "", shared.string(),
                                        "unit-icons", &folder, &temporary))
            << GetLastError();
        // For the link in the runtime folder the answer lies under `tmp`, so both sides are false
        // and the check still holds.
        EXPECT_EQ(folder == fixed.string(), c.inRuntime) << folder;
        EXPECT_EQ(temporary, !c.inRuntime);
        EXPECT_TRUE(privateAndEmpty(folder));
        if (!c.inRuntime) {
            EXPECT_EQ(fs::path(folder).parent_path(), shared);
            // rfind from position 0 looks at the start only: 0 for the prefix, npos otherwise.
            EXPECT_EQ(fs::path(folder).filename().string().rfind("unit-icons-", 0), 0u) << folder;
        }
        EXPECT_TRUE(fs::is_empty(elsewhere));
        // The runtime folder's own stays here; the next case's remove_all takes it away.
        if (temporary)
            fs::remove(folder);
    }
    // A relative runtime folder is no runtime folder; a name that is a path is refused.
    std::string folder;
    bool temporary = false;
    ASSERT_TRUE(createPrivateFolder("runtime", shared.string(), "unit-icons", &folder, &temporary));
    EXPECT_TRUE(temporary);
    fs::remove(folder);
    EXPECT_FALSE(
        createPrivateFolder(runtime.string(), shared.string(), "../up", &folder, &temporary));
}

}  // namespace
}  // namespace platform
