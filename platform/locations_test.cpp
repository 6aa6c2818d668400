/*
 * Checks the location functions by changing environment variables around each call and comparing
 * the resulting paths. The variables and the product name belong to the whole process, so each
 * test puts back what it changed before the next one runs. When run as root, one test also forks a
 * child that drops its privileges, to compare the answers of two users.
 */
#include "platform/locations.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "testing/support/testing.h"

namespace {

// Sets or clears one environment variable for the scope and restores it afterwards.
class ScopedEnv {
public:
    // The name pointer is kept as it is, so it must outlive the object; literals and constants do.
    // The old value is copied, because setenv may invalidate what getenv returned.
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(Locations, RootMovesEveryFolder) {
    ScopedEnv root(platform::kLocationRootVariable, "/tmp/r");
    EXPECT_EQ(platform::serviceConfigDir(), "/tmp/r/etc/brelloc");
    EXPECT_EQ(platform::serviceDataDir(), "/tmp/r/var/lib/brelloc");
    EXPECT_EQ(platform::serviceLogDir(), "/tmp/r/var/lib/brelloc/logs");
    EXPECT_EQ(platform::runtimeDir(), "/tmp/r/run/brelloc");
    EXPECT_EQ(platform::userConfigDir(1234), "/tmp/r/home/1234/brelloc");
    EXPECT_EQ(platform::userCacheDir(),
              "/tmp/r/home/" + std::to_string(geteuid()) + "/cache/brelloc");
}

// Login sessions are the machine's: a root has its own records only when it was given them.
TEST(Locations, SessionRecordsAreTheMachinesUnlessTheRootHasSome) {
    // Declared before the variable, so it is destroyed after it: the environment stops naming the
    // folder before the folder object goes away.
    const testing_support::TempDir root;
    ScopedEnv variable(platform::kLocationRootVariable, root.path().c_str());
    EXPECT_EQ(platform::loginSessionsDir(), "/run/systemd/sessions");
    // The second answer differs without touching the variable, since the folder is looked for on
    // each call.
    std::filesystem::create_directories(root / "run/systemd/sessions");
    EXPECT_EQ(platform::loginSessionsDir(), root / "run/systemd/sessions");
}

TEST(Locations, RelativeRootGivesEmptyPathsNeverSlash) {
    ScopedEnv root(platform::kLocationRootVariable, "relative/root");
    EXPECT_TRUE(platform::serviceConfigDir().empty());
    EXPECT_TRUE(platform::serviceDataDir().empty());
    EXPECT_TRUE(platform::serviceLogDir().empty());
    EXPECT_TRUE(platform::runtimeDir().empty());
    EXPECT_TRUE(platform::loginSessionsDir().empty());
    EXPECT_TRUE(platform::userConfigDir(1).empty());
    EXPECT_TRUE(platform::userCacheDir().empty());
}

// The service's places are the machine's for every process, so a desktop user's program and
// command line reach the service as installed; only the user's own files follow the user.
TEST(Locations, WithoutRootTheServicesPlacesAreTheMachinesWhoeverAsks) {
    ScopedEnv root(platform::kLocationRootVariable, nullptr);
    ScopedEnv config("XDG_CONFIG_HOME", "/x/config");
    ScopedEnv data("XDG_DATA_HOME", "/x/data");
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/x/run");
    {
        ScopedEnv cache("XDG_CACHE_HOME", "/x/cache");
        EXPECT_EQ(platform::userCacheDir(), "/x/cache/brelloc");
        // Shadows the scope above and saves "/x/cache" as its old value. Destruction in reverse
        // order restores that first, and then whatever stood before the test.
        ScopedEnv relative("XDG_CACHE_HOME", "cache");
        ScopedEnv home("HOME", "/x/home");
        EXPECT_EQ(platform::userCacheDir(), "/x/home/.cache/brelloc")
            << "a relative variable is ignored";
    }
    const auto machinePlaces = [] {
        return platform::serviceConfigDir() == "/etc/brelloc" &&
               platform::serviceDataDir() == "/var/lib/brelloc" &&
               platform::serviceLogDir() == "/var/lib/brelloc/logs" &&
               platform::runtimeDir() == "/run/brelloc" &&
               platform::loginSessionsDir() == "/run/systemd/sessions";
    };
    EXPECT_TRUE(machinePlaces());
    // An ordinary user cannot switch to another uid, so the test ends here with that user's own
    // folder. Root goes on to the child process.
    if (geteuid() != 0) {
        EXPECT_EQ(platform::userConfigDir(geteuid()), "/x/config/brelloc");
        return;
    }
    // The same answers in a process of a user who is not root.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group must go first: once the uid is dropped, the process may no longer change its
        // gid. Exit code 2 marks a failed switch, 1 a wrong path.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        // _exit skips the exit handlers and stream flushing inherited from the test runner. The
        // child still has XDG_CONFIG_HOME from the parent, and it is asking about its own non-root
        // uid, so "/x/config" applies.
        _exit(machinePlaces() && platform::userConfigDir(65534) == "/x/config/brelloc" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Locations, CodeNameIsCheckedAndUsed) {
    ScopedEnv root(platform::kLocationRootVariable, "/r");
    // A refused name throws before the assignment, so the previous name stays in force.
    for (const char* bad : {"", "a/b", "..", "a b"})
        EXPECT_THROW(platform::setProductCodeName(bad), std::invalid_argument) << bad;
    platform::setProductCodeName("other-name");
    EXPECT_EQ(platform::serviceDataDir(), "/r/var/lib/other-name");
    // The name outlives the test, and the other tests expect "brelloc".
    platform::setProductCodeName("brelloc");
}

}  // namespace
