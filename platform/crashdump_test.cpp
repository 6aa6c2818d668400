/*
 * Crashes forked children on purpose and checks, from the parent, the wait status, the log line
 * and the dump left behind. Each case supplies a crash function, the signal expected and whether
 * the dump folder exists; crashChild runs it, and the test body then reads the results by path
 * from a temporary directory. A separate test passes the installer settings that it must refuse.
 */
#include "platform/crashdump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

[[noreturn]] void faultOnGuardPage() {
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
    // Reached only if the write did not fault. Exit code 3, like 2 for a refused installation and
    // 4 for a crash function that returned, makes WIFSIGNALED false in the parent.
    std::_Exit(3);
}

[[noreturn]] void abortNow() {
    std::abort();
}

struct CrashCase {
    const char* name;
    void (*crash)();
    int signal;
    bool folderExists;
};

// Each crash runs in a child process that installed the handler; the parent reads what it left.
class CrashDumpTest : public ::testing::TestWithParam<CrashCase> {
protected:
    int crashChild(const fs::path& folder, const fs::path& log) {
        const pid_t child = ::fork();
        if (child == 0) {
            platform::CrashDumpSettings settings{folder.string(), "brelloc", log.string(),
                                                 "prog: "};
            if (!platform::installCrashDumpHandler(settings)) {
                // _Exit skips the atexit handlers and static destructors the child inherited, and
                // keeps it from returning into the test runner as a second copy.
                std::_Exit(2);
            }
            GetParam().crash();
            std::_Exit(4);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        return status;
    }

    testing_support::TempDir m_dir;
};

TEST_P(CrashDumpTest, LeavesAReadableDumpAndDiesWithTheSignal) {
    const CrashCase& c = GetParam();
    // The missing folder is never created, so opening the dump must fail while the log, one level
    // up, can still be written.
    const fs::path folder = c.folderExists ? m_dir.path() : m_dir.path() / "missing";
    const fs::path log = m_dir.path() / "brelloc.log";
    std::ofstream(log) << "";
    const int status = crashChild(folder, log);
    // A child that exited instead shows its code in the high byte: exit code 2 prints as status
    // 512.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);

    const std::string logText = readFile(log);
    EXPECT_THAT(logText,
                ::testing::ContainsRegex(
                    "^[0-9]{2}[A-Z][a-z]{2}[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} prog: Error: "));
    if (!c.folderExists) {
        // The expected name joins the prefix "brelloc" and the default program "backup"; the
        // search stops before the time stamp, which varies.
        EXPECT_NE(
            logText.find("Failed to create minidump file " + folder.string() + "/brellocbackup-"),
            std::string::npos)
            << logText;
        return;
    }
    std::vector<fs::path> dumps;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".dmp") {
            dumps.push_back(entry.path());
        }
    }
    ASSERT_EQ(dumps.size(), 1u);
    const fs::path dump = dumps[0];
    EXPECT_THAT(dump.filename().string(),
                ::testing::MatchesRegex("brellocbackup-[0-9]{8}-[0-9]{6}\\.dmp"));
    EXPECT_NE(logText.find("Saved minidump file to " + dump.string() + "\r\n"), std::string::npos)
        << logText;
    struct stat st {};
    ASSERT_EQ(::stat(dump.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string text = readFile(dump);
    EXPECT_NE(text.find("signal: " + std::to_string(c.signal) + " ("), std::string::npos) << text;
    for (const char* part : {"process: ", "thread: ", "registers:\n", "backtrace:\n", "maps:\n"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
#if defined(__x86_64__)
    EXPECT_THAT(text, ::testing::ContainsRegex("rip = 0x[0-9a-f]{16}"));
#endif
    // The backtrace names the test program, whose mapping follows.
    const std::string program = fs::read_symlink("/proc/self/exe").filename().string();
    // The memory map names the program too, so the text is cut before it; otherwise this check
    // would pass on a backtrace without module names.
    const std::string backtrace = text.substr(0, text.find("maps:\n"));
    EXPECT_NE(backtrace.find(program), std::string::npos) << text;
    EXPECT_NE(text.find(program, text.find("maps:\n")), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Crashes, CrashDumpTest,
                         ::testing::Values(CrashCase{"fault", faultOnGuardPage, SIGSEGV, true},
                                           CrashCase{"abort", abortNow, SIGABRT, true},
                                           CrashCase{"nofolder", faultOnGuardPage, SIGSEGV, false}),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                             // The name becomes the test's suffix, so it must be unique and hold
                             // only letters, digits or underscores.
                             return info.param.name;
                         });

// These calls run in the test process itself, without a fork. The second folder, at 5000
// characters, exceeds Linux's PATH_MAX of 4096.
TEST(CrashDumpSettings, RefusesAnEmptyOrOverlongFolder) {
    EXPECT_FALSE(platform::installCrashDumpHandler({"", "p", "", ""}));
    EXPECT_FALSE(platform::installCrashDumpHandler({std::string(5000, 'a'), "p", "", ""}));
}

}  // namespace
