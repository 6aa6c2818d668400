// Small helpers the library's tests share: running a test body on an IOManager, draining a
// stream, the plainest HTTP request chain, a TLS client context that trusts one authority, and
// a test suite sharing one nginx.
//
// Header-only so that the shared test-support library does not depend on the library it tests.
// Call onIOManager from a test's own thread; readAll and baseChain from the fiber that owns the
// stream or the IOManager. They throw whatever the library calls under them throw.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/support/http_peers.h"
#include "testing/support/stream_testing.h"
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

// The uncached bottom of a chain: socket → connection → base broker, a new connection for every
// request, timed by `iom`. `tlsContext` (borrowed) chooses the trust for https.
inline Veltan::HTTP::RequestBroker::ptr baseChain(Veltan::IOManager& iom,
                                                  SSL_CTX* tlsContext = nullptr) {
    auto connections = std::make_shared<Veltan::HTTP::ConnectionNoCache>(
        std::make_shared<Veltan::HTTP::SocketStreamBroker>(&iom), &iom);
    connections->tlsContext = tlsContext;
    return std::make_shared<Veltan::HTTP::BaseRequestBroker>(connections);
}

// A TLS client context that trusts the certificates in `authority` only, verifying the peer
// during the handshake or not.
inline std::shared_ptr<SSL_CTX> trustingContext(const std::filesystem::path& authority,
                                                bool verify = true) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_load_verify_locations(ctx.get(), authority.c_str(), nullptr);
    SSL_CTX_set_verify(ctx.get(), verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    return ctx;
}

// A test suite whose tests share one nginx, started once with Suite::serverBlock() (and
// Suite::options(), when the suite declares it). Every test skips when nginx is not installed
// (fails under CI=true) and fails, with nginx's error log, when it is installed but did not start.
template <class Suite>
class NginxSuite : public ::testing::Test {
protected:
    static NginxServer::Options options() { return {}; }
    static void SetUpTestSuite() {
        if (NginxServer::available()) {
            try {
                s_nginx = new NginxServer(Suite::serverBlock(), Suite::options());
            } catch (const std::exception& e) {
                s_startError = e.what();
            }
        }
    }
    static void TearDownTestSuite() {
        delete s_nginx;
        s_nginx = nullptr;
        s_startError.clear();
    }
    void SetUp() override {
        SKIP_WITHOUT_NGINX();
        ASSERT_NE(s_nginx, nullptr) << s_startError;
    }
    static std::string http(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(s_nginx->port()) + path;
    }
    static std::string https(const std::string& path) {
        return "https://localhost:" + std::to_string(s_nginx->tlsPort()) + path;
    }
    static inline NginxServer* s_nginx = nullptr;
    static inline std::string s_startError;
};

}  // namespace testing_support
