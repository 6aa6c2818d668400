/*
 * Checks address lookup, printing and prefix arithmetic, then blocking and overlapped sockets over
 * real loopback connections whose peer side uses plain Linux calls. An overlapped test schedules
 * its work as fibers on an IOManager, lets them store error codes and byte counts in locals of the
 * test, and compares these after stop, so it relies on stop returning only when the fibers are
 * done. The tests of connecting run once with ConnectEx and once with the event-driven path,
 * chosen by a configuration variable set before the socket exists. Short sleeps order the events
 * between fibers.
 */
#include "veltan/socket.h"
#include "testing/support/testing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <sstream>

#include <boost/signals2/connection.hpp>
#include <string>
#include <thread>

#include "veltan/config.h"
#include "veltan/exception.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/sleep.h"

namespace {

using namespace Veltan;

// The stream is new on each call, so an omitPort set for one address cannot affect the next text.
std::string text(const Address& address, bool withPort = true) {
    std::ostringstream os;
    if (!withPort) {
        os << omitPort;
    }
    os << address;
    return os.str();
}

// A wrong count only records a failure and goes on; with an empty result at(0) then throws, which
// ends the test instead of handing out a null address.
Address::ptr only(const std::string& host) {
    auto found = Address::lookup(host);
    EXPECT_EQ(found.size(), 1u) << host;
    return found.at(0);
}

// A plain Linux listener on a free loopback port; the peer side of the tests.
struct Listener {
    explicit Listener(int backlog = 16) {
        // The call fills in `port`, which the next line reads, so the two must stay in this order.
        fd = testing_support::listenOnLoopback(backlog, port);
        address = only("127.0.0.1:" + std::to_string(port));
    }
    ~Listener() { ::close(fd); }
    // Blocks the calling thread until a connection is queued; the result is negative on failure
    // and otherwise belongs to the caller, who closes it.
    int accept() { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
    int fd;
    unsigned short port;
    Address::ptr address;
};

// Sets a boolean configuration variable while it lives.
struct BoolSetting {
    // Saves the old value before overwriting it, so the destructor can put it back. Declare it
    // ahead of the IOManager: locals are destroyed in reverse order, so the old value returns only
    // after the manager is gone.
    BoolSetting(const char* name, bool value) : var(Config::lookup<bool>(name, true, "")) {
        old = var->val();
        var->val(value);
    }
    ~BoolSetting() { var->val(old); }
    ConfigVar<bool>::ptr var;
    bool old;
};

// Runs `f` and returns the Windows error attached to the exception it throws. E matches its
// subclasses too. The three values from 0xFFFFFFFD up stand for nothing thrown, another exception
// and no code attached; the first two also record a test failure at once, the last shows up only
// when the caller compares the code.
template <class E>
std::uint32_t errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        const std::uint32_t* code = boost::get_error_info<errinfo_lasterror>(e);
        return code != nullptr ? *code : 0xFFFFFFFF;
    } catch (...) {
        ADD_FAILURE() << "other exception: " << boost::current_exception_diagnostic_information();
        return 0xFFFFFFFE;
    }
    ADD_FAILURE() << "nothing thrown";
    return 0xFFFFFFFD;
}

// ---- addresses ----

TEST(Address, LookupSplitsHostAndServiceAndKeepsResolverOrder) {
    EXPECT_EQ(text(*only("127.0.0.1:http")), "127.0.0.1:80");
    EXPECT_EQ(text(*only("127.0.0.1:SOCKS")), "127.0.0.1:1080");
    EXPECT_EQ(text(*only("[::1]:443")), "[::1]:443");
    EXPECT_EQ(text(*only("[::1]")), "[::1]:0");
    EXPECT_EQ(text(*only("::1")), "[::1]:0");  // two colons: all node
    auto local = Address::lookup("localhost");
    ASSERT_FALSE(local.empty());
    // A machine may give localhost an IPv4 address, an IPv6 address or both, so the loop accepts
    // either and does not fix the count.
    for (const auto& a : local) {
        std::string t = text(*a, false);
        EXPECT_TRUE(t == "127.0.0.1" || t == "::1") << t;
    }
    // The top-level domain .invalid is reserved and never registered, so the lookup has to fail on
    // any network.
    std::uint32_t code =
        errorOf<HostNotFoundException>([] { Address::lookup("no-such-host.invalid:80"); });
    EXPECT_EQ(code, 11001u);
}

