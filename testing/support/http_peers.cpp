/*
 * Starts HTTP peers as child processes for tests: nginx from a generated configuration, a Python
 * peer that plays a JSON script, and tinyproxy. nginx and tinyproxy count as ready once their
 * loopback ports accept, while the Python peer announces its port on its first output line.
 * PeerScript builds such a script as text, and RawPeer writes the text it is given to a file for
 * its child. That child reports back through conn-N.in files and DONE lines, and the test steers
 * it with names written to its input.
 */
#include "testing/support/http_peers.h"

#include "testing/support/announcing_child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;

namespace {

const char* const kNginx = "/usr/sbin/nginx";

// Starts `args` with standard input from `in` (or /dev/null) and standard output from `out`
// (or `log`); standard error is appended to `log`. Returns the child's id.
pid_t spawn(const std::vector<std::string>& args, const fs::path& log, int in = -1, int out = -1) {
    SpawnOptions options;
    if (in >= 0) {
        options.input = Redirection::descriptor(in);
    }
    // Without a descriptor of its own, output joins standard error, so both end up in the log.
    options.output = out >= 0 ? Redirection::descriptor(out) : Redirection::sameAsError();
    options.error = Redirection::appendTo(log);
    return spawnProcess(args, options);
}

// JSON string literal of raw bytes; bytes outside printable ASCII become \u00XX, which the
// peer turns back into the same bytes.
std::string jsonBytes(const std::string& bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        }
    }
    return out + "\"";
}

// Closes the descriptor it holds.
struct Descriptor {
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

bool NginxServer::available() {
    return ::access(kNginx, X_OK) == 0;
}

NginxServer::NginxServer(const std::string& serverBlock, const Options& options) {
    // nginx creates the temporary folders named in its configuration but not their parent, so tmp
    // must exist before it starts.
    fs::create_directories(documentRoot());
    fs::create_directories(m_dir / "tmp");
    if (options.tls) {
        m_certificates = std::make_unique<LocalhostCertificates>();
    }
    // A port taken between our probe and nginx's bind makes nginx exit: try again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (start(serverBlock, options)) {
            return;
        }
    }
    throw std::runtime_error("nginx did not start: " + errorLog());
}

NginxServer::~NginxServer() {
    stop();
}

fs::path NginxServer::authority() const {
    if (!m_certificates) {
        throw std::logic_error("nginx runs without TLS");
    }
    return m_certificates->authority();
}

// Writes a new configuration with newly chosen ports and returns true once nginx accepts on them,
// or false once the child has exited.
bool NginxServer::start(const std::string& serverBlock, const Options& options) {
    m_port = freeLoopbackPort();
    m_tlsPort = options.tls ? freeLoopbackPort() : 0;
    std::string dir = m_dir.path().string();
    std::string tmp = dir + "/tmp/";
    std::ofstream conf(m_dir / "nginx.conf", std::ios::trunc);
    // nginx switches user only when started as root; asking for root keeps it so.
    if (::geteuid() == 0) {
        conf << "user root;\n";
    }
    // nginx runs as one foreground process without a master or forked workers, so m_pid is the
    // whole server: waiting for it, signalling it and watching for its end all concern the process
    // that serves.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << dir << "/nginx.pid;\n"
         << "error_log " << dir << "/error.log info;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  access_log " << dir << "/access.log;\n"
         << "  client_body_temp_path " << tmp << "body;\n"
         << "  proxy_temp_path " << tmp << "proxy;\n"
         << "  fastcgi_temp_path " << tmp << "fastcgi;\n"
         << "  uwsgi_temp_path " << tmp << "uwsgi;\n"
         << "  scgi_temp_path " << tmp << "scgi;\n"
         << "  types { text/html html; text/plain txt; application/json json; }\n"
         << "  default_type application/octet-stream;\n"
         << options.httpBlock << "\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << m_port << ";\n";
    if (options.tls) {
        conf << "    listen 127.0.0.1:" << m_tlsPort << " ssl;\n"
             << "    ssl_certificate " << m_certificates->certificate().string() << ";\n"
             << "    ssl_certificate_key " << m_certificates->key().string() << ";\n";
    }
    conf << "    server_name localhost;\n"
         << "    root " << documentRoot().string() << ";\n"
         << serverBlock << "\n"
         << "  }\n}\n";
    // Flushes the text to the file before the child starts; nginx could otherwise read an
    // incomplete configuration.
    conf.close();

    // The log is named with -e as well, because nginx can report errors before it has read
    // error_log from the configuration.
    m_pid = spawn({kNginx, "-p", dir + "/", "-c", dir + "/nginx.conf", "-e", dir + "/error.log"},
                  m_dir / "error.log");
    if (waitUntilReady(m_pid, [&] {
            return loopbackAccepts(m_port) && (!options.tls || loopbackAccepts(m_tlsPort));
        })) {
        return true;
    }
    // waitUntilReady has reaped the child, so its id may pass to another process and must not stay
    // for stop() to signal.
    m_pid = -1;
    return false;
}

