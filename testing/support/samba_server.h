// A real SMB server for tests: smbd (Debian package samba) as a child process on a free
// loopback port, with its configuration, state folders, password database and log in a
// private TempDir, never touching the machine's Samba set-up.
//
// It serves one share, "share" (the folder sharePath()), to one user, user() with password(),
// who maps to the Unix account running the test; guests and anonymous logons are refused.
// Passwords reach smbpasswd on its standard input, never its command line. The whole process
// group is ended at destruction. Construct and use from one thread; a failed start leaves
// running() false and log() says why. Tests skip when available() is false.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "testing/support/testing.h"

namespace testing_support {

class SambaServer {
public:
    static constexpr const char* kProgram = "/usr/sbin/smbd";
    static constexpr const char* kPasswordProgram = "/usr/bin/smbpasswd";

    SambaServer();
    ~SambaServer();
    SambaServer(const SambaServer&) = delete;
    SambaServer& operator=(const SambaServer&) = delete;

    static bool available();

    bool running() const { return m_pid > 0; }
    std::uint16_t port() const { return m_port; }
    // "//127.0.0.1/share"
    std::string share() const { return "//127.0.0.1/share"; }
    std::filesystem::path sharePath() const { return m_dir / "share"; }
    std::string user() const { return "ann"; }
    std::string password() const { return "s3cret pass"; }
    std::string log() const;

private:
    bool addUser();
    void start(std::uint16_t port);

    TempDir m_dir;
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
};

}  // namespace testing_support

#define SKIP_WITHOUT_SAMBA()                                       \
    SKIP_WITHOUT_PEER(::testing_support::SambaServer::available(), \
                      "samba is not installed (scripts/install-deps.sh installs it)")
