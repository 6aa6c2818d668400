#include "veltan/socks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support/dante.h"
#include "testing/support/testing.h"
#include "testing/support/veltan_testing.h"
#include "veltan/http/broker.h"
#include "veltan/streams/socket.h"
#include "veltan/uri.h"

namespace Veltan {
namespace {

using namespace std::string_literals;
using testing_support::readAll;

// A stream broker that hands out what a function makes.
struct Getter : HTTP::StreamBroker {
    explicit Getter(std::function<std::shared_ptr<Stream>(const URI&)> get) : get(std::move(get)) {}
    Stream::ptr getStream(const URI& uri) override { return get(uri); }
    std::function<std::shared_ptr<Stream>(const URI&)> get;
};

// A loopback SOCKS proxy that follows a script: for each step it reads exactly `read` bytes
// (recording them) and then sends `reply`. It closes the connection after the last step or
// as soon as the client does.
class ScriptedProxy {
public:
    using Script = std::vector<std::pair<std::size_t, std::string>>;

    // Port 0 in the zeroed address lets the system pick a free one, which getsockname reads back.
    // The thread starts last, once m_port is set; a client may connect before accept runs, because
    // the listen queue holds the connection.
    explicit ScriptedProxy(Script script) {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(sin);
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
        EXPECT_EQ(::listen(m_listener, 1), 0);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&sin), &length);
        m_port = ntohs(sin.sin_port);
        m_thread = std::thread([this, script = std::move(script)] { serve(script); });
    }
    // The thread ends only after a client has connected, so a test must open a connection before
    // the proxy leaves scope, or the join waits forever.
    ~ScriptedProxy() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
        ::close(m_listener);
    }

    // What the proxy received; waits for it to finish.
    std::string received() {
        // The join makes it safe to read what serve wrote. It also leaves the thread not joinable,
        // so the destructor skips its own join, and a second call would throw std::system_error.
        m_thread.join();
        return m_received;
    }

    // The broker keeps a plain pointer to this proxy and must not be used after it is gone. Each
    // getStream call opens a new connection, while serve accepts just one.
    std::shared_ptr<HTTP::StreamBroker> getter() {
        return std::make_shared<Getter>([this](const URI& proxy) -> std::shared_ptr<Stream> {
            EXPECT_EQ(proxy.toString(), "socks://proxy.test");
            auto address = Address::lookup("127.0.0.1:" + std::to_string(m_port)).front();
            auto socket = address->createSocket();
            socket->connect(address);
            return std::make_shared<SocketStream>(socket);
        });
    }

private:
    void serve(const Script& script) {
        int connection = ::accept(m_listener, nullptr, nullptr);
        ASSERT_GE(connection, 0);
        for (const auto& [count, reply] : script) {
            std::string got(count, '\0');
            std::size_t have = 0;
            // TCP may deliver a request in fragments, so the loop collects them. Asking for at
            // most count - have leaves the bytes of a later step unread. If the client closes
            // first, the partial step is not recorded.
            while (have < count) {
                ssize_t n = ::recv(connection, got.data() + have, count - have, 0);
                if (n <= 0) {
                    ::close(connection);
                    return;
                }
                have += static_cast<std::size_t>(n);
            }
            m_received += got;
            ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        ::close(connection);
    }

    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
    std::string m_received;
};

const URI kProxy("socks://proxy.test");

// The client offers one method in 3 bytes, then sends an 18-byte request: 5 leading bytes, 11 for
// the domain and 2 for the port, where 0x01bb is 443. DATA travels in the same send as the reply,
// so a tunnel that read past the bound address would lose some of it.
TEST(SOCKSTunnel, Socks5DomainTargetWithEachBoundAddressType) {
    const std::string request =
        "\x05\x01\x00\x03\x0b"
        "example.org\x01\xbb"s;
    // Each entry is an address type, the address and a 2-byte port. Type 1 has 4 address bytes,
    // type 4 has 16, and type 3 begins with its own length, here 5 and 255.
    const std::string bound[] = {
        "\x01"
        "abcd"
        "pp"s,
        "\x04"
        "0123456789abcdef"
        "pp"s,
        "\x03\x05"
        "host5"
        "pp"s,
        "\x03\xff"s + std::string(255, 'h') + "pp",  // longer than the work buffer
    };
    for (const auto& address : bound) {
        ScriptedProxy proxy(
            {{3, "\x05\x00"s}, {request.size(), "\x05\x00\x00"s + address + "DATA"}});
        auto stream = SOCKS::tunnel(proxy.getter(), kProxy, nullptr, "example.org", 443);
        EXPECT_EQ(readAll(*stream, 64), "DATA");
        EXPECT_EQ(proxy.received(), "\x05\x01\x00"s + request);
    }
}

