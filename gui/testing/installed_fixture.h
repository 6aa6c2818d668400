// The desktop programs' window tests on an installed system: scripts/package_test.sh runs them
// inside its throwaway root, as an administrator and as a plain user, against the service the
// package installed and started as root. No private root: every location is the machine's, as
// for a person at the desktop. The script names the tree it backed up, a folder to add and a
// folder for the local backup in BRELLOC_INSTALLED_TREE, BRELLOC_INSTALLED_EXTRA and
// BRELLOC_INSTALLED_LOCAL.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/locations.h"
#include "testing/support/service_run.h"
#include "testing/support/testing.h"

namespace brelloc::guitesting {

inline constexpr const char* kInstalledCommandLine = "/usr/bin/brellocsvc";

class InstalledSystem : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(nullptr, std::getenv(platform::kLocationRootVariable))
            << "an installed system's test runs without a private root";
        const char* tree = std::getenv("BRELLOC_INSTALLED_TREE");
        const char* extra = std::getenv("BRELLOC_INSTALLED_EXTRA");
        const char* local = std::getenv("BRELLOC_INSTALLED_LOCAL");
        ASSERT_TRUE(tree != nullptr && extra != nullptr && local != nullptr)
            << "started by scripts/package_test.sh";
        m_tree = tree;
        m_extra = extra;
        m_local = local;
    }

public:
    const std::filesystem::path& Tree() const { return m_tree; }
    const std::filesystem::path& Extra() const { return m_extra; }
    // Root's folder that the administrator makes the local backup's location.
    const std::filesystem::path& LocalBackupFolder() const { return m_local; }

    // The installed command line as this user; its exit status (-1: it never ended), its
    // output and error in CliOutput().
    int Cli(const std::vector<std::string>& args) {
        std::vector<std::string> argv{kInstalledCommandLine};
        argv.insert(argv.end(), args.begin(), args.end());
        testing_support::SpawnOptions options;
        options.output = testing_support::Redirection::file(m_scratch.path() / "out.txt");
        options.error = testing_support::Redirection::sameAsOutput();
        const pid_t pid = testing_support::spawnProcess(argv, options);
        int status = 0;
        if (!testing_support::waitForExit(pid, status, "the command line's end")) {
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string CliOutput() const {
        return testing_support::readWhole(m_scratch.path() / "out.txt");
    }
    const std::filesystem::path& Scratch() const { return m_scratch.path(); }

private:
    std::filesystem::path m_tree;
    std::filesystem::path m_extra;
    std::filesystem::path m_local;
    testing_support::TempDir m_scratch;
};

}  // namespace brelloc::guitesting
