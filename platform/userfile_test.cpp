/*
 * Checks the user-file calls against real files in a scratch folder, comparing the returned code
 * with what the disk holds afterwards. Injected faults stand in for a full disk or a sharing
 * conflict, which are hard to bring about on demand. The first three tests read, create and
 * delete, with and without a requester; the last two replace, publish and read private files.
 * Parts that need another user's identity or ownership run only as root.
 */
#include "platform/userfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;
using testing_support::writeWhole;

// Faults are cleared after each test, so that one a test armed but did not use up cannot strike
// the next.
class UserFileTest : public ::testing::Test {
protected:
    void TearDown() override { clearInjectedFaults(); }
    testing_support::TempDir m_dir;
};

TEST_F(UserFileTest, OnlyRegularFilesAreReadAndNoFinalLinkIsFollowed) {
    writeWhole(m_dir / "file", "0123456789");
    fs::create_symlink(m_dir / "file", m_dir / "link");
    fs::create_directory(m_dir / "folder");
    ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);  // no writer: must not block
    // Read with a cap of 4, so the ten bytes of `file` come back as "0123". In "file/below" a
    // regular file stands where a folder is needed, which is a different error from a missing
    // name.
    struct Case {
        const char* name;
        DWORD error;
        std::string bytes;
    } cases[] = {
        {"file", ERROR_SUCCESS, "0123"},           {"missing", ERROR_FILE_NOT_FOUND, ""},
        {"link", ERROR_CANT_RESOLVE_FILENAME, ""}, {"folder", ERROR_ACCESS_DENIED, ""},
        {"fifo", ERROR_ACCESS_DENIED, ""},         {"file/below", ERROR_PATH_NOT_FOUND, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled beforehand, so that a failing read which left the caller's old bytes in place
        // would show.
        std::string bytes = "stale";
        EXPECT_EQ(readFileAs((m_dir / c.name).string(), std::nullopt, 4, bytes), c.error);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(bytes, c.bytes);
    }
    std::string bytes;
    // The file can be read, so the error can only come from the fault.
    injectFault("ReadFile", ERROR_SHARING_VIOLATION);
    EXPECT_EQ(readFileAs((m_dir / "file").string(), std::nullopt, 4, bytes),
              ERROR_SHARING_VIOLATION);

    // A link is removed itself; its target stays.
    EXPECT_EQ(deleteFileAs((m_dir / "link").string(), std::nullopt), ERROR_SUCCESS);
    // exists would follow a link, but `file` is the real file, so this shows that the target
    // outlived its link.
    EXPECT_TRUE(fs::exists(m_dir / "file"));
    EXPECT_FALSE(fs::is_symlink(m_dir / "link"));
    EXPECT_EQ(deleteFileAs((m_dir / "link").string(), std::nullopt), ERROR_FILE_NOT_FOUND);
}

