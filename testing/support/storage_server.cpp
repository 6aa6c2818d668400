/*
 * Runs the Python storage service as a child process and talks to it through files in its root
 * folder. The constructor turns the options into arguments and returns once the child's first line
 * has given the ports. From then on faults() leaves a file for the server, while requests() and
 * stored() read what it has written.
 */
#include "testing/support/storage_server.h"

#include "testing/support/announcing_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

namespace {

fs::path serverProgram() {
    return sourceDir() / "testing/servers/storage_server.py";
}

std::string hexOf(const std::string& bytes) {
    // Hex keeps any name a single path component: "a/b" becomes "612f62". The unsigned loop
    // variable keeps bytes from 0x80 up from giving a negative index.
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

bool StorageServer::available() {
    return fs::exists(serverProgram()) && !pythonProgram().empty();
}

StorageServer::StorageServer(const Options& options)
    : m_root(options.root.empty() ? m_dir / "store" : options.root) {
    fs::create_directories(m_root);
    std::vector<std::string> args = {pythonProgram(), serverProgram().string(),
                                     "--root",        m_root.string(),
                                     "--page-size",   std::to_string(options.pageSize)};
    if (options.tls) {
        // Shared ownership lets the certificates outlive the instance that made them, which must
        // itself use TLS. Without TLS the pointer stays null, and authority(), certificate() and
        // key() must not be called.
        m_certificates = options.certificatesOf ? options.certificatesOf->m_certificates
                                                : std::make_shared<LocalhostCertificates>();
        args.insert(args.end(), {"--cert", m_certificates->certificate().string(), "--key",
                                 m_certificates->key().string()});
    }
    if (options.noCompression)
        args.push_back("--no-compression");
    AnnouncingChild child = spawnAnnouncing(args, m_dir / "server.log", "storage test service");
    m_pid = child.pid;
    m_input = child.input;
    const std::string& line = child.firstLine;
    std::istringstream fields(line);
    std::string portWord;
    std::string tlsWord;
    // Expects a line such as "PORT 40001 TLSPORT 40002". A field that cannot be read leaves its
    // port at 0.
    fields >> portWord >> m_port >> tlsWord >> m_tlsPort;
    if (portWord != "PORT" || tlsWord != "TLSPORT" || m_port == 0) {
        // The destructor does not run when the constructor throws, so the child is ended here. The
        // log is read first because its folder goes away with m_dir.
        std::string log = readWhole(m_dir / "server.log");
        ::close(m_input);
        terminateProcess(m_pid, SIGKILL);
        throw std::runtime_error("storage test service did not start: " + log);
    }
}

StorageServer::~StorageServer() {
    ::close(m_input);
    // Waits for the child to end, so the folders are removed only afterwards.
    terminateProcess(m_pid, SIGTERM);
}

void StorageServer::faults(const std::string& json) {
    writeWhole(m_root / "faults.json.new", json);
    // A rename within one folder replaces the old file in one step, so the server cannot read half
    // a list.
    fs::rename(m_root / "faults.json.new", m_root / "faults.json");
}

std::vector<std::string> StorageServer::requests() const {
    std::vector<std::string> lines;
    std::istringstream text(readWhole(m_root / "requests.log"));
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string StorageServer::stored(unsigned long long container, const std::string& name) const {
    // The "_" for an empty name cannot clash with a hex name.
    const fs::path dir = m_root / "objects" / std::to_string(container) /
                         (name.empty() ? std::string("_") : hexOf(name));
    long long newest = -1;
    std::error_code error;
    // With the error code, a missing folder gives an empty loop instead of an exception, and the
    // result is empty.
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        if (entry.path().extension() == ".json") {
            // Versions compare as numbers, so 10 beats 9, which text order would reverse. A .json
            // stem that is not a number makes stoll throw.
            newest = std::max(newest, std::stoll(entry.path().stem().string()));
        }
    }
    if (newest < 0) {
        return std::string();
    }
    return readWhole(dir / (std::to_string(newest) + ".data"));
}

}  // namespace testing_support
