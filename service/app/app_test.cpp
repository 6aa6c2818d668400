#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/init.h>
#include <wx/wxsqlite3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/locations.h"
#include "platform/service.h"
#include "platform/servicecontrol.h"
#include "service/app/service_app.h"
#include "service/helpers/servicecontrol.h"
#include "service/results/translate.h"
#include "service/selection/volume_location.h"
#include "service/settings/settings_testing.h"
#include "testing/support/beside_program.h"
#include "testing/support/testing.h"
#include "testing/support/wx_log_capture.h"
#include "veltan/thread.h"

namespace brelloc::app {
namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Positions of each line in `log`, in the order given; fails when one is missing or out of
// order.
void ExpectInOrder(const std::string& log, const std::vector<std::string>& lines) {
    std::size_t at = 0;
    for (const std::string& line : lines) {
        const std::size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        at = found + line.size();
    }
}

const std::vector<std::string> kStartSteps = {
    "Start-up: privileges",           "Start-up: state database", "Start-up: change-log handler",
    "Start-up: pipe server",          "Start-up: registry watch", "Start-up: network awareness",
    "Start-up: session idle time",    "Start-up: scheduler",      "Start-up: restores thread",
    "Start-up: volume notifications", "Start-up: complete",
};

const std::vector<std::string> kStopSteps = {
    "Service is stopping...",
    "Stopped: scheduler",
    "Stopped: pipe server",
    "Stopped: restores thread",
    "Stopped: jobs",
    "Stopped: registry watch",
    "Stopped: network awareness",
    "Stopped: change-log handler",
    "Service stopped",
};

struct LauncherRun {
    std::string log;  // the service log
    int status = -1;
};

// Starts the launcher in a private root with `args`; once `ready` returns (given the standard
// output's descriptor and the root) sends SIGTERM and waits for the exit.
LauncherRun RunUntilReadyThenTerminate(
    const std::vector<std::string>& args,
    const std::function<void(int output, const std::filesystem::path& root)>& ready) {
    testing_support::TempDir root;
    ::setenv(platform::kLocationRootVariable, root.path().c_str(), 1);
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    testing_support::SpawnOptions options;
    options.output = testing_support::Redirection::descriptor(out[1]);
    options.error = testing_support::Redirection::file(root.path() / "stderr.txt");
    std::vector<std::string> argv = {BRELLOCSVC_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = testing_support::spawnProcess(argv, options);
    ::close(out[1]);
    ::unsetenv(platform::kLocationRootVariable);
    ready(out[0], root.path());
    ::kill(pid, SIGTERM);
    ::close(out[0]);
    LauncherRun run;
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.log = readFile(root.path() / "var/lib/brelloc/logs/brelloc.log") +
              readFile(root.path() / "stderr.txt");
    return run;
}

TEST(Launcher, ConsoleModeStartsInOrderAndStopsInOrderOnSigterm) {
    std::string banner;
    const LauncherRun run =
        RunUntilReadyThenTerminate({"/D"}, [&](int output, const std::filesystem::path& root) {
            // The banner comes once start-up is complete: the pipe listens by then.
            char c;
            while (banner.find('\n') == std::string::npos && ::read(output, &c, 1) == 1) {
                banner += c;
            }
            EXPECT_TRUE(std::filesystem::exists(root / "run"));
        });
    EXPECT_EQ(banner, "Running as a process... Hit Ctrl+C to stop.\n");
    EXPECT_EQ(run.status, 0) << run.log;
    ExpectInOrder(run.log, kStartSteps);
    ExpectInOrder(run.log, kStopSteps);
    // The selection model asks this machine's real volumes: the service maps what we map.
    VolumeLocationHelper::UpdateVolumeMaps();
    std::set<wxString> drives;
    VolumeLocationHelper::GetMappedDrives(drives);
    wxString list;
    for (const wxString& drive : drives)
        list += (list.empty() ? "" : ", ") + drive;
    ExpectInOrder(run.log,
                  {"Start-up: volume maps", "Mapped volumes: ", "Start-up: state database"});
    const std::size_t at = run.log.find("Mapped volumes: ") + std::strlen("Mapped volumes: ");
    const std::string mapped = run.log.substr(at, run.log.find_first_of("\r\n", at) - at);
    EXPECT_EQ(mapped, list.utf8_string());
    EXPECT_EQ(run.log.find("UpdateVolumeMaps) is not available"), std::string::npos);
}

// systemd's notification socket, named to the launcher through NOTIFY_SOCKET until the first
// wait.
class NotifySocket {
public:
    NotifySocket() {
        const auto path = m_dir.path() / "notify";
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(m_fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    }
    ~NotifySocket() {
        ::unsetenv("NOTIFY_SOCKET");
        ::close(m_fd);
    }
    // Waits for the next READY=1.
    void WaitReady() {
        ::unsetenv("NOTIFY_SOCKET");
        char buffer[512];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            ASSERT_GT(n, 0);
            if (std::string(buffer, static_cast<std::size_t>(n)).find("READY=1") !=
                std::string::npos) {
                return;
            }
        }
    }

private:
    testing_support::TempDir m_dir;
    int m_fd = -1;
};

std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(Launcher, ServiceModeTellsSystemdItIsReadyAndStopsInOrderOnTheStopControl) {
    NotifySocket notify;
    // Running is reported before start-up (as the service status is); a stop that comes during
    // start-up waits for it, so every step is still logged before the stop.
    const LauncherRun run = RunUntilReadyThenTerminate(
        {}, [&](int, const std::filesystem::path&) { notify.WaitReady(); });
    EXPECT_EQ(run.status, 0) << run.log;
    ExpectInOrder(run.log, kStartSteps);
    ExpectInOrder(run.log, kStopSteps);
}

// The answer of a client of uid and gid 65534 to the launcher: the state it reads (high byte),
// and the error of its stop (low byte; 0 when the stop was accepted).
int OtherUserAsks(const std::string& name) {
    const pid_t child = ::fork();
    if (child == 0) {
        platform::DWORD state = 0;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0 || !platform::queryServiceState(name, &state)) {
            ::_exit(255);
        }
        const platform::DWORD error = platform::stopService(name) ? 0 : platform::GetLastError();
        ::_exit(static_cast<int>((state << 4) | (error & 0xF)));
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Launcher, ControlSocketStopsAndStartsTheServiceForItsOwnerOnly) {
    wxInitializer toolkit;  // ServiceControl's waits ask the toolkit's thread
    NotifySocket notify;
    const std::string name = "brellocbackup";
    const LauncherRun run =
        RunUntilReadyThenTerminate({}, [&](int, const std::filesystem::path& root) {
            notify.WaitReady();
            std::filesystem::permissions(root, std::filesystem::perms(0755));
            ::setenv(platform::kLocationRootVariable, root.c_str(), 1);
            platform::DWORD state = 0;
            ASSERT_TRUE(platform::queryServiceState(name, &state));
            EXPECT_EQ(state, platform::SERVICE_RUNNING);
            // Another user reads the state but may not stop the service.
            EXPECT_EQ(OtherUserAsks(name),
                      (platform::SERVICE_RUNNING << 4) | platform::ERROR_ACCESS_DENIED);
            EXPECT_FALSE(platform::startService(name));
            EXPECT_EQ(platform::GetLastError(), platform::ERROR_SERVICE_ALREADY_RUNNING);
            {
                // Stops (waiting for the state to say so), then starts again on leaving.
                ServiceControl control;
                ASSERT_TRUE(control.Stop(name));
                ASSERT_TRUE(platform::queryServiceState(name, &state));
                EXPECT_EQ(state, platform::SERVICE_STOPPED);
                EXPECT_FALSE(platform::stopService(name));
                EXPECT_EQ(platform::GetLastError(), platform::ERROR_SERVICE_NOT_ACTIVE);
            }
            notify.WaitReady();
            ASSERT_TRUE(platform::queryServiceState(name, &state));
            EXPECT_EQ(state, platform::SERVICE_RUNNING);
            ::unsetenv(platform::kLocationRootVariable);
        });
    // The same process ran the service twice and ended on the stop signal.
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(CountOf(run.log, "Start-up: complete"), 2u) << run.log;
    EXPECT_EQ(CountOf(run.log, "Service stopped"), 2u) << run.log;
}

TEST(Launcher, OtherArgumentsGoToTheCommandLine) {
    testing_support::TempDir root;
    ::setenv(platform::kLocationRootVariable, root.path().c_str(), 1);
    testing_support::SpawnOptions options;
    options.error = testing_support::Redirection::file(root.path() / "stderr.txt");
    const pid_t pid = testing_support::spawnProcess({BRELLOCSVC_PATH, "/nosuchcommand"}, options);
    ::unsetenv(platform::kLocationRootVariable);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(readFile(root.path() / "stderr.txt").find("nosuchcommand is not a recognized option"),
              std::string::npos);
}

// The launcher loads one of its two libraries by the command: the command line's own, without
// the stores' database wrapper and the toolkit's GUI libraries it drags in, for every command
// that needs neither; the service library for the rest.
TEST(Launcher, EachCommandLoadsTheLibraryThatRunsIt) {
    const struct {
        const char* word;
        const char* library;
        bool gui;
    } cases[] = {
        {"/nosuchcommand", "libbrelloccli.so", false},
        {"/Quota", "libbrelloccli.so", false},
        {"/listloggers", "libbrellocbackup.so", true},
    };
    for (const auto& c : cases) {
        testing_support::TempDir root;
        ::setenv(platform::kLocationRootVariable, root.path().c_str(), 1);
        ::setenv("LD_DEBUG", "files", 1);
        ::setenv("LD_DEBUG_OUTPUT", (root.path() / "loaded").c_str(), 1);
        const pid_t pid = testing_support::spawnProcess({BRELLOCSVC_PATH, c.word});
        ::unsetenv("LD_DEBUG_OUTPUT");
        ::unsetenv("LD_DEBUG");
        ::unsetenv(platform::kLocationRootVariable);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << c.word;
        const std::string loaded = readFile(root.path() / ("loaded." + std::to_string(pid)));
        ASSERT_NE(loaded, "") << c.word;
        // Loaded by its full name, the program's run path's.
        EXPECT_NE(loaded.find(std::string("/") + c.library + " "), std::string::npos) << c.word;
        EXPECT_FALSE(loaded.find("/libbrelloccli.so ") != std::string::npos &&
                     loaded.find("/libbrellocbackup.so ") != std::string::npos)
            << c.word;
        EXPECT_EQ(loaded.find("libwx_gtk3u_core") != std::string::npos, c.gui) << c.word;
        // Libraries of rare paths (the OS layer's, the support bundle's) are loaded by those
        // paths, which these commands never take.
        if (!c.gui) {
            for (const char* rare :
                 {"libdw.so", "libsystemd.so", "libgssapi_krb5.so", "libzip.so"}) {
                EXPECT_EQ(loaded.find(rare), std::string::npos) << c.word << " loads " << rare;
            }
        }
    }
}

TEST(Launcher, ABrandedCodeNameThatCannotNameFoldersIsRefusedAndTheBuiltInOneKept) {
    // A copy of the launcher beside a bundle of its own, as a brand ships it.
    testing_support::TempDir root;
    const std::filesystem::path bin = root.path() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(BRELLOCSVC_PATH, bin / "brellocsvc");
    std::ofstream(bin / "oem.dat") << "string - 1004 ../evil\n";
    ::setenv(platform::kLocationRootVariable, root.path().c_str(), 1);
    testing_support::SpawnOptions options;
    options.error = testing_support::Redirection::file(root.path() / "stderr.txt");
    const pid_t pid =
        testing_support::spawnProcess({(bin / "brellocsvc").string(), "/nosuchcommand"}, options);
    ::unsetenv(platform::kLocationRootVariable);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string error = readFile(root.path() / "stderr.txt");
    ASSERT_TRUE(WIFEXITED(status)) << error;
    EXPECT_EQ(WEXITSTATUS(status), 1) << error;
    EXPECT_NE(error.find("\"../evil\" cannot name folders; keeping \"brelloc\""), std::string::npos)
        << error;
    EXPECT_NE(error.find("nosuchcommand is not a recognized option"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(root.path() / "evil"));
}

TEST(Launcher, ASecretReadFromStandardInputIsNeitherLoggedNorStoredInTheClear) {
    testing_support::TempDir root;
    const std::string secret = "planted-S3cret-4711";
    const std::filesystem::path input = root.path() / "input.txt";
    std::ofstream(input) << secret << "\n";
    ::setenv(platform::kLocationRootVariable, root.path().c_str(), 1);
    testing_support::SpawnOptions options;
    options.input = testing_support::Redirection::file(input);
    options.output = testing_support::Redirection::file(root.path() / "stdout.txt");
    options.error = testing_support::Redirection::file(root.path() / "stderr.txt");
    const pid_t pid = testing_support::spawnProcess(
        {BRELLOCSVC_PATH, "/dsunc", "//srv/share", "/dsuser", "ann", "/dspwd", "-"}, options);
    ::unsetenv(platform::kLocationRootVariable);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << readFile(root.path() / "stderr.txt");
    EXPECT_EQ(readFile(root.path() / "stdout.txt"),
              "Succeed in storing settings, which will be cleaned once seeding is done\n");
    std::filesystem::remove(input);
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
        if (entry.is_regular_file()) {
            ++files;
            EXPECT_EQ(readFile(entry.path()).find(secret), std::string::npos) << entry.path();
        }
    }
    EXPECT_GT(files, 2);  // the stores were written
}

class StartUp : public SettingsTestRoot {
protected:
    wxInitializer toolkit;
};

TEST_F(StartUp, AFailedLastStepStopsTheThreadsAlreadyStarted) {
    platform::SERVICE_STATUS_HANDLE handle = platform::RegisterServiceCtrlHandlerExW(
        "test", [](platform::DWORD, platform::DWORD, void*, void*) -> platform::DWORD { return 0; },
        nullptr);
    ASSERT_NE(handle, nullptr);
    testing_support::WxLogCapture log;
    BrellocApp app;
    platform::injectFault("RegisterDeviceNotificationW", 1 /* ERROR_INVALID_FUNCTION */);
    // Off the toolkit's main thread, as the hosts run it.
    bool started = true;
    Veltan::Thread([&] { started = app.OnInit(handle); }, "start-up").join();
    EXPECT_FALSE(started);
    EXPECT_FALSE(app.AnyThreadRunning());
    log.flush();
    std::string text;
    for (const auto& [level, message] : log.messages()) {
        text += message + "\n";
    }
    ExpectInOrder(text, {"Start-up: scheduler", "Start-up: volume notifications",
                         "Failed to register device notification", "Service is stopping...",
                         "Stopped: scheduler", "Stopped: pipe server", "Service stopped"});
    platform::clearInjectedFaults();
    platform::shutdownServiceControls();
    // The start-up registered the translators of the layers above the result codes: a
    // database failure is a database error, not an unexpected exception.
    try {
        throw wxSQLite3Exception(5 /* busy */, "database is locked");
    } catch (...) {
        EXPECT_EQ(TranslateCurrentException("start-up test"), EC_DATABASE_ERROR);
    }
}

TEST(UnitFile, PassesSystemdVerification) {
    const bool present = std::system("command -v systemd-analyze >/dev/null 2>&1") == 0;
    SKIP_WITHOUT_PEER(present, "systemd-analyze is not installed");
    testing_support::TempDir dir;
    // The unit names its program where the package installs it; verify against this build's.
    std::string unit = readFile(UNIT_FILE_PATH);
    const std::string installed = "/usr/lib/brelloc/brellocsvc";
    unit.replace(unit.find(installed), installed.size(), BRELLOCSVC_PATH);
    const auto path = dir.path() / "brelloc-backup.service";
    std::ofstream(path) << unit;
    const std::string command = "systemd-analyze verify --man=no '" + path.string() + "' > '" +
                                (dir.path() / "out.txt").string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << readFile(dir.path() / "out.txt");
}

}  // namespace
}  // namespace brelloc::app
