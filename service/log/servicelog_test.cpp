/*
 * Exercises the log from single time stamps up to rotation under load. The first tests feed
 * strings to the stamp and line filters; the fixture tests start the real service log in a test
 * data folder, log through the toolkit and read the file back. Several of them overwrite the log
 * file behind the service's back to give a rotation old or oversized content. The toolkit's
 * targets and level are shared by the whole process, so each fixture test takes them down again.
 */
#include "service/log/servicelog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"
#include "service/log/log_test_support.h"
#include "service/log/servicelogfile.h"
#include "service/settings/logsilence.h"
#include "service/settings/settings_testing.h"

namespace {

namespace fs = std::filesystem;

using log_testing::readFile;

// Truncates an existing file in place, so the handle the service holds still refers to it. Binary
// mode leaves CR and LF as given.
void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

constexpr const char* kStampPattern = "[0-9]{2}[A-Z][a-z]{2}[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// The start of a log line, with "prog" in the place of the program name.
std::string stamp(std::time_t when) {
    return FormatLogTimeStamp(when) + "prog: ";
}

class ServiceLogTest : public SettingsTestRoot {
protected:
    void SetUp() override {
        SettingsTestRoot::SetUp();
        fs::create_directories(platform::serviceDataDir());
        m_previousLevel = wxLog::GetLogLevel();
    }
    void TearDown() override {
        // The level is restored after the targets are gone, since InitializeServiceLogging and
        // ApplyServiceLogLevel change it for the whole process.
        ShutdownServiceLoggingForTesting();
        wxLog::SetLogLevel(m_previousLevel);
        SettingsTestRoot::TearDown();
    }
    std::string logText() {
        // Flushing first brings records that the toolkit still holds into the file before it is
        // read.
        wxLog::FlushActive();
        return readFile(ServiceLogPath());
    }

