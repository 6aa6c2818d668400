#include "service/upload/backup_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;

wxString W(const fs::path& path) {
    return wxString::FromUTF8(path.string());
}

// What an open gave: the file's first bytes or its error.
std::string Outcome(platform::HANDLE h) {
    if (h == platform::INVALID_HANDLE_VALUE)
        return "error " + std::to_string(platform::GetLastError());
    char buffer[16];
    platform::DWORD got = 0;
    EXPECT_TRUE(platform::ReadFile(h, buffer, sizeof buffer, &got, nullptr));
    platform::CloseHandle(h);
    return std::string(buffer, got);
}

std::string Read(const fs::path& path, const std::set<wxString>* roots) {
    return Outcome(OpenFileForBackup(W(path), roots));
}

// A file's folder swapped for a link to a folder outside the selection between the scan and the
// open: the file is opened through its nearest root and the link refused. Links on the way to
// the root resolve as the user named it; without roots a file is opened by its path as before.
TEST(OpenFileForBackupBelowRoots, NeverReadsThroughALinkBelowTheNearestRoot) {
    testing_support::TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directories(root / "sub/deeper");
    fs::create_directories(dir / "outside/deeper");
    testing_support::writeWhole(root / "sub/deeper/file", "mine");
    testing_support::writeWhole(root / "picked", "picked");
    testing_support::writeWhole(dir / "outside/deeper/file", "secret");
    fs::create_directory_symlink(dir.path(), dir / "via");
    const std::string refused = "error " + std::to_string(platform::ERROR_CANT_RESOLVE_FILENAME);

    const std::set<wxString> roots = {W(root), W(root / "picked"), W(dir / "via/root/sub")};
    EXPECT_EQ(Read(root / "sub/deeper/file", &roots), "mine");
    EXPECT_EQ(Read(dir / "via/root/sub/deeper/file", &roots), "mine");
    EXPECT_EQ(Read(root / "picked", &roots), "picked");

    fs::rename(root / "sub", dir / "moved");
    fs::create_directory_symlink(dir / "outside", root / "sub");
    EXPECT_EQ(Read(root / "sub/deeper/file", &roots), refused);
    // A root that is now a link itself is refused, as the walk refuses to list it.
    fs::remove(root / "sub");
    fs::create_directory_symlink(dir / "moved", root / "sub");
    EXPECT_EQ(Read(dir / "via/root/sub/deeper/file", &roots), refused);
    EXPECT_EQ(Read(root / "sub/deeper/file", &roots), refused);
    EXPECT_EQ(Read(root / "sub/deeper/file", nullptr), "mine");

    fs::remove(root / "picked");
    fs::create_symlink(dir / "outside/deeper/file", root / "picked");
    EXPECT_EQ(Read(root / "picked", &roots), refused);
}

// One opener for many files keeps its root open: a root replaced by another folder is looked up
// again when a file is not found below the one kept, and a root replaced by a link never leads
// through it.
TEST(OpenFileForBackupBelowRoots, OneOpenerKeepsItsRootAndLooksAgainWhenItWasReplaced) {
    testing_support::TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directories(root);
    fs::create_directories(dir / "outside");
    testing_support::writeWhole(root / "a", "first");
    testing_support::writeWhole(dir / "outside/b", "secret");
    testing_support::writeWhole(dir / "outside/c", "secret");
    const std::set<wxString> roots = {W(root)};
    BackupFileOpener opener;
    auto read = [&](const fs::path& path) { return Outcome(opener.Open(W(path), &roots)); };
    EXPECT_EQ(read(root / "a"), "first");
    fs::rename(root, dir / "old");
    fs::create_directories(root);
    testing_support::writeWhole(root / "b", "second");
    EXPECT_EQ(read(root / "b"), "second");
    fs::rename(root, dir / "older");
    fs::create_directory_symlink(dir / "outside", root);
    EXPECT_NE(read(root / "b"), "secret");
    EXPECT_EQ(read(root / "c"), "error " + std::to_string(platform::ERROR_CANT_RESOLVE_FILENAME));
}

}  // namespace
