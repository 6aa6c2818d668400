#include "testing/support/dante.h"
#include "testing/support/announcing_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace testing_support {

Danted::Danted(std::uint16_t blockedPort) : m_blockedPort(blockedPort) {
    // Another process may take the free port before danted binds it: try a few.
    for (int attempt = 0; attempt < 5 && m_pid < 0; ++attempt) {
        start(static_cast<std::uint16_t>(freeLoopbackPort()));
    }
}

Danted::~Danted() {
    stop();
}

bool Danted::available() {
    return std::filesystem::exists(kProgram);
}

void Danted::start(std::uint16_t port) {
    std::string config =
        "logoutput: stderr\n"
        "internal: 127.0.0.1 port = " +
        std::to_string(port) +
        "\n"
        "external: 127.0.0.1\n"
        "socksmethod: none\n"
        "clientmethod: none\n";
    if (::geteuid() == 0) {
        config += "user.privileged: root\nuser.unprivileged: nobody\n";
    }
    config += "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    if (m_blockedPort != 0) {
        config += "socks block { from: 0.0.0.0/0 to: 127.0.0.1/32 port = " +
                  std::to_string(m_blockedPort) + " }\n";
    }
    config += "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    writeWhole(m_dir / "danted.conf", config);

    std::string conf = (m_dir / "danted.conf").string();
    std::string pidFile = (m_dir / "danted.pid").string();
    SpawnOptions options;
    options.output = Redirection::appendTo(m_dir / "danted.log");
    options.error = Redirection::sameAsOutput();
    options.newProcessGroup = true;  // see stop()
    pid_t pid = -1;
    try {
        pid = spawnProcess({kProgram, "-f", conf, "-p", pidFile, "-N", "1"}, options);
    } catch (const std::runtime_error&) {
        return;
    }
    // Ready once it accepts; it exits when the port was taken meanwhile or the configuration is
    // refused.
    if (waitUntilReady(pid, [port] { return loopbackAccepts(port); })) {
        m_pid = pid;
        m_port = port;
    }
}

// danted forks its workers into our process group; ending the group ends them all.
void Danted::stop() {
    if (m_pid > 0) {
        terminateProcess(m_pid, SIGTERM, true);
        m_pid = -1;
    }
}

}  // namespace testing_support
