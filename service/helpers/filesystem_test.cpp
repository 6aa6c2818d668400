/*
 * Runs the path helpers and SystemWrapper against real files in a temporary folder and checks the
 * outcome with std::filesystem, apart from the code under test. Permissions are set with chmod to
 * show that read-only files can be replaced and removed, and that a rollback restores their mode.
 * Several tests build on the files left by their own earlier steps, so the order of statements
 * within a test matters.
 */
#include "service/helpers/filesystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/datetime.h>
#include <wx/init.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "service/results/pelkexception.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& data) {
    // The temporary stream closes at the end of the statement, so the data can be read by the next
    // one; existing content is replaced.
    std::ofstream(path, std::ios::binary) << data;
}

wxString wx(const fs::path& path) {
    return wxString::FromUTF8(path.string());
}

// Members are built in this order and destroyed in reverse, so the toolkit is up before the other
// two and outlives them. Each test gets its own fixture and thus its own folder.
class FileSystemFacade : public ::testing::Test {
protected:
    wxInitializer m_toolkit;
    testing_support::TempDir temp;
    SystemWrapper system;
};

TEST(LongPaths, PlainPosixPaths) {
    for (const char* text : {"/home/a/b", "//server/share/x", "relative"}) {
        wxString path = text;
        AddLongPathPrefix(path);
        EXPECT_EQ(path, text);
        EXPECT_EQ(RemoveLongPathPrefix(text), text);
    }
}

TEST_F(FileSystemFacade, LongMkDirLevels) {
    // A named variable is needed because LongMkDir appends the slash to its argument.
    wxString existing = wx(temp.path());
    EXPECT_EQ(LongMkDir(existing), 0u);
    EXPECT_EQ(existing, wx(temp.path()) + "/");

    wxString deep = wx(temp / "a" / "b");
    EXPECT_EQ(LongMkDir(deep), 0u);
    EXPECT_EQ(deep, wx(temp / "a" / "b") + "/");
    EXPECT_TRUE(fs::is_directory(temp / "a" / "b"));

    // A file where the folder should be is no success.
    writeFile(temp / "file", "x");
    wxString onFile = wx(temp / "file");
    // 183 is ERROR_ALREADY_EXISTS: the name is taken, but not by a folder.
    EXPECT_EQ(LongMkDir(onFile), 183u);
    wxString belowFile = wx(temp / "file" / "sub");
    // Any error will do here; the test does not fix which code a path below a file gives.
    EXPECT_NE(LongMkDir(belowFile), 0u);
    EXPECT_THROW(system.MakeDirectory(wx(temp / "file")), PelkException);
    try {
        // The check above proves the throw; this second call is there to read the message, which
        // shows the path without the slash LongMkDir adds.
        system.MakeDirectory(wx(temp / "file"));
    } catch (const PelkException& e) {
        EXPECT_EQ(e.GetMessage(),
                  "Error creating directory " + wx(temp / "file") + ", LongMkDir returned 183.");
    }
}

TEST_F(FileSystemFacade, DirectorySizeCountsLinksNotTargets) {
    EXPECT_EQ(GetDirectorySize(wx(temp / "missing")), -1);
    fs::create_directory(temp / "tree");
    // An empty folder gives 0, which must stay distinct from the -1 of a missing one.
    EXPECT_EQ(GetDirectorySize(wx(temp / "tree")), 0);
    writeFile(temp / "big", std::string(5000, 'b'));
    fs::create_directories(temp / "tree" / "sub");
    writeFile(temp / "tree" / "one", std::string(10, 'x'));
    writeFile(temp / "tree" / "sub" / ".hidden", std::string(20, 'x'));
    fs::create_symlink(temp / "big", temp / "tree" / "link");
    // Points at the folder that holds the tree, so a walk that followed links would come round to
    // itself.
    fs::create_directory_symlink(temp.path(), temp / "tree" / "loop");
    // The size of a symbolic link is the length of the target path stored in it. Both links add
    // that length to the 10 + 20 bytes of the files; following "link" would add 5000 instead.
    const auto linkSize =
        static_cast<std::int64_t>((temp / "big").string().size() + temp.path().string().size());
    wxArrayString unreadable;
    EXPECT_EQ(system.DirectorySize(wx(temp / "tree"), &unreadable), 30 + linkSize);
    EXPECT_TRUE(unreadable.empty());
}

