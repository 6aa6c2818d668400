#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/support/http_peers.h"
#include "testing/support/testing.h"

namespace Veltan {
namespace HTTP {
namespace {

using testing_support::NginxServer;
using testing_support::PeerScript;
using testing_support::RawPeer;

// Sends `request` over a blocking loopback connection and returns all the peer sends until it
// closes (after our half-close).
std::string exchange(int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

TEST(HttpPeers, NginxServesTheDocumentRootOverKeepAliveAndTls) {
    SKIP_WITHOUT_NGINX();
    NginxServer nginx("location /none { return 404; }", {.tls = true, .httpBlock = ""});
    testing_support::writeWhole(nginx.documentRoot() / "a.txt", "alpha");
    std::string out =
        exchange(nginx.port(),
                 "GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"
                 "GET /none HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("\r\n\r\nalpha"), std::string::npos);
    EXPECT_NE(out.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos);
    EXPECT_NE(nginx.accessLog().find("GET /none"), std::string::npos);

    std::string tls = testing_support::runCommand(
        "printf 'GET /a.txt HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n' | "
        "openssl s_client -quiet -verify_return_error -verify_hostname localhost -CAfile " +
        nginx.authority().string() + " -connect 127.0.0.1:" + std::to_string(nginx.tlsPort()) +
        " 2>/dev/null");
    EXPECT_NE(tls.find("alpha"), std::string::npos) << tls;
}

TEST(HttpPeers, RawPeerPlaysItsScriptAndRecordsWhatItReceived) {
    SKIP_WITHOUT_RAW_PEER();
    RawPeer peer(PeerScript()
                     .connection()
                     .expectRequest()
                     .send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc")
                     .expectHead(2)
                     .send(std::string("\0\xff", 2))
                     .connection()
                     .reset());
    std::string request =
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nxyz\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\nhi";
    EXPECT_EQ(exchange(peer.port(), request),
              std::string("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc\0\xff", 43));
    ASSERT_TRUE(peer.waitFinished(0));
    EXPECT_EQ(peer.received(0), request);
    EXPECT_EQ(exchange(peer.port(), "x"), "");
    ASSERT_TRUE(peer.waitFinished(1));
    EXPECT_EQ(peer.accepted(), 2u);
}

}  // namespace
}  // namespace HTTP
}  // namespace Veltan
