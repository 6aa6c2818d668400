#include "platform/findfile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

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

    // A listing made inside a visit (of another folder) leaves the outer one whole.
    std::ofstream(folder / "sub" / "inner") << "i";
    std::set<std::string> outer;
    std::map<std::string, DWORD> inner;
    EXPECT_TRUE(listFolder(folder.string(), [&](std::string_view name, const auto&) {
        if (outer.empty()) {
            EXPECT_TRUE(List(folder / "sub", inner));
        }
        outer.insert(std::string(name));
        return true;
    }));
    EXPECT_EQ(outer.size(), seen.size());
    EXPECT_EQ(outer.count(longName + "1499"), 1u);
    EXPECT_EQ(inner.count("inner"), 1u);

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

// A tree with every kind of link below a walk's top, and a folder outside it shaped so that
// each link, if it were followed, would reach something.
class WalkRootTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // The component-by-component path of kernels without openat2, forced.
        if (GetParam())
            injectFault("openat2", ERROR_CALL_NOT_IMPLEMENTED, 1u << 30);
        fs::create_directories(top / "a/b");
        std::ofstream(top / "a/b/file") << "mine";
        fs::create_directories(outside / "b");
        std::ofstream(outside / "b/file") << "secret";
        fs::create_directory_symlink(outside, top / "to-folder");
        fs::create_symlink(outside / "b/file", top / "to-file");
        fs::create_directory_symlink("/proc/self/root", top / "to-proc-root");
        fs::create_directory_symlink("..", top / "a/up");
    }
    void TearDown() override { clearInjectedFaults(); }

    std::string Read(const WalkRoot& root, std::string_view below) {
        HANDLE h = root.openFileForBackup(below);
        if (h == INVALID_HANDLE_VALUE)
            return "error " + std::to_string(GetLastError());
        char buffer[16];
        DWORD got = 0;
        EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &got, nullptr));
        CloseHandle(h);
        return std::string(buffer, got);
    }
    static std::string Error(DWORD error) { return "error " + std::to_string(error); }

    testing_support::TempDir dir;
    fs::path top = dir / "top";
    fs::path outside = dir / "outside";
};

