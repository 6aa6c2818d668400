/*
 * Exercises the socket stream against a raw loopback peer in the same process. Each test schedules
 * a fiber on an I/O manager, builds a connected pair there, drives one end through the stream and
 * the other through plain system calls, then stops the manager. State shared between fibers is
 * declared before the fiber is scheduled and captured by reference.
 */
#include "veltan/streams/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <boost/signals2/connection.hpp>

#include "veltan/exception.h"
#include "veltan/fibersynchronization.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/sleep.h"
#include "veltan/streams/buffer.h"

namespace {

using namespace Veltan;

// A socket stream on an I/O manager connected to a plain Linux peer on loopback.
struct StreamPair {
    explicit StreamPair(IOManager& iom, bool own = true) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 1);
        // The port was left zero, so bind picked a free one; getsockname writes it back into a for
        // the lookup below.
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        Address::ptr address = Address::lookup("127.0.0.1:" + std::to_string(ntohs(a.sin_port)))[0];
        socket = address->createSocket(iom);
        // One fiber can connect first and accept afterwards, because the kernel completes the
        // handshake from the listen backlog.
        socket->connect(address);
        peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        stream = std::make_shared<SocketStream>(socket, own);
    }
    ~StreamPair() {
        ::close(peer);
        ::close(listener);
    }
    // Loops because TCP may deliver the bytes in parts. An end of stream or an error stops it
    // early, so a result shorter than n tells the caller that the data ran out.
    std::string peerRead(size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(peer, out.data() + got, n - got, 0);
            if (r <= 0) {
                break;
            }
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }
    int listener;
    int peer;
    Socket::ptr socket;
    SocketStream::ptr stream;
};

TEST(SocketStream, ReadsAndWritesBothFormsAndHalfCloses) {
    IOManager iom;
    iom.schedule([&] {
        StreamPair p(iom);
        EXPECT_TRUE(p.stream->supportsHalfClose());
        EXPECT_FALSE(p.stream->supportsSeek());
        EXPECT_FALSE(p.stream->supportsFind());

        EXPECT_EQ(p.stream->write("hello ", 6), 6u);
        Buffer out;
        out.copyIn("buffered", 8);
        EXPECT_EQ(p.stream->write(out, out.readAvailable()), 8u);
        EXPECT_EQ(out.readAvailable(), 8u);  // not consumed
        EXPECT_EQ(p.peerRead(14), "hello buffered");

        ::send(p.peer, "abcdef", 6, 0);
        char raw[3];
        EXPECT_EQ(p.stream->read(raw, 3), 3u);
        EXPECT_EQ(std::string(raw, 3), "abc");
        Buffer in;
        // Of the 6 bytes sent, the raw read took 3; asking for 100 returns the 3 that are left
        // instead of waiting for more.
        size_t n = p.stream->read(in, 100);
        EXPECT_EQ(n, 3u);
        std::string got(3, '\0');
        in.copyOut(got.data(), 3);
        EXPECT_EQ(got, "def");

        p.stream->close(Stream::READ);  // reads end, writes still work
        EXPECT_EQ(p.stream->write("after", 5), 5u);
        EXPECT_EQ(p.peerRead(5), "after");
        p.stream->close(Stream::WRITE);
        EXPECT_EQ(p.peerRead(1), "");  // the peer sees the end
    });
    iom.stop();
}

TEST(SocketStream, PeerCloseEndsReadsAndSignalsRemoteClose) {
    IOManager iom;
    FiberMutex mutex;
    FiberCondition signalled(mutex);
    int signals = 0;
    iom.schedule([&] {
        StreamPair p(iom);
        p.stream->onRemoteClose([&] {
            FiberMutex::ScopedLock lock(mutex);
            ++signals;
            signalled.broadcast();
        });
        ::close(p.peer);
        // The destructor closes peer again; with -1 that call merely fails, where the old number
        // might by then belong to another descriptor.
        p.peer = -1;
        Buffer in;
        EXPECT_EQ(p.stream->read(in, 100), 0u);
        // The close arrives through the I/O manager's event wait, after the read has ended.
        FiberMutex::ScopedLock lock(mutex);
        // The count is tested under the mutex, so a signal raised before this fiber waits is not
        // missed.
        while (signals == 0) {
            signalled.wait();
        }
    });
    iom.stop();
    EXPECT_EQ(signals, 1);
}

TEST(SocketStream, NotOwnedCloseDoesNothingAndCancelReadAborts) {
    IOManager iom;
    iom.schedule([&] {
        StreamPair p(iom, false);
        p.stream->close();
        EXPECT_EQ(p.stream->write("x", 1), 1u);  // still open
        // Holds the stream by value, so it lives until this fiber has finished with it. The sleep
        // lets the read below start waiting first.
        iom.schedule([&iom, s = p.stream] {
            Veltan::sleep(iom, 20'000);
            s->cancelRead();
        });
        char c;
        // The peer sends nothing and stays open, so only the cancel can end this read.
        EXPECT_THROW(p.stream->read(&c, 1), OperationAbortedException);
    });
    iom.stop();
}

}  // namespace