TEST(SOCKSTunnel, IPTargetsSendTheAddressAndItsOwnPort) {
    auto v4 = std::dynamic_pointer_cast<IPAddress>(Address::lookup("10.1.2.3:8080").front());
    auto v6 = std::dynamic_pointer_cast<IPAddress>(Address::lookup("[::1]:8080").front());
    ASSERT_TRUE(v4 && v6);
    {
        const std::string request = "\x05\x01\x00\x01\x0a\x01\x02\x03\x1f\x90"s;
        ScriptedProxy proxy({{3, "\x05\x00"s},
                             {request.size(),
                              "\x05\x00\x00\x01"
                              "abcdpp"s}});
        SOCKS::tunnel(proxy.getter(), kProxy, v4, "ignored", 1);
        EXPECT_EQ(proxy.received(), "\x05\x01\x00"s + request);
    }
    {
        const std::string request = "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x1f\x90"s;
        ScriptedProxy proxy({{3, "\x05\x00"s},
                             {request.size(),
                              "\x05\x00\x00\x01"
                              "abcdpp"s}});
        SOCKS::tunnel(proxy.getter(), kProxy, v6, "ignored", 1);
        EXPECT_EQ(proxy.received(), "\x05\x01\x00"s + request);
    }
    {
        // SOCKS 4 puts the port before the address and ends with an empty, zero-terminated user
        // id, 9 bytes in all. The reply takes 8 bytes, so the X behind it is the first tunnelled
        // byte.
        const std::string request = "\x04\x01\x1f\x90\x0a\x01\x02\x03\x00"s;
        ScriptedProxy proxy({{request.size(),
                              "\x00\x5a"
                              "ppaddr"
                              "X"s}});
        auto stream = SOCKS::tunnel(proxy.getter(), kProxy, v4, "ignored", 1, 4);
        EXPECT_EQ(readAll(*stream, 64), "X");
        EXPECT_EQ(proxy.received(), request);
    }
}

TEST(SOCKSTunnel, Socks4aDomainTarget) {
    const std::string request =
        "\x04\x01\x01\xbb\x00\x00\x00\x01\x00"
        "example.org\x00"s;
    ScriptedProxy proxy({{request.size(),
                          "\x00\x5a"
                          "ppaddr"
                          "X"s}});
    auto stream = SOCKS::tunnel(proxy.getter(), kProxy, nullptr, "example.org", 443, 4);
    EXPECT_EQ(readAll(*stream, 64), "X");
    EXPECT_EQ(proxy.received(), request);
}

template <class E>
void expectThrow(const std::function<void()>& f, int status = -1) {
    // An exception of another type passes through and fails the test in the framework. The status
    // is compared for InvalidResponseException alone, so E may be a type without that member.
    try {
        f();
        ADD_FAILURE() << "no exception";
    } catch (const E& e) {
        if constexpr (std::is_same_v<E, SOCKS::InvalidResponseException>) {
            EXPECT_EQ(e.status, status);
        }
    }
}

