/*
 * Runs a copy of the service's launcher in a private root against local storage and account test
 * services. The ServiceRun constructor lays out the program and its rewritten branding, Start
 * spawns it and waits for its banner, Cli runs one command to its end, and Stop signals and reaps
 * the service. Start and Cli both launch through Spawn, which lends the child the location root
 * variable. The peers must be up before a ServiceRun is built, because the branding holds their
 * ports; DemoServices keeps that order.
 */
#include "testing/support/service_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/locations.h"

namespace fs = std::filesystem;

namespace testing_support {

bool waitForExit(pid_t pid, int& status, const char* what) {
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (handle < 0) {
        ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
        return false;
    }
    // A pidfd turns readable when its process ends, so poll gives the time limit that waitpid
    // lacks.
    pollfd polled{handle, POLLIN, 0};
    const int ready =
        ::poll(&polled, 1, untilDeadline(std::chrono::steady_clock::now() + kWaitBound));
    ::close(handle);
    // Only 1 means the child ended; 0 (time up) or -1 counts as giving up. The kill is what lets
    // the blocking waitpid below return.
    if (ready != 1) {
        ADD_FAILURE() << "gave up waiting for " << what;
        ::kill(pid, SIGKILL);
    }
    return ::waitpid(pid, &status, 0) == pid && ready == 1;
}

void writeTestBranding(const fs::path& oem, const fs::path& folder, const StorageServer& storage,
                       const AccountService& account) {
    std::istringstream lines(readWhole(oem));
    std::string text, line;
    while (std::getline(lines, line)) {
        // A match at position 0 is a prefix test, and the trailing space keeps longer numbers out.
        // With TLS port 8443 the line becomes "string - 20535 localhost:8443".
        if (line.rfind("string - 20535 ", 0) == 0) {
            line = "string - 20535 localhost:" + std::to_string(storage.tlsPort());
        } else if (line.rfind("string - 20536 ", 0) == 0) {
            line = "string - 20536 " + account.uri("/");
        }
        // getline drops the newline, so it is put back; a last line without one gains it.
        text += line + "\n";
    }
    writeWhole(folder / "oem.dat", text);
    // PEM files may be joined, so one bundle covers both services' authorities.
    writeWhole(folder / "cacerts.pem",
               readWhole(storage.authority()) + readWhole(account.authority()));
}

ServiceRun::ServiceRun(const fs::path& service, const StorageServer& storage,
                       const AccountService& account) {
    fs::create_directories(m_bin);
    fs::copy_file(service, m_bin / "brellocsvc");
    // The proxy script helper, which the service looks for beside itself.
    if (fs::exists(service.parent_path() / "brellocpac")) {
        fs::copy_file(service.parent_path() / "brellocpac", m_bin / "brellocpac");
    }
    // Like the helper above, the images are optional; a missing launcher makes copy_file throw.
    if (fs::exists(service.parent_path() / "images")) {
        fs::copy(service.parent_path() / "images", m_bin / "images", fs::copy_options::recursive);
    }
    writeTestBranding(service.parent_path() / "oem.dat", m_bin, storage, account);
}

ServiceRun::~ServiceRun() {
    // Harmless after an explicit Stop, which leaves m_pid at -1.
    Stop();
}

void ServiceRun::Start() {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child, apart from the copy made as its
    // standard output.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    SpawnOptions options;
    options.output = Redirection::descriptor(out[1]);
    options.error = Redirection::appendTo(root() / "stderr.txt");
    // The parent's write end is closed right after this, so a child that dies early shows as end
    // of file and not as a full wait.
    m_pid = Spawn({"/d"}, options);
    ::close(out[1]);
    std::string banner;
    // Set once for the whole banner, so a slow trickle of bytes does not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    pollfd polled{out[0], POLLIN, 0};
    char c;
    while (banner.find('\n') == std::string::npos &&
           ::poll(&polled, 1, untilDeadline(deadline)) == 1 && ::read(out[0], &c, 1) == 1) {
        banner += c;
    }
    ::close(out[0]);
    // A timeout or early end leaves the banner short and fails here. The assertion returns from
    // Start only; the calling test goes on.
    ASSERT_EQ(banner, "Running as a process... Hit Ctrl+C to stop.\n") << Log();
}

int ServiceRun::Stop(int signal) {
    // kill would take 0 or -1 as a whole set of processes.
    if (m_pid <= 0) {
        return -1;
    }
    ::kill(m_pid, signal);
    int status = 0;
    const bool ended = waitForExit(m_pid, status, "the service's end");
    m_pid = -1;
    // This is the raw wait status, not an exit code: a death by SIGTERM gives 15.
    return ended ? status : -1;
}

// Input and output go through files, so the child cannot block on a full pipe while the test
// waits. Each call overwrites them, so CliOutput shows the latest run only.
int ServiceRun::Cli(const std::vector<std::string>& args, const std::string& input) {
    writeWhole(m_scratch / "in.txt", input);
    SpawnOptions options;
    options.input = Redirection::file(m_scratch / "in.txt");
    options.output = Redirection::file(m_scratch / "out.txt");
    options.error = Redirection::sameAsOutput();
    const pid_t pid = Spawn(args, options);
    int status = 0;
    if (!waitForExit(pid, status, "the command line's end")) {
        return -1;
    }
    // A death by signal maps to 128 plus its number, as in a shell: SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ServiceRun::CliOutput() const {
    return readWhole(m_scratch / "out.txt");
}

std::string ServiceRun::Log() const {
    // A file that does not exist yet reads as empty text.
    return readWhole(dataFolder() / "logs/brelloc.log") + readWhole(root() / "stderr.txt");
}

pid_t ServiceRun::Spawn(const std::vector<std::string>& args, const SpawnOptions& options,
                        const fs::path& program) {
    std::vector<std::string> argv{program.empty() ? (m_bin / "brellocsvc").string()
                                                  : program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const char* const before = std::getenv(platform::kLocationRootVariable);
    // Copied because the setenv below may invalidate the pointer from getenv.
    const std::string kept = before == nullptr ? std::string() : before;
    ::setenv(platform::kLocationRootVariable, root().c_str(), 1);
    // The child takes its environment at this moment, so the variable can be put back straight
    // after. A null `before` is unset again, while an empty value is restored as empty.
    const pid_t pid = spawnProcess(argv, options);
    if (before == nullptr) {
        ::unsetenv(platform::kLocationRootVariable);
    } else {
        ::setenv(platform::kLocationRootVariable, kept.c_str(), 1);
    }
    return pid;
}

DemoPeers::DemoPeers(const std::string& params, const std::string& newMachine,
                     const std::string& account) {
    // Rows from `params` follow the defaults in the same INSERT OR REPLACE, so a repeated name
    // overwrites the earlier row. The SQL stands in double quotes for the shell, so `params` must
    // not hold double quotes, dollar signs or backquotes.
    runCommand("sqlite3 '" + (m_scratch / "config.db").string() +
               "' \"CREATE TABLE params (name TEXT NOT NULL PRIMARY KEY, value NOT NULL,"
               " forced INTEGER NOT NULL); INSERT OR REPLACE INTO params VALUES"
               " ('userinfo.allowed_encryption_key_sources',"
               " 'DEFAULT,CUSTOMFROMFILE,CUSTOMFROMTEXTBOX', 0), ('options.speedcap', '-1', 0)" +
               (params.empty() ? std::string() : ", " + params) + ";\"");
    m_storage = std::make_unique<StorageServer>();
    // Each optional fragment brings its own leading comma, so empty arguments still leave valid
    // JSON.
    m_account = std::make_unique<AccountService>(
        "{\"users\": [{\"user\": \"demo@example.com\", \"password\": \"demo\"}],"
        " \"new_machines\": {\"quota\": 10737418240" +
        (newMachine.empty() ? std::string() : ", " + newMachine) +
        "},"
        " \"config\": {\"body_file\": \"" +
        (m_scratch / "config.db").string() + "\"}" +
        (account.empty() ? std::string() : ", " + account) + "}");
}

DemoPeers::~DemoPeers() = default;

DemoServices::DemoServices(const fs::path& service, const std::string& params,
                           const std::string& newMachine, const std::string& accountState)
    : m_peers(params, newMachine, accountState) {
    // This does not start the service; tests call service().Start(). The variable set next points
    // this process at the same root.
    m_service = std::make_unique<ServiceRun>(service, storage(), account());
    ::setenv(platform::kLocationRootVariable, m_service->root().c_str(), 1);
}

DemoServices::~DemoServices() {
    // Stops the service while its peers still run.
    m_service.reset();
    ::unsetenv(platform::kLocationRootVariable);
}

int DemoServices::Activate(const std::string& key) {
    // The password and the key text travel as two lines of standard input, in that order, so `key`
    // must not contain a newline.
    return m_service->Cli({"/activate", "demo@example.com", "-", "/customkeytext", "-"},
                          "demo\n" + key + "\n");
}

}  // namespace testing_support