std::string NginxServer::accessLogWith(const std::string& needle, std::size_t count) const {
    return logOnce(m_dir / "access.log", [&](const std::string& log) {
        std::size_t found = 0;
        // Counts matches that do not overlap and stops at `count`: with 2, a third match is not
        // looked for. A count of 0 is met at once.
        for (std::size_t at = log.find(needle); at != std::string::npos && found < count;
             at = log.find(needle, at + needle.size())) {
            ++found;
        }
        return found >= count;
    });
}

// Returns the log as soon as `enough` accepts it, or its final content when nginx ends first, so a
// caller must still check for what it wanted. The log must already exist and nginx must not have
// been stopped, or setting up the watches fails and this throws.
std::string NginxServer::logOnce(const fs::path& log,
                                 const std::function<bool(const std::string&)>& enough) const {
    // Watched before each read, so that no line written after a read goes unnoticed.
    Descriptor changes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    // A pidfd becomes readable when its process exits, so one wait covers both new log lines and
    // the end of nginx.
    Descriptor ended(static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0)));
    if (changes.fd < 0 || ended.fd < 0 ||
        ::inotify_add_watch(changes.fd, log.c_str(), IN_MODIFY) < 0) {
        throw std::runtime_error("cannot watch " + log.string());
    }
    for (;;) {
        std::string content = readWhole(log);
        if (enough(content)) {
            return content;
        }
        if (waitReadable({changes.fd, ended.fd}, "nginx's " + log.filename().string()) == 1) {
            return readWhole(log);  // nginx is gone: nothing more will be written
        }
        char events[4096];
        // Empties the queue, or the next wait would return at once for changes already read. The
        // non-blocking flag ends this loop. Writes made before it are caught by the next read of
        // the log, later ones raise a new event.
        while (::read(changes.fd, events, sizeof events) > 0) {
        }
    }
}

void NginxServer::stop() {
    if (m_pid > 0) {
        terminateProcess(m_pid, SIGTERM);
        m_pid = -1;
    }
}

// ---------------------------------------------------------------------------------------------

PeerScript& PeerScript::connection() {
    // Only the last connection's bracket is left open, and starting another closes it.
    // connection().send("a").connection().close() leaves [{"send":"a"}],[{"close":true} in
    // m_connections, and json() adds the missing bracket.
    if (m_open) {
        m_connections += "]";
    }
    if (!m_connections.empty()) {
        m_connections += ",";
    }
    m_connections += "[";
    m_open = true;
    return *this;
}

PeerScript& PeerScript::step(const std::string& json) {
    if (!m_open) {
        connection();
    }
    // The text ends in an opening bracket only before a connection's first step, as the steps
    // built below end in a brace; later steps need a comma.
    if (m_connections.back() != '[') {
        m_connections += ",";
    }
    m_connections += json;
    return *this;
}

PeerScript& PeerScript::expectRequest() {
    return step(R"({"expect":"request"})");
}
PeerScript& PeerScript::expectHead(size_t bodyBytes) {
    return step(R"({"expect":"head","body":)" + std::to_string(bodyBytes) + "}");
}
PeerScript& PeerScript::read(size_t bytes) {
    return step(R"({"read":)" + std::to_string(bytes) + "}");
}
PeerScript& PeerScript::readToEnd() {
    return step(R"({"readToEnd":true})");
}
PeerScript& PeerScript::send(const std::string& bytes) {
    return step(R"({"send":)" + jsonBytes(bytes) + "}");
}
PeerScript& PeerScript::sleep(int milliseconds) {
    return step(R"({"sleep":)" + std::to_string(milliseconds) + "}");
}
PeerScript& PeerScript::await(const std::string& name) {
    return step(R"({"await":)" + jsonBytes(name) + "}");
}
PeerScript& PeerScript::halfClose() {
    return step(R"({"halfClose":true})");
}
PeerScript& PeerScript::close() {
    return step(R"({"close":true})");
}
PeerScript& PeerScript::reset() {
    return step(R"({"reset":true})");
}

// Closes the open connection in the returned text only, so steps can still be added after a call.
// An empty script gives {"connections":[]}.
std::string PeerScript::json() const {
    return R"({"connections":[)" + m_connections + (m_open ? "]" : "") + "]}";
}

// ---------------------------------------------------------------------------------------------

namespace {
fs::path peerProgram() {
    return sourceDir() / "testing/servers/raw_http_peer.py";
}
}  // namespace

bool RawPeer::available() {
    return fs::exists(peerProgram()) && !pythonProgram().empty();
}

