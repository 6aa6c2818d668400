/*
 * Tests the service control helper against launchers faked on Unix sockets in a temporary location
 * root, then junctions and snapshot path mapping. The fake serves requests on its own thread and
 * logs each one, so tests can compare the exact sequence a client sent. The location root is an
 * environment variable shared by the process; it has to be set before a socket path is computed
 * and is unset after each test that uses it. The trust test forks real processes, because the
 * identity of both ends is what it varies.
 */
#include "service/helpers/servicecontrol.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/errors.h"
#include "platform/filesystem.h"
#include "platform/locations.h"
#include "platform/servicecontrol.h"
#include "service/helpers/junction.h"
#include "service/helpers/snapshotpaths.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;

// Launchers of a few services on their control sockets, answering as the real launcher does.
// A stop goes through "stop pending" for one status query before the service is stopped.
class FakeLaunchers {
public:
    // The answers are error codes as text, with "0" for success. A given stopAnswer replaces the
    // normal reply and leaves the state as it is.
    struct Service {
        platform::DWORD state;
        std::string startAnswer = "0";
        std::string stopAnswer;  // empty: as the state says
    };

    // Every socket is bound and listening before the thread starts, so a client may connect as
    // soon as the constructor returns and waits in the backlog until it is served. The location
    // root must already be set, as the socket paths depend on it.
    FakeLaunchers(std::map<std::string, Service> services) : m_services(std::move(services)) {
        fs::create_directories(platform::runtimeDir());
        for (const auto& [name, service] : m_services) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string path = platform::serviceControlSocket(name);
            std::strcpy(address.sun_path, path.c_str());
            EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
            EXPECT_EQ(0, ::listen(fd, 8));
            m_listeners[fd] = name;
        }
        // The poll in Run has no timeout, so a byte in this pipe is what wakes it for the
        // shutdown.
        EXPECT_EQ(0, ::pipe(m_stop));
        m_thread = std::thread([this] { Run(); });
    }
    ~FakeLaunchers() {
        ::write(m_stop[1], "x", 1);
        // The thread uses the listeners and the pipe until it has ended, so they are closed only
        // after the join.
        m_thread.join();
        for (const auto& [fd, name] : m_listeners)
            ::close(fd);
        ::close(m_stop[0]);
        ::close(m_stop[1]);
    }
    std::vector<std::string> log() {
        std::lock_guard lock(m_mutex);
        return m_log;
    }

private:
    void Run() {
        while (true) {
            std::vector<pollfd> fds = {{m_stop[0], POLLIN, 0}};
            for (const auto& [fd, name] : m_listeners)
                fds.push_back({fd, POLLIN, 0});
            ::poll(fds.data(), fds.size(), -1);
            // Slot 0 is the stop pipe and is tested first, so a shutdown does not wait for pending
            // connections.
            if (fds[0].revents != 0)
                return;
            for (std::size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents & POLLIN)
                    Serve(fds[i].fd, m_listeners[fds[i].fd]);
        }
    }
    // A connection carries a single request and is closed after the answer. Connections are served
    // one after another, so a client that sends nothing holds up the rest.
    void Serve(int listener, const std::string& name) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        char buffer[64] = {};
        const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
        std::string request(buffer, got > 0 ? static_cast<size_t>(got) : 0);
        // Drops the newline that ends a request, so that the comparisons and the log see the bare
        // word.
        if (!request.empty())
            request.pop_back();
        // After construction only this thread touches the services, so they need no lock; the log
        // is read by the test's thread and does.
        Service& service = m_services[name];
        std::string answer;
        if (request == "stop") {
            if (!service.stopAnswer.empty())
                answer = service.stopAnswer;
            else if (service.state == platform::SERVICE_RUNNING)
                answer = "0", service.state = platform::SERVICE_STOP_PENDING;
            else
                answer = "1062";
        } else if (request == "start") {
            answer = service.startAnswer;
            if (answer == "0")
                service.state = platform::SERVICE_RUNNING;
        } else if (request == "status") {
            // The answer is built before the state moves on. The first query after a stop
            // therefore reports "stop pending" and the second "stopped", which makes a successful
            // Stop log two status requests.
            answer = "0 " + std::to_string(service.state);
            if (service.state == platform::SERVICE_STOP_PENDING)
                service.state = platform::SERVICE_STOPPED;
        }
        {
            // Logged before the answer is sent, so once a client has its reply, the request is
            // sure to be in the log.
            std::lock_guard lock(m_mutex);
            m_log.push_back(name + " " + request);
        }
        answer += "\n";
        ::write(fd, answer.data(), answer.size());
        ::close(fd);
    }

    std::map<std::string, Service> m_services;
    std::map<int, std::string> m_listeners;
    int m_stop[2];
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_log;
};

