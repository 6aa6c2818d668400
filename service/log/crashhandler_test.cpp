/*
 * Forks a child that sets up logging and the crash handler and then faults on purpose, while the
 * parent waits for it and checks the signal, the dump file and the log line it left behind.
 */
#include "service/log/crashhandler.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/log/log_test_support.h"
#include "service/log/servicelog.h"
#include "service/settings/settings_testing.h"

namespace {

namespace fs = std::filesystem;

using CrashHandlerTest = SettingsTestRoot;

// A service that crashes leaves its dump in the log folder and says so in its log.
TEST_F(CrashHandlerTest, DumpGoesBesideTheServiceLog) {
    fs::create_directories(platform::serviceDataDir());
    const pid_t child = ::fork();
    if (child == 0) {
        if (!InitializeServiceLogging(1, [] {}) || !InstallCrashHandler()) {
            // Codes 2 and 3 tell a failed setup from a write that did not fault; _Exit also keeps
            // the child from running the test program's exit handlers.
            std::_Exit(2);
        }
        // A PROT_NONE page makes the write fault for certain, and volatile keeps the compiler from
        // dropping it.
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
        std::_Exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);

    const fs::path log = GetDataFilePath(DATA_FILE_LOG).utf8_string();
    std::vector<fs::path> dumps;
    for (const auto& entry : fs::directory_iterator(log.parent_path())) {
        if (entry.path().extension() == ".dmp") {
            dumps.push_back(entry.path());
        }
    }
    ASSERT_EQ(dumps.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this checks a prefix.
    EXPECT_EQ(dumps[0].filename().string().rfind(platform::productCodeName() + "backup-", 0), 0u);
    const std::string text = log_testing::readFile(log);
    EXPECT_NE(text.find(": Error: Saved minidump file to " + dumps[0].string() + "\r\n"),
              std::string::npos)
        << text;
}

}  // namespace
