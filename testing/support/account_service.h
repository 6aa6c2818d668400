// The test account service (testing/servers/account_service.py) as a child process: account,
// sign-on and bandwidth-on-demand paths over HTTPS on a free loopback port, with a certificate
// for localhost and 127.0.0.1 signed by authority().
//
// The caller gives the service's data as JSON text (the members are described in the script);
// requests() lists what the service received, one JSON object per request, in arrival order.
// Construct and use from one thread; the constructor throws std::runtime_error when the service
// cannot start. Tests skip with SKIP_WITHOUT_ACCOUNT_SERVICE() when the script, python3 or its
// oauthlib is missing (and fail instead under CI=true, like any missing peer).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/support/certificates.h"
#include "testing/support/testing.h"

namespace testing_support {

class AccountService {
public:
    explicit AccountService(const std::string& stateJson);
    ~AccountService();
    AccountService(const AccountService&) = delete;
    AccountService& operator=(const AccountService&) = delete;

    static bool available();
    // Debian's Python when it has oauthlib (the service's and OAuth checks' module); else empty.
    static const std::string& python();
    // Why the service cannot run here; empty when it can.
    static std::string missing();
    int port() const { return m_port; }
    // "https://localhost:<port>" followed by `path`.
    std::string uri(const std::string& path = std::string()) const;
    std::filesystem::path authority() const { return m_certificates.authority(); }
    // One JSON object per request received so far: method, path, query (as sent), headers
    // (names in lower case), body.
    std::vector<std::string> requests() const;

private:
    TempDir m_dir;
    LocalhostCertificates m_certificates;
    pid_t m_pid = -1;
    int m_input = -1;
    int m_port = 0;
};

}  // namespace testing_support

#define SKIP_WITHOUT_ACCOUNT_SERVICE()                                \
    SKIP_WITHOUT_PEER(::testing_support::AccountService::available(), \
                      ::testing_support::AccountService::missing())