RawPeer::RawPeer(const std::string& json) {
    writeWhole(m_dir / "script.json", json);
    AnnouncingPeer peer =
        startAnnouncingPeer({pythonProgram(), peerProgram().string(),
                             (m_dir / "script.json").string(), m_dir.path().string()},
                            m_dir / "peer.log", "raw HTTP peer", true);
    m_pid = peer.pid;
    m_input = peer.input;
    m_port = peer.port;
    m_output = peer.output;
    // A DONE line can arrive together with the port line; dropping this text could make
    // waitFinished() miss it.
    m_reports = peer.rest;
}

AnnouncingPeer startAnnouncingPeer(const std::vector<std::string>& args, const fs::path& log,
                                   const std::string& what, bool keepOutput) {
    AnnouncingChild child = spawnAnnouncing(args, log, what, keepOutput);
    // A first line without the prefix gives no port. Nothing owns the child or its descriptors
    // yet, so they are released here before the throw.
    if (child.firstLine.rfind("PORT ", 0) != 0) {
        ::close(child.input);
        if (child.output >= 0) {
            ::close(child.output);
        }
        terminateProcess(child.pid, SIGKILL);
        throw std::runtime_error(what + " did not start: " + readWhole(log));
    }
    // Drops the five characters of the prefix, so "PORT 40123" gives 40123. The caller now owns
    // the child and its descriptors.
    return AnnouncingPeer{child.pid, child.input, std::stoi(child.firstLine.substr(5)),
                          child.output, child.rest};
}

RawPeer::~RawPeer() {
    ::close(m_input);
    if (m_output >= 0) {
        ::close(m_output);
    }
    terminateProcess(m_pid, SIGTERM);
}

void RawPeer::signal(const std::string& name) const {
    std::string line = name + "\n";
    if (::write(m_input, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        throw std::runtime_error("raw HTTP peer is gone");
    }
}

// Counts files from conn-0.in up to the first gap: with conn-0.in and conn-1.in present the result
// is 2, and 1 is the highest index counted.
size_t RawPeer::accepted() const {
    size_t n = 0;
    while (fs::exists(m_dir / ("conn-" + std::to_string(n) + ".in"))) {
        ++n;
    }
    return n;
}

std::string RawPeer::received(size_t index) const {
    return readWhole(m_dir / ("conn-" + std::to_string(index) + ".in"));
}

bool RawPeer::waitFinished(size_t index) const {
    const std::string what = "connection " + std::to_string(index) + " of the raw HTTP peer";
    for (;;) {
        // Takes complete lines only: in "DONE 12" the newline is at 7, so the two characters from
        // position 5 give 12. A partial line stays in m_reports until a later read completes it.
        for (size_t end; (end = m_reports.find('\n')) != std::string::npos;
             m_reports.erase(0, end + 1)) {
            if (m_reports.rfind("DONE ", 0) == 0) {
                m_finished.insert(std::stoul(m_reports.substr(5, end - 5)));
            }
        }
        // Finished indexes are remembered, so a test may ask for connections in any order and more
        // than once.
        if (m_finished.count(index) != 0) {
            return true;
        }
        if (m_output < 0) {
            return false;
        }
        waitReadable({m_output}, what);
        char buffer[256];
        const ssize_t n = ::read(m_output, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // The peer has ended: what it has not reported will never be played.
            ::close(m_output);
            m_output = -1;
            continue;
        }
        m_reports.append(buffer, static_cast<size_t>(n));
    }
}

// ---------------------------------------------------------------------------------------------

TinyProxy::TinyProxy(const std::string& extra) : m_port(freeLoopbackPort()) {
    std::string dir = m_dir.path().string();
    writeWhole(m_dir.path() / "conf",
               "Port " + std::to_string(m_port) + "\nListen 127.0.0.1\nPidFile \"" + dir +
                   "/pid\"\nLogFile \"" + dir + "/log\"\nLogLevel Info\nAllow 127.0.0.1\n" + extra +
                   "\n");
    // The -d option keeps tinyproxy in the foreground; as a daemon it would detach, and m_pid
    // would name a process that has already exited.
    m_pid = spawn({"tinyproxy", "-d", "-c", dir + "/conf"}, m_dir.path() / "stderr.log");
    if (!waitUntilReady(m_pid, [this] { return loopbackAccepts(m_port); })) {
        throw std::runtime_error("tinyproxy did not start: " +
                                 readWhole(m_dir.path() / "stderr.log"));
    }
}

TinyProxy::~TinyProxy() {
    terminateProcess(m_pid, SIGTERM);
}

bool TinyProxy::available() {
    // The shell's lookup searches PATH, and its exit status is zero only when the program is
    // found.
    return std::system("command -v tinyproxy >/dev/null 2>&1") == 0;
}

}  // namespace testing_support
