#include "testing/support/machine_guard.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/locations.h"
#include "testing/support/testing.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// The child of the tests below: it writes, removes or only looks for the file it is given
// (absolute, or a name in the settings folder), having cleared the root first when asked.
TEST(DISABLED_MachineGuardChild, Touches) {
    if (std::getenv("GUARD_CHILD_CLEARS_ROOT") != nullptr)
        ::unsetenv(platform::kLocationRootVariable);
    const char* does = std::getenv("GUARD_CHILD_DOES");
    const char* file = std::getenv("GUARD_CHILD_FILE");
    ASSERT_TRUE(does != nullptr && file != nullptr);
    fs::path target = file;
    if (target.is_relative())
        target = platform::serviceConfigDir() / target;
    if (std::string(does) == "look") {
        EXPECT_FALSE(fs::exists(target)) << target;
    } else if (std::string(does) == "remove") {
        EXPECT_TRUE(fs::remove(target)) << target;
    } else {
        fs::create_directories(target.parent_path());
        std::ofstream(target, std::ios::app) << "written\n";
    }
    std::cout << "child's file: " << target.string() << "\n";
}

struct ChildRun {
    int status = 0;
    std::string output;
};

// Runs the child in a private mount namespace where `overlaid` lies on a throwaway layer in
// `dir` (holding `made`, when given, from the start), so the machine itself never changes.
// `env` goes before the program: variables to set, or "-u NAME" to clear.
ChildRun RunChild(const TempDir& dir, const std::string& overlaid, const std::string& made,
                  const std::vector<std::string>& env) {
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return {-1, "cannot find this test program"};
    fs::create_directory(dir / "layer");
    // $1 the layer's folder, $2 the folder it covers, $3 the file made there first.
    const char* const script =
        "set -e; mount -t tmpfs tmpfs \"$1\"; mkdir \"$1/u\" \"$1/w\"; "
        "mount -t overlay overlay -o \"lowerdir=$2,upperdir=$1/u,workdir=$1/w\" \"$2\"; "
        "if [ -n \"$3\" ]; then mkdir -p \"$(dirname \"$3\")\"; echo made > \"$3\"; fi; "
        "shift 3; exec \"$@\"";
    std::vector<std::string> args = {"unshare", "-m", "--propagation", "private", "sh", "-c"};
    args.insert(args.end(), {script, "sh", (dir / "layer").string(), overlaid, made, "env"});
    args.insert(args.end(), env.begin(), env.end());
    args.insert(args.end(), {self, "--gtest_also_run_disabled_tests",
                             "--gtest_filter=DISABLED_MachineGuardChild.Touches"});
    SpawnOptions options;
    options.output = Redirection::file(dir / "out");
    options.error = Redirection::sameAsOutput();
    ChildRun run;
    const pid_t pid = spawnProcess(args, options);
    if (::waitpid(pid, &run.status, 0) != pid)
        run.status = -1;
    run.output = readWhole(dir / "out");
    return run;
}

// The guard fails a test that touches any of the machine's folders, as root, whatever the
// test did to BRELLOC_ROOT; reading them, or touching a folder beside them, is no fault.
TEST(MachineGuard, FailsEveryTestThatTouchesTheMachinesFolders) {
    SKIP_WITHOUT_PEER(::geteuid() == 0, "mounting needs root");
    struct Case {
        const char* what;
        const char* overlaid;
        const char* made;  // before the child starts, or ""
        std::vector<std::string> env;
        const char* named;  // what the child's failure names; nullptr when it passes
    } cases[] = {
        {"a new settings file",
         "/etc",
         "",
         {"GUARD_CHILD_DOES=write", "GUARD_CHILD_FILE=/etc/brelloc/registry.db"},
         "/etc/brelloc appeared"},
        {"the settings through the locations, the root cleared",
         "/etc",
         "",
         {"GUARD_CHILD_CLEARS_ROOT=1", "GUARD_CHILD_DOES=write", "GUARD_CHILD_FILE=registry.db"},
         "/etc/brelloc/registry.db appeared"},
        {"a data file written again",
         "/var/lib",
         "/var/lib/brelloc/conf.dat",
         {"GUARD_CHILD_DOES=write", "GUARD_CHILD_FILE=/var/lib/brelloc/conf.dat"},
         "/var/lib/brelloc/conf.dat changed"},
        {"a data file removed",
         "/var/lib",
         "/var/lib/brelloc/conf.dat",
         {"GUARD_CHILD_DOES=remove", "GUARD_CHILD_FILE=/var/lib/brelloc/conf.dat"},
         "/var/lib/brelloc/conf.dat vanished"},
        {"a pending deletion",
         "/var/lib",
         "",
         {"GUARD_CHILD_DOES=write", "GUARD_CHILD_FILE=/var/lib/brelloc.pending-deletions/1"},
         "/var/lib/brelloc.pending-deletions/1 appeared"},
        {"a socket's folder",
         "/run",
         "",
         {"GUARD_CHILD_DOES=write", "GUARD_CHILD_FILE=/run/brelloc/brellocbackup"},
         "/run/brelloc appeared"},
        {"a folder beside the data",
         "/var/lib",
         "",
         {"GUARD_CHILD_DOES=write", "GUARD_CHILD_FILE=/var/lib/brelloc-other/x"},
         nullptr},
        {"the locations only read, the root cleared",
         "/etc",
         "",
         {"GUARD_CHILD_CLEARS_ROOT=1", "GUARD_CHILD_DOES=look", "GUARD_CHILD_FILE=registry.db"},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const ChildRun run = RunChild(dir, c.overlaid, c.made, c.env);
        ASSERT_NE(run.output.find("child's file: "), std::string::npos) << run.output;
        if (c.named == nullptr) {
            EXPECT_TRUE(childTestsPassed(run.status)) << run.output;
        } else {
            EXPECT_FALSE(childTestsPassed(run.status)) << run.output;
            EXPECT_NE(run.output.find(std::string(c.named) + "\n"), std::string::npos)
                << run.output;
        }
    }
}

// A program started with no root has one of its own for its tests, gone when it ends: a
// fixture that forgot to give one writes there.
TEST(MachineGuard, GivesAProgramWithoutRootAPrivateOneRemovedAtItsEnd) {
    SKIP_WITHOUT_PEER(::geteuid() == 0, "mounting needs root");
    TempDir dir;
    const ChildRun run = RunChild(dir, "/etc", "",
                                  {"-u", platform::kLocationRootVariable, "GUARD_CHILD_DOES=write",
                                   "GUARD_CHILD_FILE=registry.db"});
    ASSERT_TRUE(childTestsPassed(run.status)) << run.output;
    const std::string marker = "child's file: ";
    const std::size_t found = run.output.find(marker);
    ASSERT_NE(found, std::string::npos) << run.output;
    const std::size_t at = found + marker.size();
    const fs::path written = run.output.substr(at, run.output.find('\n', at) - at);
    const fs::path root = written.parent_path().parent_path().parent_path();
    EXPECT_EQ(written.lexically_relative(root), "etc/brelloc/registry.db");
    EXPECT_EQ(root.parent_path(), fs::temp_directory_path());
    EXPECT_FALSE(fs::exists(root)) << root;
}

}  // namespace
}  // namespace testing_support
