// A real SOCKS server for tests: danted (Debian package dante-server) as a child process.
//
// Danted runs its own danted in the foreground on a free loopback port, with configuration, pid
// file and log in a private TempDir. It serves SOCKS 4 and 5 without authentication to
// loopback clients, to any destination; with a non-zero `blockedPort` it refuses every request
// for 127.0.0.1:blockedPort. Started as root it keeps root only for binding and runs its workers
// as nobody; started as anyone else it runs as that user. The whole process group is ended at
// destruction. Construct and use from one thread; a failed start leaves running() false (the
// log says why). Tests skip when available() is false.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "testing/support/testing.h"

namespace testing_support {

class Danted {
public:
    static constexpr const char* kProgram = "/usr/sbin/danted";

    explicit Danted(std::uint16_t blockedPort = 0);
    ~Danted();
    Danted(const Danted&) = delete;
    Danted& operator=(const Danted&) = delete;

    static bool available();

    bool running() const { return m_pid > 0; }
    std::uint16_t port() const { return m_port; }
    std::string uri() const { return "socks://127.0.0.1:" + std::to_string(m_port); }
    std::string log() const { return readWhole(m_dir / "danted.log"); }

private:
    void start(std::uint16_t port);
    void stop();

    std::uint16_t m_blockedPort;
    TempDir m_dir;
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
};

}  // namespace testing_support
