// The launcher's command line as users run it: a command prints its answer and its errors,
// nothing else, as root and as another user, and never writes into the service's log.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/locations.h"
#include "testing/support/beside_program.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct LauncherOutput {
    int status = -1;
    std::string out;
    std::string err;
};

class CommandLineOutput : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(m_root.path().c_str(), 0755);
        // The service's log as the service left it: root's, closed to others.
        fs::create_directories(m_log.parent_path());
        std::ofstream(m_log) << "a line of the service\n";
        ::chmod(m_log.c_str(), 0600);
        ::setenv(platform::kLocationRootVariable, m_root.path().c_str(), 1);
    }
    void TearDown() override { ::unsetenv(platform::kLocationRootVariable); }

    // Runs `argv` as root; its exit status, output and errors.
    LauncherOutput Run(const std::vector<std::string>& argv) {
        testing_support::SpawnOptions options;
        options.output = testing_support::Redirection::file(m_dir.path() / "out.txt");
        options.error = testing_support::Redirection::file(m_dir.path() / "err.txt");
        const pid_t pid = testing_support::spawnProcess(argv, options);
        LauncherOutput run;
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run.out = ReadFile(m_dir.path() / "out.txt");
        run.err = ReadFile(m_dir.path() / "err.txt");
        return run;
    }

    // The launcher, its host libraries, the files it reads beside itself and the libraries they
    // load from the build, copied into a folder anyone may enter: the clone may lie under one
    // that other users cannot. The copy finds its libraries through LD_LIBRARY_PATH, which the
    // loader tries before the build's run paths.
    const fs::path& ReachableLauncher() {
        if (!m_copy.empty()) {
            return m_copy;
        }
        const fs::path program = BRELLOCSVC_PATH;
        const fs::path folder = m_shared.path();
        ::chmod(folder.c_str(), 0755);
        for (const char* beside :
             {"libbrelloccli.so", "libbrellocbackup.so", "oem.dat", "cacerts.pem", "images"}) {
            fs::copy(program.parent_path() / beside, folder / beside, fs::copy_options::recursive);
        }
        fs::copy(program, folder / program.filename());
        for (const char* object : {"libbrelloccli.so", "libbrellocbackup.so"}) {
            const LauncherOutput listed = Run({"ldd", (program.parent_path() / object).string()});
            EXPECT_EQ(listed.status, 0) << listed.err;
            std::istringstream lines(listed.out);
            std::string line;
            while (std::getline(lines, line)) {
                const auto arrow = line.find(" => /");
                if (arrow == std::string::npos) {
                    continue;
                }
                const fs::path library = line.substr(arrow + 4, line.rfind(" (") - arrow - 4);
                const std::string where = library.parent_path().string();
                const bool system = where.starts_with("/lib") || where.starts_with("/usr/");
                if (!system && !fs::exists(folder / library.filename())) {
                    fs::copy(library, folder / library.filename());
                }
            }
        }
        // Readable by others whatever the umask the build ran under.
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            fs::permissions(entry.path(), fs::perms::others_read | fs::perms::others_exec,
                            fs::perm_options::add);
        }
        m_copy = folder / program.filename();
        return m_copy;
    }

    // The launcher with `args`, as root or as uid and gid 65534.
    LauncherOutput Command(const std::vector<std::string>& args, bool asRoot) {
        std::vector<std::string> argv;
        if (asRoot) {
            argv.push_back(BRELLOCSVC_PATH);
        } else {
            const fs::path& launcher = ReachableLauncher();
            argv = {"setpriv",
                    "--reuid=65534",
                    "--regid=65534",
                    "--clear-groups",
                    "env",
                    "LD_LIBRARY_PATH=" + launcher.parent_path().string(),
                    launcher.string()};
        }
        argv.insert(argv.end(), args.begin(), args.end());
        return Run(argv);
    }

    testing_support::TempDir m_root;
    testing_support::TempDir m_dir;
    testing_support::TempDir m_shared;
    fs::path m_copy;
    fs::path m_log = m_root.path() / "var/lib/brelloc/logs/brelloc.log";
};

TEST_F(CommandLineOutput, AnAnswerIsOneLineAndTheServicesLogStaysUntouched) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "running as another user needs root";
    }
    for (const bool asRoot : {true, false}) {
        SCOPED_TRACE(asRoot ? "root" : "another user");
        const LauncherOutput run = Command({"/nextbackup"}, asRoot);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
        EXPECT_EQ(run.out.back(), '\n');
    }
    // Refused for want of rights: said in one line, nothing else.
    const LauncherOutput refused = Command({"/schedule", "weekly|1|1|10:00:00"}, false);
    EXPECT_NE(refused.status, 0);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    EXPECT_NE(refused.err.find("permission"), std::string::npos) << refused.err;

    EXPECT_EQ(ReadFile(m_log), "a line of the service\n");
}

TEST_F(CommandLineOutput, AFailedRequestPrintsTheResultsText) {
    // No service runs: the command says so and prints the code with its text.
    const LauncherOutput run = Command({"/currentstate"}, true);
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Result code: 1460 ("), std::string::npos) << run.err;
    EXPECT_EQ(ReadFile(m_log), "a line of the service\n");
}

}  // namespace
