#include "service/upload/backup_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <vector>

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

// Below a root a user added, a file is opened with that user's rights: one swapped since the
// walk for a file they may not read (another user's, root's group-only) is refused, their own
// and a readable one are read; the same file below an administrators' root is read. A selected
// file that is a root itself is opened so too.
TEST(OpenFileForBackupBelowRoots, AUsersRootOpensOnlyWhatThatUserMayRead) {
    constexpr std::uint32_t kUser = 65534, kOther = 65533;
    testing_support::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path theirs = dir / "theirs", admins = dir / "admins";
    const auto make = [](const fs::path& path, uid_t uid, mode_t mode) {
        fs::create_directories(path.parent_path());
        ::chmod(path.parent_path().c_str(), 0755);
        testing_support::writeWhole(path, "data");
        ASSERT_EQ(::chown(path.c_str(), uid, uid == 0 ? 0 : uid), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    make(theirs / "own", kUser, 0600);
    make(theirs / "public", 0, 0644);
    make(theirs / "swapped", kOther, 0600);
    make(theirs / "group-only", 0, 0640);
    make(admins / "swapped", kOther, 0600);
    make(dir / "lone", kOther, 0600);
    const std::set<wxString> roots = {W(theirs), W(admins), W(dir / "lone")};
    const std::map<wxString, std::uint32_t> owners = {{W(theirs), kUser}, {W(dir / "lone"), kUser}};
    const std::string denied = "error " + std::to_string(platform::ERROR_ACCESS_DENIED);
    BackupFileOpener opener;
    const auto read = [&](const fs::path& path) {
        return Outcome(opener.Open(W(path), &roots, nullptr, &owners));
    };
    EXPECT_EQ(read(theirs / "own"), "data");
    EXPECT_EQ(read(theirs / "public"), "data");
    EXPECT_EQ(read(theirs / "swapped"), denied);
    EXPECT_EQ(read(theirs / "group-only"), denied);
    EXPECT_EQ(read(admins / "swapped"), "data");
    EXPECT_EQ(read(dir / "lone"), denied);
    EXPECT_EQ(read(theirs / "own"), "data") << "the kept root, taken up again as its user";
}

// One opener asked in turn with other sets, or with the same set changed in place, judges each
// open by the roots and owners given for it, never by those of an earlier call.
TEST(OpenFileForBackupBelowRoots, EachOpenGoesByTheRootsAndOwnersGivenForIt) {
    constexpr std::uint32_t kUser = 65534, kOther = 65533;
    testing_support::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path theirs = dir / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);
    testing_support::writeWhole(theirs / "other", "data");
    ASSERT_EQ(::chown((theirs / "other").c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod((theirs / "other").c_str(), 0600), 0);
    const std::string denied = "error " + std::to_string(platform::ERROR_ACCESS_DENIED);
    std::set<wxString> roots = {W(theirs)};
    std::map<wxString, std::uint32_t> owners;
    const std::map<wxString, std::uint32_t> theirOwner = {{W(theirs), kUser}};
    BackupFileOpener opener;
    struct Step {
        const char* what;
        std::function<void()> change;
        const std::map<wxString, std::uint32_t>* owners;
        std::string outcome;
    };
    const std::vector<Step> steps = {
        {"an administrators' root", [] {}, &owners, "data"},
        {"another set naming the root's user", [] {}, &theirOwner, denied},
        {"the first set again", [] {}, &owners, "data"},
        {"the first set, its user added in place", [&] { owners[W(theirs)] = kUser; }, &owners,
         denied},
        {"the root taken out of the roots in place", [&] { roots.clear(); }, &owners, "data"},
    };
    for (const Step& step : steps) {
        step.change();
        EXPECT_EQ(Outcome(opener.Open(W(theirs / "other"), &roots, nullptr, step.owners)),
                  step.outcome)
            << step.what;
    }
}

}  // namespace