// Points the location root at a fresh folder for each test, so the sockets never meet those of the
// real system, and silences the log for expected failures.
class ServiceControlTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv(platform::kLocationRootVariable, root.path().c_str(), 1); }
    void TearDown() override { ::unsetenv(platform::kLocationRootVariable); }
    testing_support::TempDir root;
    wxInitializer toolkit;
    wxLogNull quiet;
};

// "idle" answers 1062 and "notinstalled" has no socket. Both count as stopped, yet neither is
// started again. The inner scope ends before the log is read, so that the destructor's restarts
// are in it.
TEST_F(ServiceControlTest, RestartsWhatItStoppedInOrder) {
    FakeLaunchers launchers({{"ntfrs", {platform::SERVICE_RUNNING, "0", ""}},
                             {"dfsr", {platform::SERVICE_RUNNING, "0", ""}},
                             {"idle", {platform::SERVICE_STOPPED, "0", ""}}});
    {
        ServiceControl control;
        EXPECT_TRUE(control.Stop("ntfrs"));
        EXPECT_TRUE(control.Stop("idle"));
        EXPECT_TRUE(control.Stop("dfsr"));
        EXPECT_TRUE(control.Stop("notinstalled"));
    }
    EXPECT_EQ(launchers.log(),
              (std::vector<std::string>{"ntfrs stop", "ntfrs status", "ntfrs status", "idle stop",
                                        "dfsr stop", "dfsr status", "dfsr status", "ntfrs start",
                                        "dfsr start"}));
}

TEST_F(ServiceControlTest, FailuresAreResults) {
    FakeLaunchers launchers({{"refuses", {platform::SERVICE_RUNNING, "0", "5"}},
                             {"nostart", {platform::SERVICE_RUNNING, "1053", ""}},
                             {"fine", {platform::SERVICE_RUNNING, "0", ""}}});
    // Declared after the launchers and so destroyed before them, while they can still answer the
    // restarts of its destructor.
    ServiceControl control;
    EXPECT_FALSE(control.Stop("refuses"));
    EXPECT_TRUE(control.Stop("nostart"));
    EXPECT_TRUE(control.Stop("fine"));
    EXPECT_FALSE(control.RestartStopped());
    const auto log = launchers.log();
    // The log is copied before the destructor runs, so its last two entries come from the explicit
    // restart: the failure of "nostart" did not keep "fine" from being started.
    EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
              (std::vector<std::string>{"nostart start", "fine start"}));
}

TEST(NoLauncher, MeansNotInstalled) {
    testing_support::TempDir root;
    ::setenv(platform::kLocationRootVariable, root.path().c_str(), 1);
    EXPECT_FALSE(platform::stopService("absent"));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_SERVICE_DOES_NOT_EXIST);
    platform::DWORD state = 0;
    // A name that would lead out of the socket folder gets an error of its own, not the one for a
    // missing service.
    EXPECT_FALSE(platform::queryServiceState("../escape", &state));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_NAME);
    ::unsetenv(platform::kLocationRootVariable);
}

// Runs `body` in a child of uid and gid `uid` (itself when 0) and returns its exit status.
int RunAs(uid_t uid, const std::function<int()>& body) {
    if (uid == 0)
        return body();
    const pid_t child = ::fork();
    if (child == 0) {
        // Groups go first, because a process that has given up uid 0 may no longer change them.
        // The child leaves through _exit, so it does not run the exit handlers and static
        // destructors copied from the test process.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status and gives -1, which no body here returns.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LauncherTrust, OnlyRootOrTheCallersOwnUserIsBelieved) {
    struct Case {
        uid_t launcher;
        uid_t client;
        bool believed;
    } cases[] = {
        {0, 0, true},     {65534, 0, false},  // a user's socket in the service's place
        {0, 65534, true}, {65534, 65534, true}, {65533, 65534, false},
    };
    testing_support::TempDir root;
    // Some clients run as uid 65534 and must be able to pass through the folder to reach the
    // socket.
    fs::permissions(root.path(), fs::perms(0755));
    ::setenv(platform::kLocationRootVariable, root.path().c_str(), 1);
    fs::create_directories(platform::runtimeDir());
    const std::string name = "trusted";
    const std::string path = platform::serviceControlSocket(name);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.launcher) + " answering " + std::to_string(c.client));
        ::unlink(path.c_str());
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        // The parent binds in every case, so the socket file's owner is the same throughout and
        // only the identity of the listening process differs.
        ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
        // Connecting needs write permission on the socket file. Without this an unprivileged
        // client would be turned away by the file mode and the case would prove nothing about
        // trust.
        ASSERT_EQ(0, ::chmod(path.c_str(), 0666));
        // Tells the parent that the launcher is listening; a client that came earlier would be
        // refused and see no launcher at all.
        int ready[2];
        ASSERT_EQ(0, ::pipe(ready));
        // The peer's identity is the one it had when it began to listen.
        const pid_t launcher = ::fork();
        if (launcher == 0) {
            if ((c.launcher != 0 && (::setresgid(c.launcher, c.launcher, c.launcher) != 0 ||
                                     ::setresuid(c.launcher, c.launcher, c.launcher) != 0)) ||
                ::listen(listener, 1) != 0 || ::write(ready[1], "r", 1) != 1)
                ::_exit(1);
            // Serves one connection and reports success with state 4, running, without looking at
            // the request. A client that gets another result has therefore rejected the launcher,
            // not the answer.
            const int fd = ::accept(listener, nullptr, nullptr);
            char buffer[16];
            (void)::read(fd, buffer, sizeof buffer);
            (void)::write(fd, "0 4\n", 4);
            ::_exit(0);
        }
        ::close(listener);
        char byte;
        ASSERT_EQ(1, ::read(ready[0], &byte, 1));
        ::close(ready[0]);
        ::close(ready[1]);
        // The exit status tells the outcomes apart: 0 running, 1 not installed, 2 another state, 3
        // another error. A launcher that is not believed must look just like a missing one, hence
        // 1.
        const int asked = RunAs(c.client, [&] {
            platform::DWORD state = 0;
            if (platform::queryServiceState(name, &state))
                return state == platform::SERVICE_RUNNING ? 0 : 2;
            return platform::GetLastError() == platform::ERROR_SERVICE_DOES_NOT_EXIST ? 1 : 3;
        });
        EXPECT_EQ(asked, c.believed ? 0 : 1);
        int status = 0;
        // The launcher ends only after accepting a connection, so this wait relies on the client
        // connecting even when it then disbelieves the peer.
        EXPECT_EQ(::waitpid(launcher, &status, 0), launcher);
    }
    ::unsetenv(platform::kLocationRootVariable);
}

