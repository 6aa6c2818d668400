/*
 * Runs a private smbd on loopback, with everything it keeps under one temporary folder. The
 * constructor makes the folders and the user map, then tries ports until one start succeeds. Each
 * start writes smb.conf, adds the user if there is no password database yet, launches smbd and
 * waits for its port to accept. Only then is m_pid set, and running(), the retry loop and the
 * destructor all go by it.
 */
#include "testing/support/samba_server.h"
#include "testing/support/announcing_child.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {

namespace {

// The name of the effective user's account, or "root" when the system has no entry for that id.
std::string unixUser() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr ? entry->pw_name : "root";
}

}  // namespace

SambaServer::SambaServer() {
    // Apart from share, these are the folders smb.conf gives smbd for its own state.
    for (const char* folder : {"share", "private", "lock", "state", "cache", "pid", "ncalrpc"}) {
        std::filesystem::create_directories(m_dir / folder);
    }
    // The test's logon name maps to the account running smbd's share access.
    writeWhole(m_dir / "users.map", unixUser() + " = " + user() + "\n");
    // Another process may take the free port before smbd binds it: try a few.
    for (int attempt = 0; attempt < 5 && m_pid < 0; ++attempt) {
        // A failed start leaves m_pid at -1 and the loop goes on with another port; after five
        // failures the server stays not running.
        start(static_cast<std::uint16_t>(freeLoopbackPort()));
    }
}

SambaServer::~SambaServer() {
    if (m_pid > 0) {
        // Ends the group that start made, so the children smbd forked for its connections go too.
        terminateProcess(m_pid, SIGTERM, true);
    }
}

bool SambaServer::available() {
    return std::filesystem::exists(kProgram) && std::filesystem::exists(kPasswordProgram);
}

std::string SambaServer::log() const {
    return readWhole(m_dir / "smbd.log");
}

// The password goes through a pipe to smbpasswd's standard input (twice: new and repeated).
bool SambaServer::addUser() {
    int fds[2];
    // Close-on-exec keeps smbpasswd from inheriting the write end, which would stop it from ever
    // seeing the end of its input.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    const std::string input = password() + "\n" + password() + "\n";
    // Two short lines fit in the pipe's buffer, so this write finishes although nobody is reading
    // yet.
    const bool written =
        ::write(fds[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
    ::close(fds[1]);
    SpawnOptions options;
    options.input = Redirection::descriptor(fds[0]);
    options.output = Redirection::appendTo(m_dir / "smbd.log");
    options.error = Redirection::sameAsOutput();
    pid_t pid = -1;
    try {
        // The password is stored under the Unix account, since the user map turns the logon name
        // into that one. The -c option makes smbpasswd use the private database named in smb.conf.
        pid = spawnProcess(
            {kPasswordProgram, "-c", (m_dir / "smb.conf").string(), "-a", "-s", unixUser()},
            options);
    } catch (const std::runtime_error&) {
    }
    ::close(fds[0]);
    int status = 0;
    // The test of pid comes before waitpid, to which -1 would mean any child.
    return written && pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

void SambaServer::start(std::uint16_t port) {
    const std::string root = m_dir.path().string();
    // Written anew for each try because the port is in it, and before addUser, which reads it.
    writeWhole(m_dir / "smb.conf",
               "[global]\n"
               "  workgroup = TESTGROUP\n"
               "  server role = standalone server\n"
               "  interfaces = 127.0.0.1\n"
               "  bind interfaces only = yes\n"
               "  smb ports = " +
                   std::to_string(port) +
                   "\n"
                   "  private dir = " +
                   root +
                   "/private\n"
                   "  lock directory = " +
                   root +
                   "/lock\n"
                   "  state directory = " +
                   root +
                   "/state\n"
                   "  cache directory = " +
                   root +
                   "/cache\n"
                   "  pid directory = " +
                   root +
                   "/pid\n"
                   "  ncalrpc dir = " +
                   root +
                   "/ncalrpc\n"
                   "  passdb backend = tdbsam:" +
                   root +
                   "/private/passdb.tdb\n"
                   "  username map = " +
                   root +
                   "/users.map\n"
                   "  map to guest = never\n"
                   "  restrict anonymous = 2\n"
                   "  load printers = no\n"
                   "  printing = bsd\n"
                   "  printcap name = /dev/null\n"
                   "  disable spoolss = yes\n"
                   "[share]\n"
                   "  path = " +
                   root +
                   "/share\n"
                   "  read only = no\n"
                   "  guest ok = no\n");
    // A later try finds the database already there and skips adding the user.
    if (!std::filesystem::exists(m_dir / "private" / "passdb.tdb") && !addUser()) {
        return;
    }
    SpawnOptions options;
    options.output = Redirection::appendTo(m_dir / "smbd.log");
    options.error = Redirection::sameAsOutput();
    options.newProcessGroup = true;  // smbd forks a child per connection
    pid_t pid = -1;
    try {
        // Kept in the foreground by -F, smbd remains the process whose pid is held here, and
        // --no-process-group leaves it in the group made for it above.
        pid = spawnProcess({kProgram, "-F", "--no-process-group", "--debug-stdout", "-d1",
                            "--configfile=" + (m_dir / "smb.conf").string()},
                           options);
    } catch (const std::runtime_error&) {
        return;
    }
    if (waitUntilReady(pid, [port] { return loopbackAccepts(port); })) {
        m_pid = pid;
        m_port = port;
    }
}

}  // namespace testing_support
