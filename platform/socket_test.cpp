/*
 * Exercises the Winsock-style layer against real loopback connections, with Linux as the reference
 * for addresses and peer behaviour. Small RAII fixtures supply a listener, a completion port and a
 * connected overlapped pair; the tests start operations on them and read results either from the
 * call or as packets from the port. Since packets identify their operation by OVERLAPPED address,
 * each structure and buffer has to outlive its packet, which is why helpers drain the port before
 * returning. The last two tests leave sockets and check adapter enumeration and service lookup.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/adapters.h"
#include "platform/errors.h"
#include "platform/event.h"
#include "platform/ntstatus.h"
#include "platform/wait.h"

namespace {

using namespace platform;

// Port 0, the default, makes bind choose a free port, so tests don't collide over a fixed one;
// getsockname then tells which was chosen. WS_AF_INET and Linux's AF_INET are both 2, so the
// result also suits raw Linux calls.
sockaddr_in loopback4(unsigned short port = 0) {
    sockaddr_in a{};
    a.sin_family = WS_AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

const sockaddr* sa(const void* p) {
    return static_cast<const sockaddr*>(p);
}

// A listening IPv4 socket on a free loopback port.
struct Listener {
    Listener() {
        // The qualifier is required: both the layer's and Linux's `socket` take three ints, so a
        // bare call would be ambiguous. The other calls resolve by their SOCKET argument.
        s = platform::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
        sockaddr_in a = loopback4();
        // Googletest's ASSERT macros return from the function and cannot be used in a constructor,
        // so setup failures are recorded with EXPECT and the test carries on.
        EXPECT_EQ(bind(s, sa(&a), sizeof a), 0);
        EXPECT_EQ(listen(s, 16), 0);
        // Replaces the requested port 0 with the real one; callers connect to `address`, so it
        // must be read after bind.
        int len = sizeof address;
        EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&address), &len), 0);
    }
    ~Listener() { closesocket(s); }
    SOCKET s;
    sockaddr_in address{};
};

// Owns one completion port. Sockets are added with completion key 0, so a packet is told apart by
// its OVERLAPPED alone.
struct Port {
    Port() : handle(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0)) {}
    ~Port() { CloseHandle(handle); }
    // Associating with an existing port returns that port's handle, hence the comparison. A failed
    // assertion leaves only this method, not the calling test.
    void add(SOCKET s) { ASSERT_EQ(CreateIoCompletionPort(socketHandle(s), handle, 0, 0), handle); }
    // The next packet: its OVERLAPPED, error and bytes.
    std::tuple<OVERLAPPED*, DWORD, DWORD> next(DWORD ms = 5000) {
        OVERLAPPED_ENTRY e{};
        ULONG removed = 0;
        // Takes one packet at a time. On a timeout the OVERLAPPED is null and the error slot holds
        // the call's own failure, so callers should compare the pointer before trusting the other
        // two values.
        if (!GetQueuedCompletionStatusEx(handle, &e, 1, &removed, ms, FALSE)) {
            return {nullptr, GetLastError(), 0};
        }
        // `Internal` carries an NTSTATUS, while the tests compare Win32 and Winsock codes, so it
        // is translated here. A cancelled operation thus reads as ERROR_OPERATION_ABORTED (995).
        return {e.lpOverlapped, RtlNtStatusToDosError(static_cast<NTSTATUS>(e.Internal)),
                e.dwNumberOfBytesTransferred};
    }
    HANDLE handle;
};

// A connected pair through AcceptEx and ConnectEx on one port.
struct OverlappedPair {
    OverlappedPair() {
        client = platform::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
        server = platform::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
        port.add(listener.s);
        port.add(client);
        port.add(server);
        OVERLAPPED acceptOv{};
        DWORD received = 0;
        // The accept is posted before any client connects, so it has to pend. Each address block
        // is 32 bytes, the minimum for IPv4: 16 for sockaddr_in plus 16 extra; two of them fill
        // the 64-byte `addresses`.
        EXPECT_FALSE(AcceptEx(listener.s, server, addresses, 0, 32, 32, &received, &acceptOv));
        EXPECT_EQ(WSAGetLastError(), WSA_IO_PENDING);
        sockaddr_in any{};
        any.sin_family = WS_AF_INET;
        // ConnectEx refuses an unbound socket. Wildcard address and port 0 leave the choice of the
        // local end to the kernel.
        EXPECT_EQ(bind(client, sa(&any), sizeof any), 0);
        OVERLAPPED connectOv{};
        BOOL done = ConnectEx(client, sa(&listener.address), sizeof listener.address, nullptr, 0,
                              nullptr, &connectOv);
        EXPECT_TRUE(done || WSAGetLastError() == WSA_IO_PENDING);
        // Two packets are due, one per operation, in either order. Both must be taken before the
        // constructor ends: the OVERLAPPEDs are its locals, and a leftover packet would be
        // mistaken for a later operation's.
        for (int i = 0; i < 2; ++i) {
            auto [ov, error, bytes] = port.next();
            EXPECT_TRUE(ov == &acceptOv || ov == &connectOv);
            EXPECT_EQ(error, 0u);
        }
    }
    ~OverlappedPair() {
        closesocket(client);
        closesocket(server);
    }
    // Declared first so that it is destroyed last: the destructor body closes both sockets, then
    // the listener goes, and only then the port they were associated with.
    Port port;
    Listener listener;
    SOCKET client;
    SOCKET server;
    char addresses[64] = {};
};

TEST(PlatformSocket, AcceptExAndConnectExConnectThroughThePort) {
    OverlappedPair pair;
    sockaddr* local = nullptr;
    sockaddr* remote = nullptr;
    int localSize = 0;
    int remoteSize = 0;
    GetAcceptExSockaddrs(pair.addresses, 0, 32, 32, &local, &localSize, &remote, &remoteSize);
    ASSERT_EQ(localSize, 16);
    ASSERT_EQ(remoteSize, 16);
    EXPECT_EQ(local->sa_family, WS_AF_INET);
    // The accepted connection's local end is the address the client dialled, so it equals the
    // listener's, port included. All 16 bytes are compared, which covers the zero padding too.
    EXPECT_EQ(std::memcmp(local, &pair.listener.address, 16), 0);
    // Read after the connect: by then the wildcard bind has become a concrete loopback address and
    // port, which must be what the accepting side recorded as remote.
    sockaddr_in clientName{};
    int len = sizeof clientName;
    ASSERT_EQ(getsockname(pair.client, reinterpret_cast<sockaddr*>(&clientName), &len), 0);
    EXPECT_EQ(std::memcmp(remote, &clientName, 16), 0);
    sockaddr_in peer{};
    len = sizeof peer;
    ASSERT_EQ(getpeername(pair.client, reinterpret_cast<sockaddr*>(&peer), &len), 0);
    EXPECT_EQ(std::memcmp(&peer, &pair.listener.address, 16), 0);
    EXPECT_EQ(setsockopt(pair.client, WS_SOL_SOCKET, WS_SO_UPDATE_CONNECT_CONTEXT, nullptr, 0), 0);
}

TEST(PlatformSocket, GatherSendAndScatterReceive) {
    OverlappedPair pair;
    // Only the client skips the port on success. Without this the finished send would queue a
    // packet on the shared port, and the `next()` below would return it instead of the receive's.
    ASSERT_TRUE(SetFileCompletionNotificationModes(socketHandle(pair.client),
                                                   FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
    char a[] = "abc", b[] = "defgh";
    WSABUF out[] = {{3, a}, {5, b}};
    OVERLAPPED sendOv{};
    DWORD sent = 0;
    ASSERT_EQ(WSASend(pair.client, out, 2, &sent, 0, &sendOv, nullptr), 0);  // at once, no packet
    EXPECT_EQ(sent, 8u);

    char x[2], y[10];
    WSABUF in[] = {{2, x}, {10, y}};
    OVERLAPPED recvOv{};
    DWORD flags = 0;
    DWORD received = 0;
    // Whether the data has already arrived is a matter of timing, so both outcomes are accepted.
    // Either way exactly one packet is consumed, and when the call pended the byte count comes
    // from that packet.
    int rc = WSARecv(pair.server, in, 2, &received, &flags, &recvOv, nullptr);
    if (rc != 0) {
        ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
        auto [ov, error, bytes] = pair.port.next();
        ASSERT_EQ(ov, &recvOv);
        received = bytes;
    } else {
        auto [ov, error, bytes] = pair.port.next();  // a packet: skip mode is off on this side
        EXPECT_EQ(ov, &recvOv);
    }
    ASSERT_EQ(received, 8u);
    // Buffers fill in order: of the 8 bytes, `x` takes its full 2 ("ab") and `y` the remaining 6
    // ("cdefgh"), leaving 4 of its 10 unused.
    EXPECT_EQ(std::string(x, 2) + std::string(y, 6), "abcdefgh");
}

TEST(PlatformSocket, PendingReceiveIsCancelledAndPeerCloseIsZeroBytes) {
    OverlappedPair pair;
    char buffer[8];
    WSABUF in{sizeof buffer, buffer};
    OVERLAPPED ov{};
    DWORD flags = 0;
    // The client has sent nothing, so the receive must wait, which gives CancelIoEx something to
    // cancel.
    ASSERT_EQ(WSARecv(pair.server, &in, 1, nullptr, &flags, &ov, nullptr), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    ASSERT_TRUE(CancelIoEx(socketHandle(pair.server), &ov));
    auto [cancelled, error, bytes] = pair.port.next();
    EXPECT_EQ(cancelled, &ov);
    EXPECT_EQ(error, ERROR_OPERATION_ABORTED);

    // `ov` and the buffer may be reused only because the cancelled operation's packet has been
    // taken off the port. This receive ends through the peer's shutdown: success with zero bytes,
    // the end-of-stream signal.
    ASSERT_EQ(WSARecv(pair.server, &in, 1, nullptr, &flags, &ov, nullptr), SOCKET_ERROR);
    ASSERT_EQ(shutdown(pair.client, SD_SEND), 0);
    auto [closed, closeError, closeBytes] = pair.port.next();
    EXPECT_EQ(closed, &ov);
    EXPECT_EQ(closeError, 0u);
    EXPECT_EQ(closeBytes, 0u);

    // Our own sending side shut down: WSAESHUTDOWN, not a signal.
    char c = 'x';
    WSABUF out{1, &c};
    EXPECT_EQ(WSASend(pair.client, &out, 1, nullptr, 0, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);
}

// One byte through WSASend, blocking or overlapped on `port`: 0 or the error.
DWORD sendOneByte(SOCKET s, Port* port) {
    char c = 'x';
    WSABUF out{1, &c};
    if (port == nullptr) {
        return WSASend(s, &out, 1, nullptr, 0, nullptr, nullptr) == 0 ? 0 : WSAGetLastError();
    }
    OVERLAPPED ov{};
    // An immediate failure queues no packet, so it returns without touching the port; waiting
    // there would only run into the timeout. Success and WSA_IO_PENDING both lead to a packet.
    if (WSASend(s, &out, 1, nullptr, 0, &ov, nullptr) != 0 && WSAGetLastError() != WSA_IO_PENDING) {
        return WSAGetLastError();
    }
    // Waiting here keeps `c`, `out` and `ov` alive until the operation is over.
    auto [done, error, bytes] = port->next();
    EXPECT_EQ(done, &ov);
    return error;
}

// Linux says EPIPE for a send after our own shutdown and for one on a connection the peer
// first ended and then reset; the second is a lost connection and must read as a reset.
TEST(PlatformSocket, SendsAfterAPeerResetAreResetsAndAfterOurShutdownShutdowns) {
    struct Case {
        const char* name;
        bool overlapped;
        bool peerResets;
        DWORD expected;
    };
    const Case cases[] = {
        {"blocking, peer ended then reset", false, true, WSAECONNRESET},
        {"overlapped, peer ended then reset", true, true, WSAECONNRESET},
        {"blocking, own side shut down", false, false, WSAESHUTDOWN},
        {"overlapped, own side shut down", true, false, WSAESHUTDOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Listener and peer are raw Linux descriptors because the test needs SO_LINGER on the
        // peer, an option the layer's setsockopt does not offer.
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address = loopback4();
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(listener, sa(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        SOCKET client = platform::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
        ASSERT_EQ(connect(client, sa(&address), sizeof address), 0);
        int peer = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        ::close(listener);

        if (c.peerResets) {
            // The peer's end is seen before its reset: the client sits in CLOSE_WAIT.
            ASSERT_EQ(::shutdown(peer, SHUT_WR), 0);
            char buffer[4];
            WSABUF in{sizeof buffer, buffer};
            // Starts at 1 so that the zero checked below must have been written by the call.
            DWORD received = 1;
            DWORD flags = 0;
            ASSERT_EQ(WSARecv(client, &in, 1, &received, &flags, nullptr, nullptr), 0);
            ASSERT_EQ(received, 0u);
            // Linger on with a timeout of 0 makes the close below send a reset instead of an
            // orderly end.
            linger hard{1, 0};
            ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
        } else {
            ASSERT_EQ(shutdown(client, SD_SEND), 0);
        }
        ::close(peer);

        Port port;
        if (c.overlapped) {
            port.add(client);
        }
        // Sends may still go out until the reset has arrived; then every one fails alike.
        DWORD error = 0;
        // A send that still succeeds gives 0 and the loop goes on. The bound keeps the test
        // finite: if no error ever appears, `error` stays 0 and the comparison below fails.
        for (int i = 0; i < 100000 && error == 0; ++i) {
            error = sendOneByte(client, c.overlapped ? &port : nullptr);
        }
        EXPECT_EQ(error, c.expected);
        closesocket(client);
    }
}

TEST(PlatformSocket, ConnectExNeedsABoundSocketAndReportsRefusal) {
    Port port;
    SOCKET s = platform::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
    port.add(s);
    sockaddr_in closed;
    {
        // Opening and closing a listener yields a loopback port on which nothing listens any more,
        // so connecting to it is refused.
        Listener gone;
        closed = gone.address;
    }
    OVERLAPPED ov{};
    EXPECT_FALSE(ConnectEx(s, sa(&closed), sizeof closed, nullptr, 0, nullptr, &ov));
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    sockaddr_in any{};
    any.sin_family = WS_AF_INET;
    ASSERT_EQ(bind(s, sa(&any), sizeof any), 0);
    // `ov` is free for reuse, as the rejected call above started nothing. The refusal may come at
    // once or through the port, and must carry the same code on both routes.
    if (!ConnectEx(s, sa(&closed), sizeof closed, nullptr, 0, nullptr, &ov)) {
        if (WSAGetLastError() == WSA_IO_PENDING) {
            auto [done, error, bytes] = port.next();
            EXPECT_EQ(done, &ov);
            EXPECT_EQ(error, WSAECONNREFUSED);
        } else {
            EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
        }
    }
    closesocket(s);
}

// FD_CONNECT ends a non-blocking connect; FD_CLOSE comes once when the peer closes.
TEST(PlatformSocket, EventSelectReportsConnectAndPeerCloseOnce) {
    Listener listener;
    SOCKET s = platform::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Must precede connect: the selection makes the socket non-blocking, and FD_CONNECT is
    // reported only for a connect started after it.
    ASSERT_EQ(WSAEventSelect(s, event, FD_CONNECT), 0);
    int rc = connect(s, sa(&listener.address), sizeof listener.address);
    if (rc != 0) {
        ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
        ASSERT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
        WSANETWORKEVENTS events{};
        ASSERT_EQ(WSAEnumNetworkEvents(s, event, &events), 0);
        EXPECT_EQ(events.lNetworkEvents, FD_CONNECT);
        EXPECT_EQ(events.iErrorCode[FD_CONNECT_BIT], 0);
    }
    // The kernel completes the handshake from the listen backlog, so one thread can connect first
    // and accept afterwards.
    SOCKET server = accept(listener.s, nullptr, nullptr);
    ASSERT_NE(server, INVALID_SOCKET);

    // The event is manual-reset and would stay signalled. Clearing it makes the 50 ms timeout
    // below prove that FD_CLOSE is not reported while the peer is still open.
    ASSERT_TRUE(ResetEvent(event));
    ASSERT_EQ(WSAEventSelect(s, event, FD_CLOSE), 0);
    EXPECT_EQ(WaitForSingleObject(event, 50), WAIT_TIMEOUT);
    closesocket(server);
    ASSERT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    WSANETWORKEVENTS events{};
    ASSERT_EQ(WSAEnumNetworkEvents(s, event, &events), 0);
    EXPECT_EQ(events.lNetworkEvents, FD_CLOSE);
    EXPECT_EQ(WaitForSingleObject(event, 100), WAIT_TIMEOUT);  // once only
    // Ends the association before the event handle is closed, because the watcher thread sets that
    // event.
    ASSERT_EQ(WSAEventSelect(s, nullptr, 0), 0);
    closesocket(s);
    CloseHandle(event);
}

TEST(PlatformSocket, BlockingCallsWaitAndCanBeCancelled) {
    Listener listener;
    SOCKET client = platform::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, sa(&listener.address), sizeof listener.address), 0);
    SOCKET server = accept(listener.s, nullptr, nullptr);
    ASSERT_NE(server, INVALID_SOCKET);

    std::thread sender([&] {
        // The delay lets the main thread enter its receive first, so that the call really blocks;
        // the next thread sleeps for the same reason.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        char text[] = "late";
        WSABUF out{4, text};
        DWORD sent = 0;
        EXPECT_EQ(WSASend(server, &out, 1, &sent, 0, nullptr, nullptr), 0);
        EXPECT_EQ(sent, 4u);
    });
    char buffer[8];
    WSABUF in{sizeof buffer, buffer};
    DWORD received = 0;
    DWORD flags = 0;
    ASSERT_EQ(WSARecv(client, &in, 1, &received, &flags, nullptr, nullptr), 0);
    sender.join();
    EXPECT_EQ(std::string(buffer, received), "late");

    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // With no OVERLAPPED named, the cancel reaches the blocking receive running on the main
        // thread, which then fails with ERROR_OPERATION_ABORTED.
        EXPECT_TRUE(CancelIoEx(socketHandle(client), nullptr));
    });
    EXPECT_EQ(WSARecv(client, &in, 1, &received, &flags, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), ERROR_OPERATION_ABORTED);
    canceller.join();
    closesocket(server);
    closesocket(client);
}

TEST(PlatformSocket, FamiliesAreWinsockValuesAtTheSeam) {
    EXPECT_EQ(platform::socket(10, WS_SOCK_STREAM, 0),
              INVALID_SOCKET);  // Linux's AF_INET6 is unknown
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
    SOCKET s = platform::socket(WS_AF_INET6, WS_SOCK_STREAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    sockaddr_in6 a{};
    a.sin6_family = WS_AF_INET6;
    a.sin6_addr = in6addr_loopback;
    ASSERT_EQ(bind(s, sa(&a), sizeof a), 0);
    sockaddr_in6 name{};
    int len = sizeof name;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&name), &len), 0);
    EXPECT_EQ(len, 28);
    EXPECT_EQ(name.sin6_family, WS_AF_INET6);
    EXPECT_NE(name.sin6_port, 0);
    // 16 bytes would hold an IPv4 address but not the 28 of sockaddr_in6; the call must fail
    // rather than truncate.
    int small = 16;
    EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&name), &small), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    closesocket(s);
}

TEST(PlatformSocket, ExtensionFunctionsAreFoundByIdentifier) {
    SOCKET s = platform::socket(WS_AF_INET, WS_SOCK_STREAM, 0);
    LPFN_CONNECTEX connectEx = nullptr;
    GUID id = WSAID_CONNECTEX;
    DWORD bytes = 0;
    ASSERT_EQ(WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &connectEx,
                       sizeof connectEx, &bytes, nullptr, nullptr),
              0);
    EXPECT_EQ(connectEx, &ConnectEx);
    GUID unknown{};
    EXPECT_EQ(WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &unknown, sizeof unknown, &connectEx,
                       sizeof connectEx, &bytes, nullptr, nullptr),
              SOCKET_ERROR);
    closesocket(s);
}

TEST(PlatformAdapters, LoopbackIsListedWithItsPrefix) {
    ULONG size = 0;
    // The first call has no buffer and only asks for the size, which it leaves in `size`.
    ASSERT_EQ(GetAdaptersAddresses(WS_AF_INET, 0, nullptr, nullptr, &size), ERROR_BUFFER_OVERFLOW);
    // Elements of max_align_t give the storage the alignment the structures need. The extra
    // element covers the division's remainder: with 32-byte elements, 100 bytes would give 3 + 1 =
    // 4 elements, or 128 bytes.
    std::vector<std::max_align_t> buffer(size / sizeof(std::max_align_t) + 1);
    auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    ASSERT_EQ(GetAdaptersAddresses(WS_AF_INET, 0, nullptr, list, &size), ERROR_SUCCESS);
    bool found = false;
    for (auto* a = list; a != nullptr; a = a->Next) {
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            EXPECT_GE(u->Length, 48u);
            ASSERT_EQ(u->Address.lpSockaddr->sa_family, WS_AF_INET);
            auto* in = reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr);
            if (in->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
                found = true;
                EXPECT_STREQ(a->AdapterName, "lo");
                EXPECT_EQ(u->OnLinkPrefixLength, 8);
            }
        }
    }
    // Without this flag an empty list would pass, since the checks above run only for entries that
    // exist.
    EXPECT_TRUE(found);
    EXPECT_EQ(GetAdaptersAddresses(99, 0, nullptr, list, &size), ERROR_INVALID_PARAMETER);
}

TEST(PlatformAddrInfoServices, KnownServicesNeedNoDatabaseAndAnyTypeGivesOneEntry) {
    // The upper-case "HTTPS" also checks that service names match regardless of case.
    for (auto [service, port] : {std::pair{"http", 80}, {"HTTPS", 443}, {"socks", 1080}}) {
        ADDRINFOA* list = nullptr;
        ASSERT_EQ(getaddrinfo("127.0.0.1", service, nullptr, &list), 0) << service;
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->ai_next, nullptr) << "one entry per address";
        // With null hints no socket type is chosen, so a single entry with type 0 stands for any,
        // where Linux's own getaddrinfo typically lists one entry per type.
        EXPECT_EQ(list->ai_socktype, 0);
        EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_port), port);
        freeaddrinfo(list);
    }
}

}  // namespace
