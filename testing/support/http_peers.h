// Real HTTP peers for tests, each a child process on a free loopback port.
//
// NginxServer runs nginx as the current user from a private temporary prefix with a
// configuration built around the caller's server-block directives; RawPeer runs
// testing/servers/raw_http_peer.py, which plays a scripted conversation byte for byte. Both
// stop their child at destruction. Construct and use them from one thread; constructors throw
// std::runtime_error when the peer cannot start. Tests skip with SKIP_WITHOUT_NGINX() /
// SKIP_WITHOUT_RAW_PEER() / SKIP_WITHOUT_TINYPROXY() only when the program is not installed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testing/support/certificates.h"
#include "testing/support/testing.h"

namespace testing_support {

// nginx serving the directives of one server block on 127.0.0.1:port(), and with `tls` also
// over TLS on tlsPort() with a certificate for localhost/127.0.0.1 signed by authority().
// The configuration adds listen, root (documentRoot()) and the logs; `serverBlock` adds
// locations and the like, `httpBlock` directives at http level (e.g. keepalive_requests).
class NginxServer {
public:
    struct Options {
        bool tls = false;
        std::string httpBlock;
    };

    explicit NginxServer(const std::string& serverBlock) : NginxServer(serverBlock, Options{}) {}
    NginxServer(const std::string& serverBlock, const Options& options);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    static bool available();

    int port() const { return m_port; }
    int tlsPort() const { return m_tlsPort; }
    // Files placed here are served from "/".
    std::filesystem::path documentRoot() const { return m_dir / "html"; }
    std::filesystem::path authority() const;  // the CA certificate (tls only)
    std::string errorLog() const { return readWhole(m_dir / "error.log"); }
    std::string accessLog() const { return readWhole(m_dir / "access.log"); }
    // The access log once it holds `needle` at least `count` times, or as it stands when nginx has
    // ended. nginx writes a request's line only after the answer has left, so a client that has
    // its answer may still find the line missing from accessLog().
    std::string accessLogWith(const std::string& needle, std::size_t count = 1) const;
    // The content of `log`, a log file this nginx writes (an access_log of the server block),
    // once `enough` accepts it, or as it stands when nginx has ended.
    std::string logOnce(const std::filesystem::path& log,
                        const std::function<bool(const std::string&)>& enough) const;

private:
    bool start(const std::string& serverBlock, const Options& options);
    void stop();

    TempDir m_dir;
    std::unique_ptr<LocalhostCertificates> m_certificates;
    pid_t m_pid = -1;
    int m_port = 0;
    int m_tlsPort = 0;
};

// The script of a RawPeer, built step by step. Each connection() starts the steps of the next
// accepted connection; a connection closes after its last step. Bytes are sent as given.
class PeerScript {
public:
    PeerScript& connection();
    PeerScript& expectRequest();                   // a head and the body its framing announces
    PeerScript& expectHead(size_t bodyBytes = 0);  // a head and exactly bodyBytes more
    PeerScript& read(size_t bytes);
    PeerScript& readToEnd();  // until the client ends its side
    PeerScript& send(const std::string& bytes);
    PeerScript& sleep(int milliseconds);
    // Waits until the test calls RawPeer::signal(name): orders the peer after the client.
    PeerScript& await(const std::string& name);
    PeerScript& halfClose();
    PeerScript& close();
    PeerScript& reset();  // close with a TCP reset

    std::string json() const;

private:
    PeerScript& step(const std::string& json);
    std::string m_connections;
    bool m_open = false;
};

class RawPeer {
public:
    explicit RawPeer(const PeerScript& script) : RawPeer(script.json()) {}
    explicit RawPeer(const std::string& json);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    static bool available();

    int port() const { return m_port; }
    // Connections accepted so far.
    size_t accepted() const;
    // Releases every connection waiting in await(name); any thread may call it.
    void signal(const std::string& name) const;
    // What connection `index` (from 0) received so far.
    std::string received(size_t index) const;
    // Waits until connection `index` has played its script (true) or the peer has ended without
    // playing it (false).
    bool waitFinished(size_t index) const;

private:
    TempDir m_dir;
    pid_t m_pid = -1;
    int m_input = -1;
    int m_port = 0;
    // The peer's reports of played connections ("DONE <n>" lines), read as they are waited for.
    mutable int m_output = -1;
    mutable std::string m_reports;
    mutable std::set<size_t> m_finished;
};

// A child that prints "PORT <n>" as its first line once it listens and stops when its standard
// input closes: started with standard error appended to `log`; throws std::runtime_error naming
// `what` (with the log) when its output ends without a port. The caller closes `input` (and
// `output` with `keepOutput`, see spawnAnnouncing) and terminates `pid`.
struct AnnouncingPeer {
    pid_t pid = -1;
    int input = -1;
    int port = 0;
    int output = -1;
    std::string rest;
};
AnnouncingPeer startAnnouncingPeer(const std::vector<std::string>& args,
                                   const std::filesystem::path& log, const std::string& what,
                                   bool keepOutput = false);

// tinyproxy in the foreground on 127.0.0.1:port(), from its own directory, allowing loopback
// clients, with `extra` configuration lines (ConnectPort, BasicAuth...).
class TinyProxy {
public:
    explicit TinyProxy(const std::string& extra);
    ~TinyProxy();
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    static bool available();
    int port() const { return m_port; }
    std::string uri() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    TempDir m_dir;
    int m_port;
    pid_t m_pid = -1;
};

}  // namespace testing_support

#define SKIP_WITHOUT_NGINX()                                       \
    SKIP_WITHOUT_PEER(::testing_support::NginxServer::available(), \
                      "nginx is not installed (scripts/install-deps.sh installs it)")

#define SKIP_WITHOUT_RAW_PEER()                                \
    SKIP_WITHOUT_PEER(::testing_support::RawPeer::available(), \
                      "python3 or testing/servers/raw_http_peer.py is missing")

#define SKIP_WITHOUT_TINYPROXY()                                 \
    SKIP_WITHOUT_PEER(::testing_support::TinyProxy::available(), \
                      "tinyproxy is not installed (scripts/install-deps.sh installs it)")
