/*
 * Checks the attribute look-up and folder creation against real files in a temporary folder,
 * including which error code each kind of missing path gives. An injected fault then shows that a
 * chosen error reaches the caller.
 */
#include "platform/directory.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/file.h"
#include "testing/support/testing.h"

namespace platform {
namespace {

TEST(Directory, AttributesTellFoldersFilesAndMissingNames) {
    testing_support::TempDir dir;
    std::ofstream(dir / "file") << "x";
    EXPECT_EQ(GetFileAttributesW(dir.path().wstring().c_str()), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW((dir / "file").wstring().c_str()), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(GetFileAttributesW(L"/dev/null"), FILE_ATTRIBUTE_DEVICE);

    struct Case {
        const char* name;
        DWORD error;
    } cases[] = {{"missing", ERROR_FILE_NOT_FOUND}, {"missing/below", ERROR_PATH_NOT_FOUND}};
    for (const auto& c : cases) {
        // Cleared so that a code left over from the case before cannot satisfy the check.
        SetLastError(0);
        EXPECT_EQ(GetFileAttributesW((dir / c.name).wstring().c_str()), INVALID_FILE_ATTRIBUTES)
            << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
}

TEST(Directory, CreateMakesOneLevel) {
    testing_support::TempDir dir;
    std::wstring one = (dir / "one").wstring();
    // A non-zero code set beforehand shows that success really resets the last error to 0.
    SetLastError(ERROR_ACCESS_DENIED);
    ASSERT_TRUE(CreateDirectoryW(one.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    struct stat st;
    ASSERT_EQ(::stat((dir / "one").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    EXPECT_FALSE(CreateDirectoryW(one.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // "two" does not exist, so creating "two/three" must fail instead of making both levels.
    EXPECT_FALSE(CreateDirectoryW((dir / "two" / "three").wstring().c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    // "four" could be created, so the failure can come only from the injected fault.
    injectFault("CreateDirectoryW", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(CreateDirectoryW((dir / "four").wstring().c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace platform