// The stored target is the cleaned path: no trailing slash and no "." or ".." steps, while the
// root stays "/". The folder x is never created, so cleaning must not need it to exist.
TEST(Junctions, AreLinksToAbsoluteFolders) {
    testing_support::TempDir temp;
    const fs::path target = temp / "target";
    fs::create_directories(target);
    struct Case {
        std::string given;
        std::string stored;
    } cases[] = {
        {target.string() + "/", target.string()},
        {target.string() + "/./x/..//", target.string()},
        {"/", "/"},
    };
    int index = 0;
    for (const auto& c : cases) {
        const fs::path junction = temp / ("j" + std::to_string(index++));
        ASSERT_TRUE(
            CreateJunction(wxString::FromUTF8(junction.string()), wxString::FromUTF8(c.given)))
            << c.given;
        EXPECT_EQ(fs::read_symlink(junction).string(), c.stored);
        wxString read;
        EXPECT_TRUE(ReadJunctionTarget(read, wxString::FromUTF8(junction.string())));
        EXPECT_EQ(read.utf8_string(), c.stored);
    }
    // An empty folder becomes the junction; a folder with content does not.
    fs::create_directories(temp / "empty");
    EXPECT_TRUE(CreateJunction(wxString::FromUTF8((temp / "empty").string()), "/"));
    EXPECT_TRUE(fs::is_symlink(temp / "empty"));
    // The content must survive the refused call, which the check after it confirms.
    fs::create_directories(temp / "full" / "x");
    EXPECT_FALSE(CreateJunction(wxString::FromUTF8((temp / "full").string()), "/"));
    EXPECT_TRUE(fs::is_directory(temp / "full" / "x"));

    // Starts with old text to show that a failed read empties the output instead of leaving it.
    wxString read = "stale";
    EXPECT_FALSE(ReadJunctionTarget(read, wxString::FromUTF8(target.string())));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(read.empty());
}

TEST(SnapshotPaths, MapThroughTheVolume) {
    testing_support::TempDir temp;
    const fs::path file = temp / "dir" / "file";
    fs::create_directories(file.parent_path());
    std::string mountPoint, device;
    ASSERT_TRUE(platform::volumeOfPath(file.parent_path().string(), &mountPoint, &device));
    VolumePathMap map;
    // No volume has been added yet, so even an existing folder maps to nothing.
    EXPECT_EQ(map.MapPath(wxString::FromUTF8(file.parent_path().string())), "");
    map.m_volumes[wxString::FromUTF8(mountPoint)] = "/snapshots/s1/";
    // The part below the mount point keeps its leading slash: with /tmp mounted, /tmp/a/dir leaves
    // /a/dir and maps to /snapshots/s1/a/dir. For the mount point "/" the whole path is kept,
    // since cutting one character would lose that slash.
    const std::string rest = mountPoint == "/"
                                 ? file.parent_path().string()
                                 : file.parent_path().string().substr(mountPoint.size());
    EXPECT_EQ(map.MapPath(wxString::FromUTF8(file.parent_path().string())),
              wxString::FromUTF8("/snapshots/s1" + rest));
    // The volume is mapped by now, yet a path whose folder does not exist still gives an empty
    // result.
    EXPECT_EQ(map.MapPath(wxString::FromUTF8((temp / "missing" / "x").string())), "");
}

}  // namespace
