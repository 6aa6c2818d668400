#include "platform/findfile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/file.h"
#include "testing/support/testing.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Name -> attributes of one listing; false when the folder could not be listed.
bool List(const fs::path& folder, std::map<std::string, DWORD>& seen) {
    seen.clear();
    return listFolder(folder.string(), [&](std::string_view name, const auto& data) {
        seen[std::string(name)] = data.dwFileAttributes;
        return true;
    });
}

// A folder larger than one read of its entries, names of every kind, a link to a folder and a
// pipe: every entry comes once with what FindFirstFileW would say of it.
TEST(ListFolder, GivesEveryEntryOnceWithoutFollowingLinks) {
    testing_support::TempDir dir;
    const fs::path folder = dir / "big";
    fs::create_directories(folder / "sub");
    const std::string longName(200, 'n');
    for (int i = 0; i < 1500; ++i)
        std::ofstream(folder / (longName + std::to_string(i))) << i;
    std::ofstream(folder / "caf\xc3\xa9 .txt") << "x";
    std::ofstream(folder / ".hidden") << "h";
    fs::create_directory_symlink(dir.path(), folder / "up");
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);

    std::map<std::string, DWORD> seen;
    ASSERT_TRUE(List(folder, seen));
    EXPECT_EQ(seen.size(), 1500u + 5);
    EXPECT_EQ(seen[longName + "1499"], FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(seen["caf\xc3\xa9 .txt"], FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(seen[".hidden"], FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(seen["sub"], FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(seen["up"], FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(seen["fifo"], FILE_ATTRIBUTE_DEVICE);
    EXPECT_EQ(seen.count("."), 0u);

    // The visitor stops the listing.
    int visits = 0;
    EXPECT_TRUE(
        listFolder(folder.string(), [&](std::string_view, const auto&) { return ++visits < 3; }));
    EXPECT_EQ(visits, 3);
}

TEST(ListFolder, RefusesWhatIsNoFolderOfItsOwn) {
    testing_support::TempDir dir;
    fs::create_directories(dir / "real");
    std::ofstream(dir / "file") << "x";
    fs::create_directory_symlink(dir / "real", dir / "link");
    struct Case {
        const char* name;
        DWORD error;
    } cases[] = {{"missing", ERROR_PATH_NOT_FOUND},
                 {"file", ERROR_PATH_NOT_FOUND},
                 // A folder swapped for a link after it was found is not followed.
                 {"link", ERROR_PATH_NOT_FOUND}};
    std::map<std::string, DWORD> seen;
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(List(dir / c.name, seen)) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    injectFault("FindFirstFileW", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(List(dir / "real", seen));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    clearInjectedFaults();
    EXPECT_TRUE(List(dir / "real", seen));
}

}  // namespace
}  // namespace platform