TEST_F(UserFileTest, TheRequestersRightsDecide) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "taking another user's rights needs root";
    const FileRequester nobody{65534, 65534};
    ::chmod(m_dir.path().c_str(), 0755);
    // With the folder at 0755 the requester can reach the file, so the refused read below is due
    // to the file's own mode 0600.
    writeWhole(m_dir / "private", "secret");
    ::chmod((m_dir / "private").c_str(), 0600);
    std::string bytes;
    EXPECT_EQ(readFileAs((m_dir / "private").string(), nobody, 100, bytes), ERROR_ACCESS_DENIED);
    // Deleting depends on the folder, not on the file's mode: 0755 gives the requester no write
    // right there.
    EXPECT_EQ(deleteFileAs((m_dir / "private").string(), nobody), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(fs::exists(m_dir / "private"));
    // The thread has its own rights back.
    EXPECT_EQ(readFileAs((m_dir / "private").string(), std::nullopt, 100, bytes), ERROR_SUCCESS);
    EXPECT_EQ(bytes, "secret");

    // New files too: not where the requester may not write, and theirs where they may.
    EXPECT_EQ(writeNewFileAs((m_dir / "made").string(), nobody, "k"), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(fs::exists(m_dir / "made"));
    // Given to the requester, so the same call that was refused one folder higher now succeeds.
    fs::create_directory(m_dir / "open");
    ::chown((m_dir / "open").c_str(), nobody.uid, nobody.gid);
    EXPECT_EQ(writeNewFileAs((m_dir / "open" / "made").string(), nobody, "k"), ERROR_SUCCESS);
    struct stat st {};
    ASSERT_EQ(::stat((m_dir / "open" / "made").c_str(), &st), 0);
    // The owner of a new file is the file-system uid at the open, which shows that the file was
    // made as the requester and not by root and handed over.
    EXPECT_EQ(st.st_uid, nobody.uid);
}

TEST_F(UserFileTest, ANewFileIsWrittenWholeOrNotAtAll) {
    const std::string path = (m_dir / "key").string();
    EXPECT_EQ(writeNewFileAs(path, std::nullopt, "0123"), ERROR_SUCCESS);
    std::string bytes;
    EXPECT_EQ(readFileAs(path, std::nullopt, 100, bytes), ERROR_SUCCESS);
    EXPECT_EQ(bytes, "0123");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Neither an existing file nor a link is written through.
    EXPECT_EQ(writeNewFileAs(path, std::nullopt, "x"), ERROR_FILE_EXISTS);
    // The link's target does not exist. An open that followed the link would create `elsewhere`,
    // so its absence afterwards proves the refusal came first.
    fs::create_symlink(m_dir / "elsewhere", m_dir / "link");
    EXPECT_EQ(writeNewFileAs((m_dir / "link").string(), std::nullopt, "x"), ERROR_FILE_EXISTS);
    EXPECT_FALSE(fs::exists(m_dir / "elsewhere"));
    // A failed write leaves no half file.
    injectFault("WriteFile", ERROR_DISK_FULL);
    // This fault strikes after the file was created, so the name has to be removed again, not
    // merely left unmade.
    EXPECT_EQ(writeNewFileAs((m_dir / "partial").string(), std::nullopt, "x"), ERROR_DISK_FULL);
    EXPECT_FALSE(fs::exists(m_dir / "partial"));
}

TEST_F(UserFileTest, PrivateFilesAreReplacedWholeAndNeverThroughALink) {
    const std::string path = (m_dir / "key").string();
    writeWhole(m_dir / "key", "old");
    // Mode 0777 before the call, so the 0600 found below must belong to the new file and not be
    // kept from the old one.
    fs::permissions(m_dir / "key", fs::perms::all);
    EXPECT_EQ(replacePrivateFile(path, "new bytes"), ERROR_SUCCESS);
    EXPECT_EQ(testing_support::readWhole(m_dir / "key"), "new bytes");
    struct stat st {};
    // lstat, so that the mode is that of the name itself and not of something it links to.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link at the name is replaced by the file; its target stays as it was.
    writeWhole(m_dir / "target", "kept");
    fs::create_symlink(m_dir / "target", m_dir / "linked");
    EXPECT_EQ(replacePrivateFile((m_dir / "linked").string(), "key"), ERROR_SUCCESS);
    EXPECT_FALSE(fs::is_symlink(m_dir / "linked"));
    EXPECT_EQ(testing_support::readWhole(m_dir / "target"), "kept");

    // A failed write or create leaves the old file whole and no temporary beside it.
    for (const char* fault : {"WriteFile", "CreateFileW"}) {
        // "WriteFile" strikes when the temporary file already exists, "CreateFileW" before it is
        // made; both must end with the same folder contents.
        injectFault(fault, ERROR_DISK_FULL);
        EXPECT_EQ(replacePrivateFile(path, "lost"), ERROR_DISK_FULL) << fault;
        EXPECT_EQ(testing_support::readWhole(m_dir / "key"), "new bytes") << fault;
    }
    // In a folder that cannot be written the error comes back.
    EXPECT_NE(replacePrivateFile((m_dir / "missing" / "key").string(), "x"), ERROR_SUCCESS);
    // The list covers every call above, failed ones included: a temporary left by one would show
    // as an extra name such as "key." with six more characters. It is sorted because a folder is
    // listed in no fixed order.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"key", "linked", "target"}));
}

TEST_F(UserFileTest, PrivateFilesArePublishedOnceAndReadOnlyWhenPrivate) {
    const std::string path = (m_dir / "secrets.key").string();
    EXPECT_EQ(publishPrivateFile(path, "0123"), ERROR_SUCCESS);
    // A second writer never replaces the first one's file.
    EXPECT_EQ(publishPrivateFile(path, "4567"), ERROR_FILE_EXISTS);
    std::string bytes;
    EXPECT_EQ(readPrivateFile(path, 4, bytes), ERROR_SUCCESS);
    EXPECT_EQ(bytes, "0123");
    EXPECT_EQ(fs::directory_iterator(m_dir.path())->path().filename(), "secrets.key");  // no temp

    writeWhole(m_dir / "wide", "0123");
    // Mode 0440: the size and owner are right, so only the group's read bit, 040 under the mask
    // 077, can cause the refusal.
    fs::permissions(m_dir / "wide", fs::perms::owner_read | fs::perms::group_read);
    fs::create_symlink(path, m_dir / "link");
    // Sizes 3 and 5 stand on both sides of the real 4, so a longer file is not cut to fit and a
    // shorter one is not accepted.
    const struct {
        std::string name;
        std::size_t size;
        DWORD error;
    } cases[] = {
        {"secrets.key", 3, ERROR_ACCESS_DENIED},  // not the expected size
        {"secrets.key", 5, ERROR_ACCESS_DENIED},
        {"wide", 4, ERROR_ACCESS_DENIED},  // the group may read it
        {"link", 4, ERROR_CANT_RESOLVE_FILENAME},
        {"missing", 4, ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        // Must be emptied on each failure, so that a caller cannot go on with bytes of an earlier
        // read.
        bytes = "left";
        EXPECT_EQ(readPrivateFile((m_dir / c.name).string(), c.size, bytes), c.error) << c.name;
        EXPECT_EQ(bytes, "") << c.name;
    }
    if (::geteuid() == 0) {  // root may own files of others: a foreign owner is refused too
        // Mode and size stay right and root can still open the file, so the refusal comes from the
        // owner check alone.
        ASSERT_EQ(::chown(path.c_str(), 1, 1), 0);
        EXPECT_EQ(readPrivateFile(path, 4, bytes), ERROR_ACCESS_DENIED);
    }
}

}  // namespace