    wxLogLevel m_previousLevel = wxLOG_Message;
};

TEST(LogTimeStamp, WritesTheCLocaleFormAndReadsItBack) {
    const std::time_t when = 1796000000;  // 2026-11-30
    const std::string text = FormatLogTimeStamp(when);
    EXPECT_THAT(text, ::testing::MatchesRegex(kStampPattern));
    EXPECT_EQ(ParseLogTimeStamp(text + "prog: text"), when);
    // Each text fails for its own reason: nothing there, one digit short of a stamp, an unknown
    // month, a letter O in the day, a dash in place of the space, and a line long enough but
    // without digits.
    for (const char* line : {"", "30Nov2026 10:00:0", "30Xyz2026 10:00:00", "3ONov2026 10:00:00",
                             "30Nov2026-10:00:00", "  continuation of a line"}) {
        EXPECT_FALSE(ParseLogTimeStamp(line)) << line;
    }
}

TEST(KeepRecentLogLines, KeepsLinesFromTheFirstRecentStampedLine) {
    const std::time_t now = 1796000000;
    const std::time_t cutoff = now - kLogKeepSeconds;
    // One minute on either side of the cutoff, so that the age alone decides between the two
    // lines.
    const std::string oldLine = stamp(cutoff - 60) + "old";
    const std::string newLine = stamp(cutoff + 60) + "new";
    struct Case {
        const char* name;
        std::string text;
        bool midLine;
        std::string kept;
    } cases[] = {
        {"continuations before any stamp are dropped", "loose\r\n" + newLine + "\r\n", false,
         newLine + "\r\n"},
        {"continuations follow their stamped line",
         oldLine + "\r\nold more\r\n" + newLine + "\r\nnew more\n\r\n", false,
         newLine + "\r\nnew more\n\r\n"},
        {"line ends are kept as they were", newLine + "\n" + newLine, false,
         newLine + "\n" + newLine},
        {"an old line after a new one is dropped again", newLine + "\n" + oldLine + "\nx\n", false,
         newLine + "\n"},
        {"a partial first line is dropped", newLine + "\n" + newLine + "\n", true, newLine + "\n"},
    };
    for (const Case& c : cases) {
        // A line without a stamp shares the fate of the stamped line before it: "x" after an old
        // line is dropped, "new more" after a new one is kept.
        EXPECT_EQ(KeepRecentLogLines(c.text, c.midLine, cutoff), c.kept) << c.name;
    }
}

TEST(KeepRecentLogLines, CutsAnOverlongLineAndKeepsTheRest) {
    const std::time_t now = 1796000000;
    const std::string line = stamp(now);
    // The stamp counts towards the limit, so more than 100 of the x bytes are beyond it and have
    // to go.
    const std::string longLine = line + std::string(kMaxLogLineBytes + 100, 'x');
    const std::string text = longLine + "\r\n" + line + "after\r\n";
    const std::string kept = KeepRecentLogLines(text, false, now - kLogKeepSeconds);
    EXPECT_EQ(kept, longLine.substr(0, kMaxLogLineBytes) + "\r\n" + line + "after\r\n");
}

// The rotation reads the log a piece at a time: wherever the pieces end (inside a time stamp,
// between a CR and its LF, inside or after an overlong line's kept part), the same lines are
// kept, and an overlong line keeps its line end as it was.
TEST(KeepRecentLogLines, PiecesOfAnySizeKeepTheSameLines) {
    const std::time_t now = 1796000000;
    const std::time_t cutoff = now - kLogKeepSeconds;
    const std::string oldLine = stamp(cutoff - 60) + "old";
    const std::string newLine = stamp(cutoff + 60) + "new";
    // The 18-byte prefix is exactly a stamp without its trailing space and is judged as one; the
    // 17-byte prefix is a digit short and counts as a continuation. The text ends without a line
    // end, which leaves the last line to Finish where it is short.
    const std::string shortText = "loose\r\n" + oldLine + "\r\nmore\r\n" + newLine + "\r\n" +
                                  newLine.substr(0, 18) + "\r\n" + newLine.substr(0, 17) +
                                  "\r\nx\n\r\n" + oldLine + "\n" + newLine;
    const std::string head = stamp(now);
    // An overlong line (its bytes before the line end and any CR), then its line end.
    auto overlong = [&](std::size_t body, const std::string& end) {
        // `body` counts the stamp too, so overlong(limit, ...) has exactly `limit` bytes before
        // its line end.
        return head + std::string(body - head.size(), 'x') + end;
    };
    const std::size_t limit = kMaxLogLineBytes;
    const std::string after = head + "after\r\n";
    const struct Case {
        const char* what;
        std::string text;
        bool midLine;
        std::string kept;  // empty: as KeepRecentLogLines keeps the whole text
        std::vector<std::size_t> pieces;
    } cases[] = {
        {"short lines", shortText, false, "", {1, 2, 7, 17, 18, 19, 20, 4096}},
        {"a partial first line", shortText, true, "", {1, 5, 19, 4096}},
        {"a CR before the limit",
         overlong(limit - 1, "\r\n") + after,
         false,
         overlong(limit - 1, "\r\n") + after,
         {4096, limit - 1, limit, 1 << 20}},
        {"a CR at the limit",
         overlong(limit, "\r\n") + after,
         false,
         overlong(limit, "\r\n") + after,
         {4096, limit, limit + 1, 1 << 20}},
        {"a CR after the limit",
         overlong(limit + 3, "\r\n") + after,
         false,
         overlong(limit, "\r\n") + after,
         {4096, limit + 2, 1 << 20}},
        {"a LF alone after the limit",
         overlong(limit + 3, "\n") + after,
         false,
         overlong(limit, "\n") + after,
         {4096, limit + 1, 1 << 20}},
        {"a CR inside the cut part",
         overlong(limit, "\rxx\n") + after,
         false,
         overlong(limit, "\n") + after,
         {4096, limit + 1, 1 << 20}},
    };
    for (const Case& c : cases) {
        const std::string whole = KeepRecentLogLines(c.text, c.midLine, cutoff);
        if (!c.kept.empty()) {
            // Compared inside EXPECT_TRUE so that a failure names the case without printing the
            // huge strings.
            EXPECT_TRUE(whole == c.kept) << c.what;
        }
        for (std::size_t size : c.pieces) {
            // A filter carries state from piece to piece, so each piece size starts with a new
            // one.
            RecentLogLines lines(c.midLine, cutoff);
            std::string kept;
            for (std::size_t at = 0; at < c.text.size(); at += size) {
                // substr stops at the end of the text, so the last piece may be shorter.
                lines.Feed(std::string_view(c.text).substr(at, size), kept);
            }
            lines.Finish(kept);
            EXPECT_TRUE(kept == whole) << c.what << " in pieces of " << size;
        }
    }
}

TEST_F(ServiceLogTest, WritesStampedOwnerOnlyLinesAtTheConfiguredLevel) {
    ASSERT_TRUE(InitializeServiceLogging(1, [] {}));
    const std::string path = ServiceLogPath();
    ASSERT_EQ(path, GetDataFilePath(DATA_FILE_LOG).utf8_string());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner may read or write the log.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    wxLogError("an error");
    wxLogWarning("a warning");
    wxLogMessage("a message");
    // Verbose records have level 5 and the default level is 3, so the toolkit holds this one back.
    wxLogVerbose("not written at level 3");
    {
        ScopedLogSilence quiet;
        wxLogError("silenced");
    }
    OptionsSettings::SetLogLevel(7);
    // The stored level has no effect until this call reads it.
    ApplyServiceLogLevel();
    wxLogVerbose("verbose at 7");
    // Level 7 lets debug records past the toolkit's level check, but wxLogWin32 drops whatever is
    // above level 5.
    wxLogDebug("debug is never written");
    const std::string text = logText();
    const std::string prefix = std::string(kStampPattern) + "[^:]+: ";
    EXPECT_THAT(text, ::testing::ContainsRegex(prefix + "Error: an error\r\n"));
    EXPECT_THAT(text, ::testing::ContainsRegex(prefix + "Warning: a warning\r\n"));
    EXPECT_THAT(text, ::testing::ContainsRegex(prefix + "a message\r\n"));
    EXPECT_THAT(text, ::testing::ContainsRegex(prefix + "Changing log level to 7\r\n"));
    EXPECT_THAT(text, ::testing::ContainsRegex(prefix + "verbose at 7\r\n"));
    for (const char* absent : {"not written", "silenced", "debug is never"}) {
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    }
}

TEST_F(ServiceLogTest, GivesUpWithoutADataFolder) {
    fs::remove_all(platform::serviceDataDir());
    ResetSettingsFoldersForTesting();
    int waits = 0;
    EXPECT_FALSE(InitializeServiceLogging(3, [&] { ++waits; }));
    // Three tries have two gaps between them; there is no wait after the last.
    EXPECT_EQ(waits, 2);
}

// Eight threads log while the log is rotated again and again: every line is in the file once.
TEST_F(ServiceLogTest, RotationUnderEightWritersLosesNoLine) {
    ASSERT_TRUE(InitializeServiceLogging(1, [] {}));
    const std::string old = stamp(std::time(nullptr) - kLogKeepSeconds - 3600);
    // Gives the first rotation something to remove; without a stale line it would leave the file
    // as it is and the swap would go untested.
    writeFile(ServiceLogPath(), old + "stale\r\nstale continuation\r\n");

    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            // Without this, the writers' records would wait for the main thread to flush instead
            // of reaching the file from eight threads at once.
            AttachThreadToServiceLog();
            for (int i = 0; i < kLines; ++i) {
                wxLogMessage("writer %d line %d", t, i);
            }
            --running;
        });
    }
    int rotations = 0;
    // Runs at least once, even if the writers are done before the main thread gets here.
    do {
        RotateServiceLog();
        ++rotations;
    } while (running > 0);
    for (std::thread& writer : writers) {
        writer.join();
    }
    RotateServiceLog();

    const std::string text = logText();
    std::map<std::pair<int, int>, int> seen;
    std::istringstream lines(text);
    // getline splits at the LF, so each line still ends in its CR.
    for (std::string line; std::getline(lines, line);) {
        int t = 0;
        int i = 0;
        const std::size_t at = line.find("writer ");
        if (at != std::string::npos &&
            std::sscanf(line.c_str() + at, "writer %d line %d\r", &t, &i) == 2) {
            ++seen[{t, i}];
        }
    }
    // 8 writers of 400 lines make 3200 distinct pairs; a smaller number means that lines were lost
    // in a swap.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines)) << rotations;
    for (const auto& [line, count] : seen) {
        ASSERT_EQ(count, 1) << line.first << " " << line.second;
    }
    EXPECT_EQ(text.find("stale"), std::string::npos);
    EXPECT_EQ(text.find("Unable"), std::string::npos);
    const fs::path folder = fs::path(ServiceLogPath()).parent_path();
    // The log is the only entry in the folder, so no rotation left its temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(ServiceLogTest, RotationKeepsTheLastPartOfABigFile) {
    ASSERT_TRUE(InitializeServiceLogging(1, [] {}));
    const std::string line = stamp(std::time(nullptr)) + std::string(1000, 'y') + "\r\n";
    std::string text;
    // The lines are recent and of equal length, so only the size can make the rotation drop any.
    for (std::size_t i = 0; text.size() < 30 * 1024 * 1024; ++i) {
        text += line;
    }
    writeFile(ServiceLogPath(), text);
    RotateServiceLog();
    const std::string kept = readFile(ServiceLogPath());
    EXPECT_LE(kept.size(), kMaxLogFileBytes);
    // The tail starts somewhere inside a line and only that partial line may go, so less than one
    // line's length is missing from the limit.
    EXPECT_GT(kept.size(), kMaxLogFileBytes - line.size());
    EXPECT_EQ(kept.compare(0, line.size(), line), 0);
    struct stat st {};
    ASSERT_EQ(::stat(ServiceLogPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ServiceLogTest, FailedRotationKeepsTheOldFileAndSaysSo) {
    ASSERT_TRUE(InitializeServiceLogging(1, [] {}));
    // The stale line gets the rotation past its early return and as far as the rename that is made
    // to fail.
    writeFile(ServiceLogPath(), stamp(std::time(nullptr) - kLogKeepSeconds - 3600) + "stale\r\n");
    wxLogMessage("before");
    platform::injectFault("MoveFileExW", platform::ERROR_ACCESS_DENIED);
    RotateServiceLog();
    wxLogMessage("after");
    const std::string text = logText();
    EXPECT_NE(text.find("before"), std::string::npos);
    // The 5 is ERROR_ACCESS_DENIED, the injected code, as the rotation appends it to its text.
    EXPECT_NE(text.find("Unable to replace log file after rotation: 5"), std::string::npos) << text;
    EXPECT_NE(text.find("after"), std::string::npos);
    const fs::path folder = fs::path(ServiceLogPath()).parent_path();
    // The temporary file is deleted when the rename fails.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// Every backup rotates the log: a file with nothing to trim stays the same file with the same
// bytes; one with something to trim is rewritten without it.
TEST_F(ServiceLogTest, RotationRewritesOnlyAFileWithSomethingToTrim) {
    const std::time_t now = std::time(nullptr);
    const std::string recent = stamp(now - 60) + "recent\r\n";
    const std::string stale = stamp(now - kLogKeepSeconds - 3600) + "stale\r\n";
    // This line alone is as long as what a rotation keeps, so the tail begins inside it and the
    // rest of it is dropped as a partial line.
    const std::string big(kMaxLogFileBytes, 'b');
    struct Case {
        const char* name;
        std::string text;
        bool rewritten;
        std::string kept;
    } cases[] = {
        {"recent lines only", recent + recent, false, recent + recent},
        {"a stale first line", stale + recent, true, recent},
        {"a first line without a stamp", "continued\r\n" + recent, true, recent},
        {"larger than a rotation keeps", recent + big + "\r\n" + recent, true, recent},
    };
    // Started once for all the cases: writeFile changes the content under the open handle, and
    // each rotation looks at the file afresh.
    ASSERT_TRUE(InitializeServiceLogging(1, [] {}));
    for (const Case& c : cases) {
        writeFile(ServiceLogPath(), c.text);
        struct stat before {};
        ASSERT_EQ(::stat(ServiceLogPath().c_str(), &before), 0);
        RotateServiceLog();
        struct stat after {};
        ASSERT_EQ(::stat(ServiceLogPath().c_str(), &after), 0);
        // A rewrite renames a new file over the log, which shows as another inode; a file left
        // alone keeps its own.
        EXPECT_EQ(before.st_ino != after.st_ino, c.rewritten) << c.name;
        EXPECT_EQ(readFile(ServiceLogPath()), c.kept) << c.name;
    }
}

// A log that grows past its limit between backups is rotated by the line that takes it there,
// and a rotation that fails is reported once, not on every later line.
TEST_F(ServiceLogTest, GrowingPastTheLimitRotates) {
    const std::string line = stamp(std::time(nullptr)) + std::string(1000, 'y') + "\r\n";
    std::string text;
    // Stops less than one line short of the limit, so the first messages logged later take the
    // file over it.
    while (text.size() + line.size() < kRotateLogFileBytes)
        text += line;
    // This first start serves to learn the path. The log is then closed and filled, and the second
    // start takes the file's existing size into its count.
    ASSERT_TRUE(InitializeServiceLogging(1, [] {}));
    const std::string path = ServiceLogPath();
    ShutdownServiceLoggingForTesting();
    writeFile(path, text);
    ASSERT_TRUE(InitializeServiceLogging(1, [] {}));
    platform::injectFault("MoveFileExW", platform::ERROR_ACCESS_DENIED);
    for (int i = 0; i < 20; ++i)
        wxLogMessage("%s", std::string(1000, 'f'));
    wxLog::FlushActive();
    std::string after = readFile(ServiceLogPath());
    EXPECT_GT(after.size(), kRotateLogFileBytes);
    std::size_t reports = 0;
    for (std::size_t at = 0;
         (at = after.find("Unable to replace log file", at)) != std::string::npos; ++at)
        ++reports;
    // The first failure moves the next attempt a whole limit further on, so the remaining messages
    // of the loop do not try again.
    EXPECT_EQ(reports, 1u);

    // The next attempt comes once the file has grown as much again; it succeeds.
    const std::string chunk(990, 'g');
    std::size_t written = 0;
    // Only the message bytes are counted; stamps, names and line ends come on top, so the file
    // surely passes the postponed limit.
    while (written <= kRotateLogFileBytes + 2000) {
        wxLogMessage("%s", chunk);
        written += chunk.size();
    }
    wxLogMessage("very last line");
    const std::string kept = logText();
    EXPECT_LE(kept.size(), kRotateLogFileBytes);
    EXPECT_NE(kept.find("very last line"), std::string::npos);
    // The old failure report lies before the part that the successful rotation keeps.
    EXPECT_EQ(kept.find("Unable"), std::string::npos);
}

}  // namespace
