/*
 * Runs ApplyFileMetadata on real files in a temporary directory, then reads the result back with
 * stat and from the captured log. The fixture makes each file with a known mode and access time,
 * so a change can be told from what was there before. Injected faults make a single step fail
 * while the others run.
 */
#include "service/db/restore_item.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/errors.h"
#include "platform/faults.h"
#include "testing/support/testing.h"
#include "testing/support/wx_log_capture.h"

namespace {

// A failed stat marks the test as failed but does not stop it; the caller then gets the zeroed
// struct.
struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st;
}

// Joins the error messages alone, one per line, so comparing the whole text also catches an extra
// or missing error.
std::string errorsOf(testing_support::WxLogCapture& log) {
    std::string text;
    for (const auto& [level, message] : log.messages())
        if (level == wxLOG_Error)
            text += message + "\n";
    return text;
}

class ApplyFileMetadataTest : public ::testing::Test {
protected:
    // Faults are set outside the fixture's own members, so they are cleared here lest one reach
    // the next test.
    void TearDown() override { platform::clearInjectedFaults(); }

    // A restored file with old access time 1000 and the given item values.
    RestoreFileEntry Restored(const std::string& name, int attributes, std::int64_t ctime,
                              std::int64_t mtime) {
        const std::string path = (dir / name).string();
        testing_support::writeWhole(path, "content");
        ::chmod(path.c_str(), 0644);
        // UTIME_OMIT skips the second entry: the write time stays as writing the file left it.
        const timespec times[2] = {{1000, 0}, {UTIME_OMIT, UTIME_OMIT}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return RestoreFileEntry("/backup/" + name, wxString::FromUTF8(path), 7, true, ctime, mtime,
                                1700000000, attributes, 1);
    }

    testing_support::TempDir dir;
    testing_support::WxLogCapture log;
};

TEST_F(ApplyFileMetadataTest, PutsTheReadOnlyBitAndTheLastWriteTimeBack) {
    // Only bit 0x1 decides `writable`: 0x21 has it and loses the owner's write permission, 0x20
    // does not.
    struct Case {
        const char* name;
        int attributes;
        std::int64_t ctime;
        std::int64_t mtime;
        bool writable;
    } cases[] = {
        {"archive", 0x20, 100, 1600000000, true},
        {"readonly", 0x21, 0, 1234567890, false},    // ctime 0: left as writing made it
        {"dropped", 0x10 | 0x4000, 5, 86400, true},  // folder and other bits are not kept
        {"epoch", 0x1, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RestoreFileEntry entry = Restored(c.name, c.attributes, c.ctime, c.mtime);
        entry.ApplyFileMetadata();
        const struct stat st = statOf(entry.GetTargetPath().utf8_string());
        EXPECT_EQ(st.st_mtim.tv_sec, c.mtime);
        // The fraction of a second left by writing the file must be gone too.
        EXPECT_EQ(st.st_mtim.tv_nsec, 0);
        EXPECT_EQ(st.st_atim.tv_sec, 1000);  // the access time is not touched
        EXPECT_EQ((st.st_mode & 0200) != 0, c.writable);
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
    // The log gathers over the whole loop, so this one check covers every case.
    EXPECT_EQ(errorsOf(log), "");
}

TEST_F(ApplyFileMetadataTest, EachFailureIsLoggedAndTheNextStepStillRuns) {
    const RestoreFileEntry missing("/backup/none", wxString::FromUTF8((dir / "none").string()), 0,
                                   true, 0, 5, 1, 0x20, 1);
    // Nothing made this file, so the open fails with 2. The exact match also shows that neither
    // later step ran and logged.
    missing.ApplyFileMetadata();
    EXPECT_EQ(errorsOf(log),
              "Unable to open file to set metadata for " + (dir / "none").string() + ": 2\n");

    // The attributes fail: the times are still set.
    log.clear();
    const RestoreFileEntry entry = Restored("file", 0x21, 0, 777);
    platform::injectFault("SetFileAttributesW", platform::ERROR_ACCESS_DENIED);
    entry.ApplyFileMetadata();
    const std::string path = entry.GetTargetPath().utf8_string();
    EXPECT_EQ(statOf(path).st_mtim.tv_sec, 777);
    // 0x21 would have cleared this bit, so finding it set shows that the attributes step did fail.
    EXPECT_NE(statOf(path).st_mode & 0200, 0u);
    EXPECT_EQ(errorsOf(log), "Unable to set file attributes for " + path + ": 5\n");

    // The times fail: the attributes were set before.
    log.clear();
    const RestoreFileEntry second = Restored("second", 0x1, 0, 888);
    platform::injectFault("SetFileTime", platform::ERROR_ACCESS_DENIED);
    second.ApplyFileMetadata();
    const std::string secondPath = second.GetTargetPath().utf8_string();
    EXPECT_EQ(statOf(secondPath).st_mode & 0222, 0u);
    // The file keeps the recent time from its writing, since the failed call set nothing.
    EXPECT_NE(statOf(secondPath).st_mtim.tv_sec, 888);
    EXPECT_EQ(errorsOf(log), "Unable to update timestamps for " + secondPath + ": 5\n");
}

}  // namespace