TEST(Address, GaiErrorsMapToTheNameLookupFamily) {
    EXPECT_EQ(errorOf<HostNotFoundException>([] { throwGaiException(11001); }), 11001u);
    EXPECT_EQ(errorOf<TemporaryNameServerFailureException>([] { throwGaiException(11002); }),
              11002u);
    EXPECT_EQ(errorOf<PermanentNameServerFailureException>([] { throwGaiException(11003); }),
              11003u);
    EXPECT_EQ(errorOf<NoNameServerDataException>([] { throwGaiException(11004); }), 11004u);
    EXPECT_EQ(errorOf<OperationNotSupportedException>([] { throwGaiException(10047); }), 10047u);
    EXPECT_EQ(errorOf<NameLookupException>([] { throwGaiException(10109); }), 10109u);
    // errorOf hands back only the code, so the exception is caught here directly to see the name
    // of the failing call that travels with it.
    try {
        throwGaiException(11001);
    } catch (const NameLookupException& e) {
        const char* const* api = boost::get_error_info<boost::errinfo_api_function>(e);
        ASSERT_NE(api, nullptr);
        EXPECT_STREQ(*api, "getaddrinfo");
    }
}

TEST(Address, PrintsAsTheSystemWritesAddresses) {
    struct Case {
        const char* host;
        const char* withPort;
        const char* withoutPort;
    } cases[] = {
        {"10.0.0.1:80", "10.0.0.1:80", "10.0.0.1"},
        {"[2001:db8::1]:443", "[2001:db8::1]:443", "2001:db8::1"},
        {"[::]:1", "[::]:1", "::"},
        {"[1::]:1", "[1::]:1", "1::"},
        {"[fe80::1:0:0:1]:1", "[fe80::1:0:0:1]:1", "fe80::1:0:0:1"},
        {"[1:0:0:2::3]:1", "[1::2:0:0:0:3]:1", "1::2:0:0:0:3"},  // the first run, not the longest
    };
    // The IPv6 cases pin down which run of zero groups becomes "::". 1:0:0:2::3 is 1:0:0:2:0:0:0:3
    // in full; its first run has two zeros and its second three, yet the first is shortened,
    // giving 1::2:0:0:0:3. A formatter that picks the longest run would fail here.
    for (const auto& c : cases) {
        auto a = only(c.host);
        EXPECT_EQ(text(*a), c.withPort) << c.host;
        EXPECT_EQ(text(*a, false), c.withoutPort) << c.host;
    }
    std::ostringstream os;
    // The stream is in hexadecimal when the address is printed: port 80 must still come out as 80
    // and not 50, and the 255 after it must again be ff.
    os << std::hex << 255 << " " << *only("[::1]:80") << " " << 255;
    EXPECT_EQ(os.str(), "ff [::1]:80 ff");  // number format restored

    sockaddr unknown{};
    // A family that is neither IPv4 nor IPv6 is still accepted and prints as its number.
    unknown.sa_family = 17;
    EXPECT_EQ(text(*Address::create(&unknown, sizeof unknown)), "(Unknown addr 17)");
    // The family says IPv4 but the length is the 28 bytes of an IPv6 address, more than the 16 of
    // an IPv4 one, so creation must throw.
    sockaddr_in6 big{};
    big.sin6_family = platform::WS_AF_INET;
    EXPECT_THROW(Address::create(reinterpret_cast<sockaddr*>(&big), sizeof big),
                 std::invalid_argument);
}

// Network and broadcast addresses keep the port, while a mask has port 0. A prefix that ends
// inside a byte is the case to watch: 20 bits are two full bytes and the top four bits of the
// third, 11110000, hence 255.255.240.0. For IPv6, 36 bits are two groups and four bits of the
// third; that group is 0001, whose top four bits are zero, so only 2001:db8 remains.
TEST(Address, PrefixArithmetic) {
    auto v4 = std::dynamic_pointer_cast<IPAddress>(only("10.1.2.3:8"));
    ASSERT_TRUE(v4);
    EXPECT_EQ(text(*v4->networkAddress(24)), "10.1.2.0:8");
    EXPECT_EQ(text(*v4->broadcastAddress(24)), "10.1.2.255:8");
    EXPECT_EQ(text(*v4->subnetMask(20)), "255.255.240.0:0");
    auto v6 = std::dynamic_pointer_cast<IPAddress>(only("[2001:db8:1:2::5]:9"));
    ASSERT_TRUE(v6);
    EXPECT_EQ(text(*v6->networkAddress(36)), "[2001:db8::]:9");
    EXPECT_EQ(text(*v6->broadcastAddress(120)), "[2001:db8:1:2::ff]:9");
    EXPECT_EQ(text(*v6->subnetMask(20)), "[ffff:f000::]:0");
    v6->port(65535);
    EXPECT_EQ(v6->port(), 65535);
}

