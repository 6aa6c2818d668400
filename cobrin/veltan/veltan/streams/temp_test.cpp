/*
 * Creates real temporary files and checks their place, permissions, lifetime and failure reports.
 * The fixture points the folder setting at a directory of its own and collects log lines through a
 * sink, then puts the setting, sink and log level back, so that one test does not affect the next.
 * Tests choose a folder, construct a stream, and look at the file system or the collected lines.
 */
#include "veltan/streams/temp.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/testing.h"
#include "veltan/config.h"
#include "veltan/exception.h"
#include "veltan/log.h"

namespace Veltan {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Pair;
using ::testing::StartsWith;

class CapturingSink : public LogSink {
public:
    void log(const std::string&, boost::posix_time::ptime, std::uint64_t, std::uint32_t,
             const void*, Log::Level level, const std::string& text, const char*, int) override {
        // Keeps only level and text, which is all the tests compare.
        records.emplace_back(level, text);
    }
    std::vector<std::pair<Log::Level, std::string>> records;
};

// Points "veltan.tempdir" at a folder of the test and captures the "veltan:streams" lines.
class TempStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Finds the variable by name before a stream exists, so it relies on the registration done
        // at program start.
        m_var = Config::lookupByName("veltan.tempdir");
        ASSERT_NE(m_var, nullptr);
        m_log = lookupLogger("veltan:streams");
        m_level = m_log->level();
        // The line about the second attempt is logged at INFO, so the logger has to let that level
        // through.
        m_log->setLevel(Log::INFO, false);
        m_log->addSink(sink);
    }
    void TearDown() override {
        // The blank value brings back the system's folder for whatever runs next in this process.
        m_var->fromString("");
        m_log->removeSink(sink);
        m_log->setLevel(m_level, false);
    }
    void setTempDir(const std::string& value) { ASSERT_TRUE(m_var->fromString(value)); }

    testing_support::TempDir dir;
    std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();

private:
    ConfigVarBase::ptr m_var;
    Logger::ptr m_log;
    Log::Level m_level = Log::INFO;
};

mode_t modeOf(const std::string& path) {
    // lstat does not follow links, so a symbolic link in place of the file would fail the
    // regular-file check.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

TEST_F(TempStreamTest, CreatesAPrivateFileInTheConfiguredFolderAndRemovesItOnClose) {
    setTempDir(dir.path().string() + "/");
    TempStream stream("abc", true);
    fs::path path = stream.path();
    EXPECT_EQ(path.parent_path(), dir.path());
    EXPECT_THAT(path.filename().string(), StartsWith("abc"));
    EXPECT_EQ(path.extension(), ".tmp");
    EXPECT_TRUE(S_ISREG(modeOf(path)));
    // The mask drops the file-type bits and keeps the permissions with the set-id and sticky bits:
    // exactly 0600 is wanted.
    EXPECT_EQ(modeOf(path) & 07777, 0600u);

    EXPECT_TRUE(stream.supportsRead() && stream.supportsWrite() && stream.supportsSeek());
    stream.write("data", 4);
    // The write left the position behind the data; without going back, the read would start at the
    // end.
    stream.seek(0, Stream::BEGIN);
    char back[4];
    EXPECT_EQ(stream.read(back, 4), 4u);
    EXPECT_EQ(std::string(back, 4), "data");

    // Closed by hand while the object still lives, so the removal is tied to close() and not to
    // the destructor.
    stream.close();
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(TempStreamTest, KeptFileAndFreshNames) {
    setTempDir(dir.path().string() + "/");
    fs::path kept;
    {
        TempStream first("k", false);
        // Both streams are open together under the same prefix, so their names must differ.
        TempStream second("k", false);
        EXPECT_NE(first.path(), second.path());
        kept = first.path();
    }
    EXPECT_TRUE(fs::exists(kept));
}

TEST_F(TempStreamTest, BlankSettingUsesTheSystemFolder) {
    const char* old = std::getenv("TMPDIR");
    // Copied because the setenv call may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    fs::path path;
    {
        TempStream stream("abc", true);
        path = stream.path();
    }
    // Restored before the checks, so a failing one cannot leave the changed environment behind.
    old ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
    EXPECT_EQ(path.parent_path(), dir.path());
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(TempStreamTest, PrefixFoldersAndMissingFoldersAreCreated) {
    // The final '/' matters: the prefix's folder is appended without a separator, and the result
    // would otherwise be "onetwo". Neither "one" nor "two" exists yet.
    setTempDir((dir / "one").string() + "/");
    TempStream stream("two/x", true);
    EXPECT_EQ(fs::path(stream.path()).parent_path(), dir / "one/two");
    EXPECT_THAT(sink->records, Contains(Pair(Log::INFO, "try one more time of GetTempFileNameW")));

    // An absolute prefix ignores the setting.
    TempStream absolute((dir / "three" / "y").string(), true);
    EXPECT_EQ(fs::path(absolute.path()).parent_path(), dir / "three");
}

TEST_F(TempStreamTest, AFolderThatCannotBeMadeFailsWithTheCreationsApi) {
    // The temporary closes at the end of the statement, leaving a regular file where the next path
    // needs a folder.
    std::ofstream(dir / "file") << "x";
    setTempDir((dir / "file" / "sub").string());
    try {
        TempStream stream("abc", true);
        ADD_FAILURE() << "no exception";
    } catch (const NativeException& e) {
        // The creation's name is reported even though making the folder is what failed.
        EXPECT_EQ(*boost::get_error_info<boost::errinfo_api_function>(e),
                  std::string("GetTempFileNameW"));
    }
    bool folderLine = false, failLine = false;
    for (const auto& [level, text] : sink->records) {
        // Collected over all records, since the two lines come as separate entries; a find result
        // of 0 means the text starts that way.
        folderLine |= level == Log::ERROR && text.find("Fail to create folder (") == 0;
        failLine |= level == Log::ERROR && text.find("GetTempFileNameW(") == 0 &&
                    text.find(") fails with LastError:") != std::string::npos;
    }
    EXPECT_TRUE(folderLine);
    EXPECT_TRUE(failLine);
}

}  // namespace
}  // namespace Veltan
