/*
 * Exercises the openers that hand out users' files for reading: by full path, below an opened
 * root, and through an opener told by a predicate which folders are roots. The tests build scratch
 * trees in which regular files stand beside links, FIFOs, folders and a device node, then check
 * what is opened and which error is left for what is refused. Where two ways of opening exist, one
 * test body runs over a table of both, so that they are held to the same result. GetLastError
 * holds only the latest failure, so it is compared before another platform call is made.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/findfile.h"
#include "platform/handle.h"
#include "platform/targetfolder.h"
#include "testing/support/testing.h"

namespace {

// The platform calls take wide strings. The result is a temporary, so a `c_str()` taken from it
// lasts only to the end of the full expression that makes the call.
std::wstring Wide(const std::filesystem::path& path) {
    return path.wstring();
}

// A backup reads regular files only, never through a link planted in their place.
TEST(OpenFileForBackup, ReadsRegularFilesAndRefusesLinksAndSpecialFiles) {
    testing_support::TempDir dir;
    testing_support::writeWhole(dir / "file", "data");
    // The target exists and is readable, so the refusal below can come only from the link itself.
    ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
    // Nobody holds the write end, so an ordinary blocking open for reading would hang here instead
    // of failing.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");

    platform::HANDLE h = platform::openFileForBackup(Wide(dir / "file").c_str());
    ASSERT_NE(h, platform::INVALID_HANDLE_VALUE);
    // ReadFile adds no terminator, so the text is built from the count: 4 of these 8 bytes.
    char buffer[8];
    platform::DWORD got = 0;
    ASSERT_TRUE(platform::ReadFile(h, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "data");
    platform::CloseHandle(h);

    struct Row {
        const char* name;
        platform::DWORD error;
    };
    for (const Row& row :
         {Row{"link", platform::ERROR_CANT_RESOLVE_FILENAME},
          Row{"fifo", platform::ERROR_ACCESS_DENIED}, Row{"folder", platform::ERROR_ACCESS_DENIED},
          Row{"missing", platform::ERROR_FILE_NOT_FOUND}}) {
        EXPECT_EQ(platform::openFileForBackup(Wide(dir / row.name).c_str()),
                  platform::INVALID_HANDLE_VALUE)
            << row.name;
        EXPECT_EQ(platform::GetLastError(), row.error) << row.name;
    }
}

// One way to reach a file, so that a test body can run unchanged over several; `how` names the way
// in failure messages.
struct OpenWay {
    const char* how;
    // Opens `below` (a relative path) in `folder`.
    std::function<platform::HANDLE(const std::filesystem::path& folder, const std::string& below,
                                   platform::WIN32_FILE_ATTRIBUTE_DATA* attributes)>
        open;
};

// The first way joins folder and name into one path, the second opens the folder as a root and
// hands it the relative name. That root ends with the lambda, so the handle it gave has to stay
// usable without it.
std::vector<OpenWay> OpenWays() {
    return {{"by path",
             [](const std::filesystem::path& folder, const std::string& below,
                platform::WIN32_FILE_ATTRIBUTE_DATA* attributes) {
                 return platform::openFileForBackup(Wide(folder / below).c_str(), attributes);
             }},
            {"below a root", [](const std::filesystem::path& folder, const std::string& below,
                                platform::WIN32_FILE_ATTRIBUTE_DATA* attributes) {
                 const platform::WalkRoot root = platform::WalkRoot::open(folder.string());
                 return root.openFileForBackup(below, attributes);
             }}};
}

// Joins the two halves into one number: high 1 and low 2 give 4294967298. The high half is widened
// first, because a 32-bit value cannot be shifted by 32.
std::uint64_t Ticks(const platform::FILETIME& t) {
    return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
}

// The attributes come from the file that was opened and match what a look by name gives; the
// read leaves its access time as it was, even where the mount would have moved it (an access
// time older than the modification time).
TEST(OpenFileForBackup, GivesTheOpenFilesAttributesAndLeavesTheAccessTime) {
    testing_support::TempDir dir;
    std::filesystem::create_directory(dir / "sub");
    // More than 16 bits can count, yet below the 80000-byte buffer used later, so one read can
    // return the whole file.
    testing_support::writeWhole(dir / "sub" / ".hidden", std::string(70000, 'h'));
    testing_support::writeWhole(dir / "sub" / "plain", "plain bytes");
    testing_support::writeWhole(dir / "sub" / "locked", "");
    // Made read-only after it was written, since an owner without root could not open it for
    // writing afterwards.
    ASSERT_EQ(::chmod((dir / "sub" / "locked").c_str(), 0444), 0);
    for (const OpenWay& way : OpenWays()) {
        for (const char* name : {".hidden", "plain", "locked"}) {
            const std::filesystem::path path = dir / "sub" / name;
            // Set anew on each turn, so the second way starts from the same stamps as the first. A
            // read that moved the access time would replace 1000000000 with the current time.
            const timespec times[2] = {{1000000000, 0}, {1500000000, 0}};  // access, change
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
            platform::WIN32_FILE_ATTRIBUTE_DATA byName{};
            ASSERT_TRUE(platform::GetFileAttributesExW(Wide(path).c_str(),
                                                       platform::GetFileExInfoStandard, &byName));
            platform::WIN32_FILE_ATTRIBUTE_DATA opened{};
            platform::HANDLE h = way.open(dir.path(), std::string("sub/") + name, &opened);
            ASSERT_NE(h, platform::INVALID_HANDLE_VALUE) << way.how << " " << name;
            EXPECT_EQ(opened.dwFileAttributes, byName.dwFileAttributes) << way.how << " " << name;
            // A leading dot is what makes a file hidden: `.hidden` must carry the flag, `plain`
            // and `locked` must not.
            EXPECT_EQ((opened.dwFileAttributes & platform::FILE_ATTRIBUTE_HIDDEN) != 0,
                      name[0] == '.')
                << way.how << " " << name;
            EXPECT_EQ(opened.nFileSizeLow, byName.nFileSizeLow) << way.how << " " << name;
            EXPECT_EQ(opened.nFileSizeHigh, byName.nFileSizeHigh) << way.how << " " << name;
            EXPECT_EQ(Ticks(opened.ftLastWriteTime), Ticks(byName.ftLastWriteTime));
            EXPECT_EQ(Ticks(opened.ftCreationTime), Ticks(byName.ftCreationTime));
            std::string bytes(80000, '\0');
            platform::DWORD got = 0;
            ASSERT_TRUE(platform::ReadFile(
                h, bytes.data(), static_cast<platform::DWORD>(bytes.size()), &got, nullptr));
            // 70000, 11 and 0 bytes in turn; reading the empty file still succeeds.
            EXPECT_EQ(got, byName.nFileSizeLow) << way.how << " " << name;
            platform::CloseHandle(h);
            // Looked up after the handle is closed, so a change made at closing would show as
            // well.
            struct stat after {};
            ASSERT_EQ(::stat(path.c_str(), &after), 0);
            EXPECT_EQ(after.st_atim.tv_sec, 1000000000) << way.how << " " << name;
        }
    }
}

// Only a file's owner may keep its access time: anyone else still reads the file.
TEST(OpenFileForBackup, ReadsAFileItDoesNotOwn) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to read as another user";
    }
    testing_support::TempDir dir;
    // The child runs as another user: it needs search permission on the folder and read permission
    // on the file.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    testing_support::writeWhole(dir / "theirs", "shared");
    ASSERT_EQ(::chmod((dir / "theirs").c_str(), 0644), 0);
    for (const OpenWay& way : OpenWays()) {
        // Giving up root cannot be undone within a process, so each way of opening gets a child of
        // its own.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The group is changed first, because setgid would be refused once setuid has given up
        // root. The child reports by exit status: 2 for privileges not dropped, 3 for a refused
        // open, 4 for wrong content or size. `_exit` skips the exit handlers and destructors
        // inherited from the parent.
        if (child == 0) {
            // Nobody: neither the owner nor able to override it.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
                ::_exit(2);
            }
            platform::WIN32_FILE_ATTRIBUTE_DATA data{};
            platform::HANDLE h = way.open(dir.path(), "theirs", &data);
            if (h == platform::INVALID_HANDLE_VALUE) {
                ::_exit(3);
            }
            char buffer[16];
            platform::DWORD got = 0;
            const bool ok = platform::ReadFile(h, buffer, sizeof buffer, &got, nullptr) &&
                            std::string(buffer, got) == "shared" && data.nFileSizeLow == 6;
            ::_exit(ok ? 0 : 4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The exit status means something only after a normal exit; a child ended by a signal
        // stops the test here.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << way.how;
    }
}

// The one opener of users' files, for a backup's handle and a copy's descriptor alike: below a
// root nothing but a regular file reached without a link is opened, a FIFO or device refused
// without a wait; a root replaced after it was opened is looked up again by its name.
TEST(UserFileOpener, OpensRegularFilesBelowTheNearestRootWithoutALink) {
    testing_support::TempDir dir;
    const std::filesystem::path root = dir / "root", elsewhere = dir / "elsewhere";
    std::filesystem::create_directories(root / "sub");
    std::filesystem::create_directories(elsewhere);
    testing_support::writeWhole(elsewhere / "file", "not below the root");
    testing_support::writeWhole(root / "sub" / "file", "below");
    testing_support::writeWhole(dir / "outside", "below no root");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    // /dev/zero's numbers; device nodes need root.
    ASSERT_EQ(::mknod((root / "zero").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
    // The linked folder does hold a `file`, so following the link would succeed with the wrong
    // content. The refusal shows that links in the middle of a path count too, not only at its
    // end.
    ASSERT_EQ(::symlink(elsewhere.c_str(), (root / "swapped").c_str()), 0);
    ASSERT_EQ(::symlink((elsewhere / "file").c_str(), (root / "link").c_str()), 0);
    struct Row {
        std::filesystem::path path;
        const char* content;  // null: refused with `error`
        platform::DWORD error;
    };
    // A missing last name gives the file error, a missing folder on the way the path error.
    const Row rows[] = {
        {root / "sub" / "file", "below", 0},
        {dir / "outside", "below no root", 0},
        {root / "fifo", nullptr, platform::ERROR_ACCESS_DENIED},
        {root / "zero", nullptr, platform::ERROR_ACCESS_DENIED},
        {root / "sub", nullptr, platform::ERROR_ACCESS_DENIED},
        {root / "link", nullptr, platform::ERROR_CANT_RESOLVE_FILENAME},
        {root / "swapped" / "file", nullptr, platform::ERROR_CANT_RESOLVE_FILENAME},
        {root / "sub" / "none", nullptr, platform::ERROR_FILE_NOT_FOUND},
        {root / "none" / "file", nullptr, platform::ERROR_PATH_NOT_FOUND},
    };
    // Exactly one folder counts as a root; `outside` lies below none and is still opened. The
    // predicate refers to `root`, which must outlive the opener.
    platform::UserFileOpener opener(
        [&](std::string_view folder) { return folder == root.string(); });
    // Gives an empty string both at the end and when the read fails.
    auto readFd = [](int fd) {
        char buffer[64];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        return std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    };
    for (const Row& row : rows) {
        // Both opens run before the checks, so for a refused row the error compared is the one
        // standing after openForCopy.
        const platform::HANDLE h = opener.openForBackup(row.path.string());
        platform::TargetFolder::Facts facts;
        const int fd = opener.openForCopy(row.path.string(), &facts);
        if (row.content == nullptr) {
            EXPECT_EQ(h, platform::INVALID_HANDLE_VALUE) << row.path;
            EXPECT_EQ(fd, -1) << row.path;
            EXPECT_EQ(platform::GetLastError(), row.error) << row.path;
            continue;
        }
        ASSERT_NE(h, platform::INVALID_HANDLE_VALUE) << row.path;
        char buffer[64];
        platform::DWORD got = 0;
        EXPECT_TRUE(platform::ReadFile(h, buffer, sizeof buffer, &got, nullptr));
        EXPECT_EQ(std::string(buffer, got), row.content);
        platform::CloseHandle(h);
        ASSERT_GE(fd, 0) << row.path;
        // The handle has already been read, so getting the full content again shows that the
        // descriptor has a position of its own.
        EXPECT_EQ(readFd(fd), row.content);
        EXPECT_EQ(facts.kind, platform::TargetFolder::Entry::file);
        EXPECT_EQ(facts.size, static_cast<std::int64_t>(std::strlen(row.content)));
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the descriptor blocks";
        ::close(fd);
    }
    // The root opened first is replaced by another folder of that name: what the kept root
    // lacks is looked for through the new one.
    std::filesystem::rename(root, dir / "old");
    // The old root has a `sub` without `new` in it, so a lookup that stopped at the kept root
    // would not find the file.
    std::filesystem::create_directories(root / "sub");
    testing_support::writeWhole(root / "sub" / "new", "the new root's");
    platform::TargetFolder::Facts facts;
    const int fd = opener.openForCopy((root / "sub" / "new").string(), &facts);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readFd(fd), "the new root's");
    ::close(fd);
}

}  // namespace