TEST(Address, InterfaceAddressesIncludeLoopback) {
    auto all = Address::getInterfaceAddresses(platform::WS_AF_INET);
    bool found = false;
    for (const auto& [name, entry] : all) {
        EXPECT_EQ(entry.first->family(), platform::WS_AF_INET);
        if (text(*entry.first, false) == "127.0.0.1") {
            found = true;
            EXPECT_EQ(name, "lo");
            EXPECT_EQ(entry.second, 8u);
        }
    }
    EXPECT_TRUE(found);
}

// ---- sockets ----

TEST(Socket, BlockingSocketWithoutAnIOManager) {
    Listener listener;
    Socket::ptr s = listener.address->createSocket();
    // One thread can play both sides because the kernel completes the connection from the
    // listener's queue; accept only picks it up afterwards.
    s->connect(listener.address);
    int peer = listener.accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(text(*s->remoteAddress()), text(*listener.address));
    EXPECT_EQ(s->send("ping", 4), 4u);
    char buffer[8];
    ASSERT_EQ(::recv(peer, buffer, sizeof buffer, 0), 4);
    ASSERT_EQ(::send(peer, "pong", 4, 0), 4);
    EXPECT_EQ(s->receive(buffer, sizeof buffer), 4u);
    EXPECT_EQ(std::string(buffer, 4), "pong");
    ::close(peer);
    // The peer has closed and its four bytes are already consumed, so the receive reports the end
    // of the stream as 0 instead of waiting.
    EXPECT_EQ(s->receive(buffer, sizeof buffer), 0u);
}

