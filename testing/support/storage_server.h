// The storage test service (testing/servers/storage_server.py) as a child process.
//
// It serves plain HTTP on port() and, with TLS, HTTPS on tlsPort() with a certificate for
// localhost/127.0.0.1 signed by authority(). Objects live under root() (or a root the caller
// shares between two instances, to stand in for two hosts of one service). Tests read what the
// service received (requests(), one JSON object per line) and plant faults (faults()), as the
// script describes. Construct and use from one thread; the constructor throws
// std::runtime_error when the service cannot start; the destructor stops it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/support/certificates.h"
#include "testing/support/testing.h"

namespace testing_support {

class StorageServer {
public:
    struct Options {
        bool tls = true;
        // Objects per listing page at most.
        int pageSize = 1000;
        // Empty: a private folder.
        std::filesystem::path root;
        // The certificates of another instance (empty: its own).
        const StorageServer* certificatesOf = nullptr;
        // Answers never use a transfer coding (benchmarks against clients that cannot ask).
        bool noCompression = false;
    };

    StorageServer() : StorageServer(Options{}) {}
    explicit StorageServer(const Options& options);
    ~StorageServer();
    StorageServer(const StorageServer&) = delete;
    StorageServer& operator=(const StorageServer&) = delete;

    static bool available();

    int port() const { return m_port; }
    int tlsPort() const { return m_tlsPort; }
    std::string httpUri() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string httpsUri() const { return "https://localhost:" + std::to_string(m_tlsPort); }
    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path authority() const { return m_certificates->authority(); }
    std::filesystem::path certificate() const { return m_certificates->certificate(); }
    std::filesystem::path key() const { return m_certificates->key(); }

    // Faults for the next requests: a JSON list as the script reads it.
    void faults(const std::string& json);
    // The requests received so far, one JSON text each.
    std::vector<std::string> requests() const;
    // The stored bytes of the current version of `name` in `container` (empty when none).
    std::string stored(unsigned long long container, const std::string& name) const;

private:
    TempDir m_dir;
    std::filesystem::path m_root;
    std::shared_ptr<LocalhostCertificates> m_certificates;
    pid_t m_pid = -1;
    int m_input = -1;
    int m_port = 0;
    int m_tlsPort = 0;
};

}  // namespace testing_support
