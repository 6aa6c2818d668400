// Small helpers the library's tests share: running a test body on an IOManager, draining a
// stream, the plainest HTTP request chain, and a test suite sharing one nginx.
//
// Header-only so that the shared test-support library does not depend on the library it tests.
// Call onIOManager from a test's own thread; readAll and baseChain from the fiber that owns the
// stream or the IOManager. They throw whatever the library calls under them throw.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/support/http_peers.h"
#include "veltan/http/broker.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/streams/stream.h"

namespace testing_support {

// Runs body(iom) on a fiber of a fresh IOManager and returns once all it started has finished.
template <class F>
void onIOManager(F body) {
    Veltan::IOManager iom;
    iom.schedule([&] { body(iom); });
    iom.stop();
}

// At most `length` bytes of `stream`: fewer only when it ends first.
inline std::string readUpTo(Veltan::Stream& stream, std::size_t length) {
    std::string out(length, '\0');
    std::size_t done = 0;
    while (done < length) {
        std::size_t n = stream.read(out.data() + done, length - done);
        if (n == 0) {
            break;
        }
        done += n;
    }
    out.resize(done);
    return out;
}

// Everything `stream` yields until a read returns 0, read `chunk` bytes at the most at a time
// (small chunks exercise piecewise reads).
inline std::string readAll(Veltan::Stream& stream, std::size_t chunk = 4096) {
    std::string out;
    std::string piece(chunk, '\0');
    while (std::size_t n = stream.read(piece.data(), chunk)) {
        out.append(piece.data(), n);
    }
    return out;
}

// The uncached bottom of a chain: socket → connection → base broker, a new connection for every
// request, timed by `iom`. `tlsContext` (borrowed) chooses the trust for https.
inline Veltan::HTTP::RequestBroker::ptr baseChain(Veltan::IOManager& iom,
                                                  SSL_CTX* tlsContext = nullptr) {
    auto connections = std::make_shared<Veltan::HTTP::ConnectionNoCache>(
        std::make_shared<Veltan::HTTP::SocketStreamBroker>(&iom), &iom);
    connections->tlsContext = tlsContext;
    return std::make_shared<Veltan::HTTP::BaseRequestBroker>(connections);
}

// A test suite whose tests share one nginx, started once with Suite::serverBlock() (and
// Suite::options(), when the suite declares it); every test skips when nginx is not installed.
template <class Suite>
class NginxSuite : public ::testing::Test {
protected:
    static NginxServer::Options options() { return {}; }
    static void SetUpTestSuite() {
        if (NginxServer::available()) {
            s_nginx = new NginxServer(Suite::serverBlock(), Suite::options());
        }
    }
    static void TearDownTestSuite() {
        delete s_nginx;
        s_nginx = nullptr;
    }
    void SetUp() override {
        if (!s_nginx) {
            GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh installs it)";
        }
    }
    static std::string http(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(s_nginx->port()) + path;
    }
    static std::string https(const std::string& path) {
        return "https://localhost:" + std::to_string(s_nginx->tlsPort()) + path;
    }
    static inline NginxServer* s_nginx = nullptr;
};

}  // namespace testing_support