// Both connect paths (ConnectEx, and the event-driven one when it is switched off), several
// fibers sending and receiving at once through gather and scatter calls.
TEST(Socket, OverlappedConnectSendAndReceiveOnSeveralFibers) {
    for (bool connectEx : {true, false}) {
        SCOPED_TRACE(connectEx ? "ConnectEx" : "event-driven connect");
        BoolSetting setting("socket.useconnectex", connectEx);
        Listener listener;
        IOManager iom;
        constexpr int kSockets = 4;
        std::atomic<int> echoed{0};
        // Ends after exactly kSockets accepts, so the join further down depends on all the fibers
        // having connected.
        std::thread echo([&] {
            for (int i = 0; i < kSockets; ++i) {
                int peer = listener.accept();
                // The thread is detached and may outlive the loop, so it takes the descriptor by
                // value. It ends when recv returns 0, after the fiber's shutdown.
                std::thread([peer] {
                    char buffer[4096];
                    ssize_t n;
                    while ((n = ::recv(peer, buffer, sizeof buffer, 0)) > 0) {
                        ::send(peer, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
                    }
                    ::close(peer);
                }).detach();
            }
        });
        for (int i = 0; i < kSockets; ++i) {
            // `i` is copied because the loop changes it before the fiber may run; the rest is
            // captured by reference and outlives the fibers, since stop is called in the same
            // scope.
            iom.schedule([&, i] {
                Socket::ptr s = listener.address->createSocket(iom);
                s->connect(listener.address);
                EXPECT_EQ(text(*s->remoteAddress()), text(*listener.address));
                EXPECT_EQ(s->localAddress()->family(), platform::WS_AF_INET);
                // "message " and one digit are 9 bytes, so the message has 3009; the gather send
                // splits it into 5 and 3004.
                std::string message = "message " + std::to_string(i) + std::string(3000, 'x');
                Veltan::WsaBuffer out[2] = {
                    {5, message.data()},
                    {static_cast<std::uint32_t>(message.size() - 5), message.data() + 5}};
                size_t sent = s->send(out, 2);
                // A send may take fewer bytes than offered; the remainder goes out from where it
                // stopped.
                while (sent < message.size()) {
                    sent += s->send(message.data() + sent, message.size() - sent);
                }
                std::string back(message.size(), '\0');
                size_t got = 0;
                while (got < back.size()) {
                    // Splits what is still missing over two buffers: 3009 bytes give 1504 and
                    // 1505. With one byte left `half` is 0, so the first buffer is empty and the
                    // second takes the byte.
                    size_t half = (back.size() - got) / 2;
                    Veltan::WsaBuffer in[2] = {
                        {static_cast<std::uint32_t>(half), back.data() + got},
                        {static_cast<std::uint32_t>(back.size() - got - half),
                         back.data() + got + half}};
                    size_t n = s->receive(in, 2);
                    // A 0 would mean the peer closed early and the loop would never end. The
                    // assertion returns from the fiber only; `echoed` then stays short and the
                    // final count fails as well.
                    ASSERT_GT(n, 0u);
                    got += n;
                }
                EXPECT_EQ(back, message);
                // Ends the echo thread's recv loop, which then closes its descriptor.
                s->shutdown(platform::SD_BOTH);
                ++echoed;
            });
        }
        iom.stop();
        echo.join();
        EXPECT_EQ(echoed.load(), kSockets);
    }
}

TEST(Socket, ConnectToAClosedPortIsRefused) {
    for (bool connectEx : {true, false}) {
        SCOPED_TRACE(connectEx ? "ConnectEx" : "event-driven connect");
        BoolSetting setting("socket.useconnectex", connectEx);
        testing_support::ClosedLoopbackPort closedPort;
        Address::ptr closed =
            Address::lookup("127.0.0.1:" + std::to_string(closedPort.port())).front();
        IOManager iom;
        std::uint32_t code = 0;
        iom.schedule([&] {
            Socket::ptr s = closed->createSocket(iom);
            // The exception is caught inside the fiber that connects, and only the code leaves it.
            code = errorOf<ConnectionRefusedException>([&] { s->connect(closed); });
        });
        iom.stop();
        EXPECT_EQ(code, 10061u);
    }
}

// A listener whose queue is full drops new connection requests, so that a connect waits.
TEST(Socket, WaitingConnectTimesOutOrIsCancelled) {
    for (bool connectEx : {true, false}) {
        SCOPED_TRACE(connectEx ? "ConnectEx" : "event-driven connect");
        BoolSetting setting("socket.useconnectex", connectEx);
        // The smallest backlog, so that a few unaccepted connections are enough to fill the queue.
        Listener full(0);
        std::vector<int> fillers;
        for (int i = 0; i < 4; ++i) {
            // Non-blocking, since a connect that finds the queue full would otherwise hold up the
            // test thread. The descriptors stay open until the manager has stopped.
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(fd, full.address->name(), 16);  // family 2 is AF_INET on Linux too
            fillers.push_back(fd);
        }
        IOManager iom;
        std::uint32_t timedOut = 0;
        std::uint32_t aborted = 0;
        iom.schedule([&] {
            Socket::ptr s = full.address->createSocket(iom);
            // 50 ms. The send time-out also bounds connect, so the fiber gets error 10060 and not
            // the 995 of a cancellation.
            s->sendTimeout = 50'000;
            timedOut = errorOf<TimedOutException>([&] { s->connect(full.address); });
        });
        iom.schedule([&] {
            Socket::ptr s = full.address->createSocket(iom);
            // Scheduled before the connect, because that call suspends this fiber. The sleep lets
            // the attempt become pending first, and the copied pointer keeps the socket alive for
            // the canceller.
            iom.schedule([&iom, s] {
                Veltan::sleep(iom, 50'000);
                s->cancelConnect();
                s->cancelConnect();  // a second one does nothing
            });
            aborted = errorOf<OperationAbortedException>([&] { s->connect(full.address); });
        });
        iom.stop();
        for (int fd : fillers) {
            ::close(fd);
        }
        EXPECT_EQ(timedOut, 10060u);
        EXPECT_EQ(aborted, 995u);
    }
}

// Build it on a fiber of `iom`, as connect suspends the caller. The connection is already queued
// when accept runs, so accept does not hold up the manager's thread. The destructor closes the
// peer first; the socket and then the listener follow as members in reverse order.
struct ConnectedOverlapped {
    explicit ConnectedOverlapped(IOManager& iom) {
        socket = listener.address->createSocket(iom);
        socket->connect(listener.address);
        peer = listener.accept();
    }
    ~ConnectedOverlapped() {
        if (peer >= 0) {
            ::close(peer);
        }
    }
    Listener listener;
    Socket::ptr socket;
    int peer = -1;
};

TEST(Socket, ReceiveTimeOutAndCancelAreDistinguished) {
    IOManager iom;
    std::uint32_t timedOut = 0;
    std::uint32_t aborted = 0;
    std::uint32_t later = 0;
    size_t afterTimeout = 0;
    iom.schedule([&] {
        ConnectedOverlapped c(iom);
        char buffer[8];
        c.socket->receiveTimeout = 30'000;
        timedOut = errorOf<TimedOutException>([&] { c.socket->receive(buffer, sizeof buffer); });
        // The timer of the timed-out receive must not touch the next one.
        ::send(c.peer, "ok", 2, 0);
        // Runs under the same 30 ms limit and must return the two bytes: a time-out ends one
        // operation, not the direction.
        afterTimeout = c.socket->receive(buffer, sizeof buffer);

        // With no time-out left, only the cancel can end the next wait.
        c.socket->receiveTimeout = ~std::uint64_t(0);
        iom.schedule([&iom, s = c.socket] {
            Veltan::sleep(iom, 20'000);
            s->cancelReceive();
        });
        aborted =
            errorOf<OperationAbortedException>([&] { c.socket->receive(buffer, sizeof buffer); });
        ::send(c.peer, "x", 1, 0);
        // A byte is waiting, yet the receive fails: a cancel is permanent for its direction.
        later = errorOf<OperationAbortedException>([&] { c.socket->receive(buffer, 1); });
        EXPECT_EQ(c.socket->send("still", 5), 5u);  // the other direction is untouched
    });
    iom.stop();
    EXPECT_EQ(timedOut, 10060u);
    EXPECT_EQ(afterTimeout, 2u);
    EXPECT_EQ(aborted, 995u);
    EXPECT_EQ(later, 995u);
}

TEST(Socket, PeerCloseGivesZeroBytesAndOneRemoteCloseSignal) {
    // The slot may be attached before there is a connection to watch or after; both orders must
    // give the same result.
    for (bool slotFirst : {true, false}) {
        SCOPED_TRACE(slotFirst ? "slot before connect" : "slot after connect");
        IOManager iom;
        std::atomic<int> signals{0};
        // Starts at a value the receive cannot return for a 4-byte buffer, so the 0 expected below
        // must come from the call.
        size_t received = 99;
        iom.schedule([&] {
            Listener listener;
            Socket::ptr s = listener.address->createSocket(iom);
            if (slotFirst) {
                s->onRemoteClose([&] { ++signals; });
            }
            s->connect(listener.address);
            if (!slotFirst) {
                s->onRemoteClose([&] { ++signals; });
            }
            s->onRemoteClose([&] { ++signals; });  // a second slot arms nothing more
            int peer = listener.accept();
            Veltan::sleep(iom, 20'000);
            // The connection is still open, so nothing may have fired yet.
            EXPECT_EQ(signals.load(), 0);
            ::close(peer);
            char buffer[4];
            received = s->receive(buffer, sizeof buffer);
            // Keeps the socket alive while the manager runs the slots, and leaves time for a wrong
            // second firing to be counted.
            Veltan::sleep(iom, 50'000);
        });
        iom.stop();
        EXPECT_EQ(received, 0u);
        EXPECT_EQ(signals.load(), 2);  // both slots, one firing
    }
}

TEST(Socket, ShutdownDisarmsRemoteCloseAndBindIsCached) {
    IOManager iom;
    std::atomic<int> signals{0};
    iom.schedule([&] {
        Listener listener;
        Socket::ptr s = listener.address->createSocket(iom);
        // Port 0 lets the system choose a free port; localAddress then has to report the chosen
        // one.
        Address::ptr local = only("127.0.0.1:0");
        s->bind(local);
        Address::ptr bound = s->localAddress();
        EXPECT_NE(std::dynamic_pointer_cast<IPAddress>(bound)->port(), 0);
        s->connect(listener.address);
        // Compares pointers, not texts: the cached object itself must come back after connect.
        EXPECT_EQ(s->localAddress(), bound);  // not bound again to the wildcard
        s->onRemoteClose([&] { ++signals; });
        int peer = listener.accept();
        // Must come before the peer closes: the shutdown disarms the remote close notice, so the
        // count stays 0 even after the sleep.
        s->shutdown(platform::SD_SEND);
        ::close(peer);
        Veltan::sleep(iom, 50'000);
        std::uint32_t code = errorOf<BrokenPipeException>([&] { s->send("x", 1); });
        EXPECT_EQ(code, 10058u);
    });
    iom.stop();
    EXPECT_EQ(signals.load(), 0);
}

}  // namespace