TEST_P(WalkRootTest, ReachesWhatLiesBelowAndNothingThroughALink) {
    const WalkRoot root = WalkRoot::open(top.string());
    ASSERT_TRUE(root.valid());
    std::set<std::string> names;
    ASSERT_TRUE(root.list("a", [&](std::string_view name, const auto&) {
        names.insert(std::string(name));
        return true;
    }));
    EXPECT_EQ(names, (std::set<std::string>{"b", "up"}));
    EXPECT_TRUE(root.list("", [](std::string_view, const auto&) { return true; }));
    EXPECT_EQ(Read(root, "a/b/file"), "mine");

    struct Case {
        const char* below;
        DWORD listError;
        DWORD openError;
    } cases[] = {
        {"to-folder", ERROR_CANT_RESOLVE_FILENAME, ERROR_CANT_RESOLVE_FILENAME},
        {"to-folder/b", ERROR_CANT_RESOLVE_FILENAME, ERROR_CANT_RESOLVE_FILENAME},
        {"to-folder/b/file", ERROR_CANT_RESOLVE_FILENAME, ERROR_CANT_RESOLVE_FILENAME},
        {"to-file", ERROR_CANT_RESOLVE_FILENAME, ERROR_CANT_RESOLVE_FILENAME},
        {"to-proc-root", ERROR_CANT_RESOLVE_FILENAME, ERROR_CANT_RESOLVE_FILENAME},
        {"to-proc-root/etc", ERROR_CANT_RESOLVE_FILENAME, ERROR_CANT_RESOLVE_FILENAME},
        {"a/up/outside", ERROR_CANT_RESOLVE_FILENAME, ERROR_CANT_RESOLVE_FILENAME},
        {"a/missing", ERROR_PATH_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {"missing/file", ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {"a/b/file/x", ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {"a", ERROR_SUCCESS, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        const bool listed = root.list(c.below, [](std::string_view, const auto&) { return true; });
        EXPECT_EQ(listed, c.listError == ERROR_SUCCESS) << c.below;
        if (!listed) {
            EXPECT_EQ(GetLastError(), c.listError) << c.below;
        }
        EXPECT_EQ(Read(root, c.below), Error(c.openError)) << c.below;
    }
}

// The folder above a queued one, or above a file about to be read, swapped for a link to a
// folder outside after the top was opened and its listing made: nothing is reached through it.
TEST_P(WalkRootTest, AFolderSwappedForALinkMidWalkIsNeverFollowed) {
    const WalkRoot root = WalkRoot::open(top.string());
    ASSERT_TRUE(root.valid());
    ASSERT_EQ(Read(root, "a/b/file"), "mine");
    fs::rename(top / "a", dir / "a-moved");
    fs::create_directory_symlink(outside, top / "a");
    EXPECT_FALSE(root.list("a/b", [](std::string_view, const auto&) { return true; }));
    EXPECT_EQ(GetLastError(), ERROR_CANT_RESOLVE_FILENAME);
    EXPECT_FALSE(root.list("a", [](std::string_view, const auto&) { return true; }));
    EXPECT_EQ(GetLastError(), ERROR_CANT_RESOLVE_FILENAME);
    EXPECT_EQ(Read(root, "a/b/file"), Error(ERROR_CANT_RESOLVE_FILENAME));
}

// The top is the folder the user chose: links on the way to it resolve as named, a link as the
// top itself is refused as listFolder refuses one.
TEST_P(WalkRootTest, TheTopResolvesAsNamedButIsNoLinkItself) {
    fs::create_directory_symlink(dir.path(), dir / "via");
    const WalkRoot through = WalkRoot::open((dir / "via/top").string());
    ASSERT_TRUE(through.valid());
    EXPECT_EQ(Read(through, "a/b/file"), "mine");
    EXPECT_FALSE(WalkRoot::open((top / "to-folder").string()).valid());
    EXPECT_EQ(GetLastError(), ERROR_CANT_RESOLVE_FILENAME);
    EXPECT_FALSE(WalkRoot::open((dir / "missing").string()).valid());
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// The first files by name, ahead of a whole listing: folders and links left out unlooked at,
// the files given in byte order of their names with their sizes, however many are asked.
TEST(WalkRootFirstFiles, TheFirstFilesByNameAndOnlyFiles) {
    testing_support::TempDir dir;
    for (const char* name : {"d", "B", "a", "c"})
        std::ofstream(dir / name) << std::string(name[0], 'x');
    fs::create_directories(dir / "A-folder");
    fs::create_symlink(dir / "a", dir / "0-link");
    const WalkRoot root = WalkRoot::open(dir.path().string());
    ASSERT_TRUE(root.valid());
    const struct {
        std::size_t count;
        std::vector<std::string> names;
    } cases[] = {
        {0, {}},
        {1, {"B"}},
        {3, {"B", "a", "c"}},
        {10, {"B", "a", "c", "d"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        EXPECT_TRUE(root.listFirstFiles("", c.count, [&](std::string_view name, const auto& data) {
            EXPECT_EQ(data.nFileSizeLow, DWORD(name[0]));
            names.emplace_back(name);
            return true;
        }));
        EXPECT_EQ(c.names, names) << c.count;
    }
    EXPECT_FALSE(
        root.listFirstFiles("nowhere", 1, [](std::string_view, const auto&) { return true; }));
}

INSTANTIATE_TEST_SUITE_P(OpenAt2AndComponents, WalkRootTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Components" : "OpenAt2"; });

// A file replaced piece by piece: whole under its name after the commit, the old content and
// nothing beside it when the writer is dropped or fails.
TEST(ReplacingFile, TheNameHoldsTheOldOrTheWholeNewContentOnly) {
    testing_support::TempDir dir;
    const fs::path path = dir.path() / "listing";
    std::ofstream(path) << "old";
    std::string piece(1000, 'x');
    std::string whole;
    {
        ReplacingFile file(path.string(), 0600);
        for (int i = 0; i < 200; ++i) {  // past the writer's buffer
            piece[0] = static_cast<char>('a' + i % 26);
            ASSERT_TRUE(file.write(piece));
            whole += piece;
        }
        EXPECT_EQ(testing_support::readWhole(path.string()), "old");
    }
    EXPECT_EQ(testing_support::readWhole(path.string()), "old");  // dropped: nothing changed
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    {
        ReplacingFile file(path.string(), 0640);
        ASSERT_TRUE(file.write(whole));
        ASSERT_TRUE(file.commit());
    }
    EXPECT_EQ(testing_support::readWhole(path.string()), whole);
    EXPECT_EQ(fs::status(path).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    injectFault("WriteFile", ERROR_ACCESS_DENIED);
    ReplacingFile refused(path.string(), 0600);
    EXPECT_FALSE(refused.write("new"));
    EXPECT_FALSE(refused.commit());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(testing_support::readWhole(path.string()), whole);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace platform

TEST(UserMayReadPath, ByTheModesOfEveryFolderOnTheWayAndNoLink) {
    testing_support::TempDir dir;
    const std::filesystem::path top = dir.path() / "top";
    std::filesystem::create_directories(top / "open" / "inner");
    std::filesystem::create_directories(top / "shut");
    std::ofstream(top / "open" / "file") << "x";
    std::ofstream(top / "open" / "secret") << "x";
    std::ofstream(top / "shut" / "file") << "x";
    std::filesystem::create_symlink(top / "open", top / "link");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(top.c_str(), 0755);
    ::chmod((top / "open").c_str(), 0755);
    ::chmod((top / "open" / "file").c_str(), 0644);
    ::chmod((top / "open" / "secret").c_str(), 0600);
    ::chmod((top / "shut").c_str(), 0700);
    ::chmod((top / "shut" / "file").c_str(), 0644);
    const uid_t other = 65534;  // owns none of it, in no group of it
    struct Case {
        std::filesystem::path path;
        bool other;
    };
    const Case cases[] = {
        {top / "open", true},
        {top / "open" / "file", true},
        {top / "open" / "inner/", true},
        {top / "open" / "secret", false},
        {top / "shut", false},
        {top / "shut" / "file", false},  // readable, but the folder above lets nobody through
        {top / "link" / "file", false},
        {top / "link", false},
        {top / "missing", false},
        {"relative", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(platform::userMayReadPath(other, c.path.string()), c.other);
    }
    EXPECT_TRUE(platform::userMayReadPath(0, (top / "shut" / "file").string()));
}
