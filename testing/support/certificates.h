// Test certificates made by the openssl command-line tool in a private temporary folder, and
// `openssl s_server` serving one of them.
//
// A test makes certificate authorities and key requests, then signs leaves with them; each
// item is found by name: path("x.pem") for a certificate, path("x.key") for its key. The
// object owns the folder and removes it at destruction. Not thread-safe; throws
// std::runtime_error when the tool fails.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/support/testing.h"

namespace testing_support {

class TestCertificates {
public:
    TestCertificates();

    // A self-signed authority `name`.pem/.key with the given subject (e.g. "/CN=Test\\ CA").
    void makeAuthority(const std::string& name, const std::string& subject);
    // A key and certificate request `name`.key/.csr.
    void makeRequest(const std::string& name, const std::string& subject);
    // Signs `request` with authority `ca` into `name`.pem (and `name`.key, a copy of the
    // request's key). `altNames` like "DNS:localhost,IP:127.0.0.1" (empty: none); `dates`
    // are openssl ca options such as "-days 30" or "-startdate ... -enddate ...".
    void sign(const std::string& name, const std::string& request, const std::string& ca,
              const std::string& altNames, const std::string& dates = "-days 30");

    std::filesystem::path path(const std::string& name) const { return m_dir / name; }

private:
    void run(const std::string& command);

    TempDir m_dir;
};

// A test authority "ca" and a leaf "server" signed by it for localhost and 127.0.0.1.
class LocalhostCertificates : public TestCertificates {
public:
    LocalhostCertificates();
    std::filesystem::path authority() const { return path("ca.pem"); }
    std::filesystem::path certificate() const { return path("server.pem"); }
    std::filesystem::path key() const { return path("server.key"); }
};

// `openssl s_server` on a free loopback port with the certificate and key `name` of `certs`,
// serving one connection in `mode` (e.g. {"-www"}, {"-rev"}; empty: what send() writes goes to
// the client); killed at destruction. Throws std::runtime_error when it does not start.
class TlsServer {
public:
    TlsServer(const TestCertificates& certs, const std::string& name,
              const std::vector<std::string>& mode = {});
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    int port() const { return m_port; }
    // Writes `text` to the server's standard input; throws std::runtime_error when it cannot.
    void send(const std::string& text);
    // Ends the server at once: its socket closes without a TLS close_notify.
    void kill(int signal = SIGKILL);

private:
    void start(const TestCertificates& certs, const std::string& name,
               const std::vector<std::string>& mode);

    TempDir m_dir;
    pid_t m_pid = -1;
    int m_input = -1;
    int m_port = 0;
};

}  // namespace testing_support