TEST(SOCKSTunnel, RefusalsAndViolations) {
    // 4 leading bytes, a length byte and a 2-byte port surround the domain. The count must be
    // exact: if it were larger, the proxy would wait for bytes that never come.
    const std::size_t req = 7 + 1;  // domain "h"
    struct Case {
        const char* what;
        ScriptedProxy::Script script;
        unsigned char version;
        int kind;  // 0 violation, 1 no method, 2 refused, 3 eof
        int status;
    };
    // The SOCKS 5 refusals stop after 4 bytes, so a tunnel that waited for the bound address would
    // report an early end instead. A nonzero reserved byte counts as a refusal with that byte as
    // its status, here 7. The SOCKS 4 requests take 9 + 2 = 11 bytes, and 0x5b is 91.
    const Case cases[] = {
        {"no acceptable method", {{3, "\x05\xff"s}}, 5, 1, 0},
        {"user/password chosen", {{3, "\x05\x02"s}}, 5, 0, 0},
        {"wrong method-reply version", {{3, "\x04\x00"s}}, 5, 0, 0},
        {"closed after offer", {{3, ""}}, 5, 3, 0},
        {"reply code 5", {{3, "\x05\x00"s}, {req, "\x05\x05\x00\x01"s}}, 5, 2, 5},
        {"reserved not 0", {{3, "\x05\x00"s}, {req, "\x05\x00\x07\x01"s}}, 5, 2, 7},
        {"unknown address type", {{3, "\x05\x00"s}, {req, "\x05\x00\x00\x02"s}}, 5, 0, 0},
        {"short bound address",
         {{3, "\x05\x00"s},
          {req,
           "\x05\x00\x00\x01"
           "ab"s}},
         5,
         3,
         0},
        {"socks4 rejected", {{11, "\x00\x5b"s}}, 4, 2, 91},
        {"socks4 wrong version", {{11, "\x04\x5a"s}}, 4, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedProxy proxy(c.script);
        auto call = [&] { SOCKS::tunnel(proxy.getter(), kProxy, nullptr, "h", 80, c.version); };
        switch (c.kind) {
            case 0:
                expectThrow<SOCKS::ProtocolViolationException>(call);
                break;
            case 1:
                expectThrow<SOCKS::NoAcceptableAuthenticationMethodException>(call);
                break;
            case 2:
                expectThrow<SOCKS::InvalidResponseException>(call, c.status);
                break;
            default:
                expectThrow<UnexpectedEofException>(call);
                break;
        }
    }
}

TEST(SOCKSTunnel, UnsendableDomainsAreRefusedBeforeConnecting) {
    auto never = std::make_shared<Getter>([](const URI&) -> std::shared_ptr<Stream> {
        ADD_FAILURE() << "connected";
        return nullptr;
    });
    // 256 bytes are one more than the length byte of a SOCKS 5 request can state.
    EXPECT_THROW(SOCKS::tunnel(never, kProxy, nullptr, std::string(256, 'a'), 80),
                 std::invalid_argument);
    // SOCKS 4a ends the domain at its first zero byte, so a proxy would take "a" as the target.
    EXPECT_THROW(SOCKS::tunnel(never, kProxy, nullptr, "a\0b"s, 80, 4), std::invalid_argument);
}

// ---- Against a real SOCKS server: danted (package dante-server) ----

// A loopback listener on a free port; with `echo`, a thread that serves every connection by
// sending back what it receives until the client closes.
class LoopbackListener {
public:
    // Without `echo` nothing accepts, but the system still completes connections into the queue,
    // so the port counts as open.
    explicit LoopbackListener(bool echo) {
        m_fd = testing_support::listenOnLoopback(8, m_port);
        if (echo) {
            m_thread = std::thread([this] { serve(); });
        }
    }
    ~LoopbackListener() {
        ::shutdown(m_fd, SHUT_RDWR);  // wakes the blocked accept
        if (m_thread.joinable()) {
            m_thread.join();
        }
        ::close(m_fd);
    }
    std::uint16_t port() const { return m_port; }

private:
    void serve() {
        for (;;) {
            // Connections are served one at a time; the next waits in the queue until the current
            // client closes. SOCK_CLOEXEC keeps the descriptor out of programs started meanwhile,
            // which could otherwise hold the connection open.
            int connection = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                return;
            }
            char buffer[16384];
            ssize_t n;
            while ((n = ::recv(connection, buffer, sizeof(buffer), 0)) > 0) {
                if (::send(connection, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
                    break;
                }
            }
            ::close(connection);
        }
    }

    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

std::shared_ptr<HTTP::StreamBroker> connectingTo(std::uint16_t port) {
    return std::make_shared<Getter>([port](const URI&) -> std::shared_ptr<Stream> {
        auto address = Address::lookup("127.0.0.1:" + std::to_string(port)).front();
        auto socket = address->createSocket();
        socket->connect(address);
        return std::make_shared<SocketStream>(socket);
    });
}

using testing_support::Danted;

class SOCKSTunnelThroughDanted : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PEER(Danted::available(),
                          "danted not found: install dante-server (scripts/install-deps.sh does)");
        m_danted = std::make_unique<Danted>(m_blocked.port());
        ASSERT_TRUE(m_danted->running()) << "danted did not start:\n" << m_danted->log();
    }

    IPAddress::ptr loopback(std::uint16_t port) {
        return std::dynamic_pointer_cast<IPAddress>(
            Address::lookup("127.0.0.1:" + std::to_string(port)).front());
    }

    LoopbackListener m_echo{true};
    LoopbackListener m_blocked{false};  // listening, so only the rule can refuse it
    // Declared last and so destroyed first, before the listeners whose ports it serves.
    std::unique_ptr<Danted> m_danted;
};