TEST_F(FileSystemFacade, RenameReplacesAndKeepsTheOldFileOnFailure) {
    writeFile(temp / "new", "new");
    // There is no target yet, so FileMoveAside has nothing to move and the rename is a plain one.
    system.RenameFile(wx(temp / "new"), wx(temp / "target"));
    EXPECT_EQ(testing_support::readWhole(temp / "target"), "new");

    writeFile(temp / "old", "old");
    ::chmod((temp / "old").c_str(), 0444);
    writeFile(temp / "new", "newer");
    system.RenameFile(wx(temp / "new"), wx(temp / "old"));
    EXPECT_EQ(testing_support::readWhole(temp / "old"), "newer");
    // The mode comes from the file moved in: "new" was writable, although the "old" it replaced
    // was not.
    EXPECT_NE(fs::status(temp / "old").permissions() & fs::perms::owner_write, fs::perms::none);

    ::chmod((temp / "old").c_str(), 0444);
    // The target has already been moved aside when the missing source makes the move fail, so the
    // checks below see the work of the guard's destructor.
    EXPECT_THROW(system.RenameFile(wx(temp / "absent"), wx(temp / "old")), PelkSysErrorException);
    EXPECT_EQ(testing_support::readWhole(temp / "old"), "newer");
    // The read-only mode is back, which shows that the saved attributes are restored along with
    // the content.
    EXPECT_EQ(fs::status(temp / "old").permissions() & fs::perms::owner_write, fs::perms::none);
    // Nothing is left aside.
    EXPECT_EQ(testing_support::folderEntries(temp.path()),
              (std::vector<std::string>{"old", "target"}));
}

TEST_F(FileSystemFacade, MoveAsideCommitAndRollBack) {
    writeFile(temp / "f", "keep");
    {
        // Leaves its scope without Commit, so "half" has to give way to the old content.
        FileMoveAside guard(wx(temp / "f"));
        EXPECT_FALSE(fs::exists(temp / "f"));
        writeFile(temp / "f", "half");
    }
    EXPECT_EQ(testing_support::readWhole(temp / "f"), "keep");
    {
        FileMoveAside guard(wx(temp / "f"));
        writeFile(temp / "f", "whole");
        // After this the destructor finds nothing to put back and "whole" stays.
        guard.Commit();
    }
    EXPECT_EQ(testing_support::readWhole(temp / "f"), "whole");
    EXPECT_EQ(testing_support::folderEntries(temp.path()), (std::vector<std::string>{"f"}));
}

TEST_F(FileSystemFacade, RemoveFileAndSizes) {
    writeFile(temp / "ro", "12345");
    ::chmod((temp / "ro").c_str(), 0444);
    EXPECT_EQ(system.FileSize(wx(temp / "ro")), 5);
    system.RemoveFile(wx(temp / "ro"));
    EXPECT_FALSE(fs::exists(temp / "ro"));
    // Removing a file that is already gone, or an empty path, must be quiet.
    system.RemoveFile(wx(temp / "ro"));
    system.RemoveFile("");
    EXPECT_THROW(system.FileSize(wx(temp / "ro")), PelkSysErrorException);
    EXPECT_GT(system.FreeDiskSpace(wx(temp.path())), 0);
    EXPECT_THROW(system.FreeDiskSpace(wx(temp / "missing")), PelkException);
    EXPECT_TRUE(system.DirExists(wx(temp.path())));
    EXPECT_FALSE(system.FileExists(wx(temp.path())));
}

// "abc" must not find "abcdef", "abc.*" must leave out the folder "abcsub", and the "abc" inside
// that folder must not appear at all.
TEST_F(FileSystemFacade, FindFilesMatchesWholeNamesInTheFolderOnly) {
    for (const char* name : {"abc", "abcdef", "x.log"})
        writeFile(temp / name, "x");
    fs::create_directories(temp / "abcsub");
    writeFile(temp / "abcsub" / "abc", "x");
    struct Case {
        const char* pattern;
        std::vector<std::string> names;
    } cases[] = {
        {"abc", {"abc"}},
        {"abc.*", {"abc", "abcdef"}},
        {"[a-z]+\\.log", {"x.log"}},
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> found;
        for (const auto& path : system.FindFiles(wx(temp.path()), c.pattern))
            found.push_back(fs::path(path.utf8_string()).filename().string());
        // A folder listing has no fixed order, so the names are sorted before the comparison.
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.names) << c.pattern;
    }
    // A folder given with its closing slash must not yield a doubled one in the result.
    EXPECT_EQ(system.FindFiles(wx(temp.path()) + "/", "abc").at(0), wx(temp / "abc"));
    EXPECT_THROW(system.FindFiles(wx(temp.path()), "("), PelkException);
}

TEST_F(FileSystemFacade, TreeRemovalAndClock) {
    fs::create_directories(temp / "t" / "u");
    writeFile(temp / "t" / "u" / "f", "x");
    int reports = 0;
    system.RemoveDirectoryTree(wx(temp / "t") + "/",
                               [&](const std::string&, bool, std::int64_t) { ++reports; });
    EXPECT_FALSE(fs::exists(temp / "t"));
    // Matches the file "f" and the folders "u" and "t".
    EXPECT_EQ(reports, 3);
    EXPECT_EQ(system.FormatLocalNow("%Y"), wxString::Format("%d", wxDateTime::Now().GetYear()));
}

}  // namespace
