/*
 * Runs the openssl tool in a temporary folder to issue certificates, and keeps an openssl s_server
 * child that serves one of them. The constructor lays out the files that openssl ca needs; an
 * authority and a request must then exist before sign() combines them by name. TlsServer takes the
 * finished files by path, starts the child with a pipe as its input, and owns the child and the
 * pipe's write end only once the child reports that it listens.
 */
#include "testing/support/certificates.h"
#include "testing/support/announcing_child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

TestCertificates::TestCertificates() {
    // openssl ca needs an existing database and serial file, so an empty index and a first serial
    // of 01 are written up front. Their paths in ca.cnf are relative, which is why run() enters
    // the folder first.
    fs::create_directories(m_dir / "db");
    std::ofstream(m_dir / "db/index.txt");
    std::ofstream(m_dir / "db/serial") << "01\n";
    // With copy_extensions set to none, alternative names asked for in a request are ignored and
    // only the file written by sign() sets them. With unique_subject set to no, one subject can be
    // signed repeatedly.
    std::ofstream(m_dir / "ca.cnf") << "[ca]\ndefault_ca = test\n[test]\n"
                                       "database = db/index.txt\nnew_certs_dir = db\n"
                                       "serial = db/serial\ndefault_md = sha256\n"
                                       "policy = any\nunique_subject = no\n"
                                       "copy_extensions = none\n[any]\n"
                                       "commonName = optional\norganizationName = optional\n";
}

void TestCertificates::makeAuthority(const std::string& name, const std::string& subject) {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
        name + ".key -out " + name + ".pem -days 30 -subj " + subject);
}

void TestCertificates::makeRequest(const std::string& name, const std::string& subject) {
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
        ".key -out " + name + ".csr -subj " + subject);
}

void TestCertificates::sign(const std::string& name, const std::string& request,
                            const std::string& ca, const std::string& altNames,
                            const std::string& dates) {
    std::string ext = name + ".ext";
    std::ofstream(m_dir / ext) << (altNames.empty() ? "" : "subjectAltName=" + altNames) << "\n";
    run("openssl ca -batch -config ca.cnf -notext -cert " + ca + ".pem -keyfile " + ca + ".key " +
        dates + " -in " + request + ".csr -out " + name + ".pem -extfile " + ext);
    // When both names match, as for "server", the key is already in place, and copying a file onto
    // itself would throw.
    if (name != request) {
        fs::copy_file(m_dir / (request + ".key"), m_dir / (name + ".key"),
                      fs::copy_options::overwrite_existing);
    }
}

void TestCertificates::run(const std::string& command) {
    runCommand("cd " + m_dir.path().string() + " && " + command + " 2>&1");
}

LocalhostCertificates::LocalhostCertificates() {
    // The backslash keeps the space inside one shell word, as run() builds a shell command.
    makeAuthority("ca", "/CN=Test\\ CA");
    makeRequest("server", "/CN=localhost");
    sign("server", "server", "ca", "DNS:localhost,IP:127.0.0.1");
}

TlsServer::TlsServer(const TestCertificates& certs, const std::string& name,
                     const std::vector<std::string>& mode) {
    // A port taken between our probe and the server's bind makes it exit: try again.
    for (int attempt = 0; attempt < 5 && m_pid < 0; ++attempt) {
        start(certs, name, mode);
    }
    if (m_pid < 0) {
        throw std::runtime_error("s_server did not start: " + readWhole(m_dir / "server.log"));
    }
}

TlsServer::~TlsServer() {
    if (m_input >= 0) {
        ::close(m_input);
    }
    kill(SIGTERM);
}

void TlsServer::send(const std::string& text) {
    if (::write(m_input, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("s_server's input is closed");
    }
}

void TlsServer::kill(int signal) {
    if (m_pid > 0) {
        terminateProcess(m_pid, signal);
        // A second call, such as the destructor's after a test's own kill(), then does nothing.
        m_pid = -1;
    }
}

void TlsServer::start(const TestCertificates& certs, const std::string& name,
                      const std::vector<std::string>& mode) {
    m_port = freeLoopbackPort();
    int in[2];
    // Close-on-exec keeps the write end out of child processes: a server holding a copy of it
    // would never see its own input end.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    fs::path log = m_dir / "server.log";
    std::vector<std::string> args = {"openssl",  "s_server",
                                     "-accept",  "127.0.0.1:" + std::to_string(m_port),
                                     "-cert",    certs.path(name + ".pem").string(),
                                     "-key",     certs.path(name + ".key").string(),
                                     "-naccept", "1"};
    args.insert(args.end(), mode.begin(), mode.end());
    SpawnOptions options;
    options.input = Redirection::descriptor(in[0]);
    options.output = Redirection::file(log);
    options.error = Redirection::sameAsOutput();
    pid_t pid = -1;
    try {
        pid = spawnProcess(args, options);
    } catch (...) {
        ::close(in[0]);
        ::close(in[1]);
        throw;
    }
    ::close(in[0]);
    // Ready once it says ACCEPT; a port taken meanwhile makes it exit instead.
    if (waitUntilReady(pid,
                       [&log] { return readWhole(log).find("ACCEPT") != std::string::npos; })) {
        // Stored only now, so a failed attempt leaves m_pid negative and the constructor's loop
        // tries again.
        m_pid = pid;
        m_input = in[1];
        return;
    }
    ::close(in[1]);
}

}  // namespace testing_support