// Each way of naming the target that danted serves. danted does not implement the SOCKS 4a
// extension (it reads 0.0.0.1 as the address and answers 91), so SOCKS 4 is exercised with an
// IPv4 target only.
TEST_F(SOCKSTunnelThroughDanted, TunnelsBytesBothWays) {
    struct Case {
        const char* what;
        bool byIP;
        unsigned char version;
    };
    const Case cases[] = {
        {"SOCKS 5, domain", false, 5}, {"SOCKS 5, IPv4", true, 5}, {"SOCKS 4, IPv4", true, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto stream = SOCKS::tunnel(connectingTo(m_danted->port()), kProxy,
                                    c.byIP ? loopback(m_echo.port()) : nullptr, "localhost",
                                    m_echo.port(), c.version);
        // 1 MiB in pieces small enough for the socket buffers, each one different so that a
        // lost, repeated or reordered piece shows.
        std::string sent(16384, '\0');
        std::string got(sent.size(), '\0');
        for (int piece = 0; piece < 64; ++piece) {
            for (std::size_t i = 0; i < sent.size(); ++i) {
                // 131 is odd, so the first bytes of the 64 pieces all differ after the cut to 8
                // bits: pieces 0, 1 and 2 begin with 0, 131 and 6.
                sent[i] = static_cast<char>(piece * 131 + i * 7);
            }
            std::size_t done = 0;
            // Each piece is written in full and read back before the next, so at most 16 KiB are
            // under way. Both calls may move fewer bytes than asked, hence the loops.
            while (done < sent.size()) {
                done += stream->write(sent.data() + done, sent.size() - done);
            }
            done = 0;
            while (done < got.size()) {
                std::size_t n = stream->read(got.data() + done, got.size() - done);
                // A read of 0 means the end of the stream; without this check the loop would not
                // finish.
                ASSERT_NE(n, 0u) << "tunnel closed after " << piece << " pieces";
                done += n;
            }
            ASSERT_EQ(got, sent) << "piece " << piece;
        }
        // Ends the echo thread's recv loop, so that it can accept the next case's connection.
        stream->close();
    }
}

TEST_F(SOCKSTunnelThroughDanted, RefusalsCarryTheServersReplyCode) {
    struct Case {
        const char* what;
        bool byIP;
        unsigned char version;
        std::uint16_t port;
        int status;
    };
    testing_support::ClosedLoopbackPort closedPort;
    const auto closed = static_cast<std::uint16_t>(closedPort.port());
    // SOCKS 5 tells a blocking rule (2) from a refused connection (5), while SOCKS 4 answers 91
    // for both.
    const Case cases[] = {
        {"SOCKS 5, blocked by rule, domain", false, 5, m_blocked.port(), 2},
        {"SOCKS 5, blocked by rule, IPv4", true, 5, m_blocked.port(), 2},
        {"SOCKS 5, connection refused", true, 5, closed, 5},
        {"SOCKS 4, blocked by rule", true, 4, m_blocked.port(), 91},
        {"SOCKS 4, connection refused", true, 4, closed, 91},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectThrow<SOCKS::InvalidResponseException>(
            [&] {
                SOCKS::tunnel(connectingTo(m_danted->port()), kProxy,
                              c.byIP ? loopback(c.port) : nullptr, "localhost", c.port, c.version);
            },
            c.status);
    }
}

}  // namespace
}  // namespace Veltan
