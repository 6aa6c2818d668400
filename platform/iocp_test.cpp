/*
 * Checks a Windows-style completion port that runs on POSIX descriptors. A test wraps a
 * non-blocking descriptor in a handle, ties it to the port, and passes startOperation an attempt,
 * a closure that makes one read or write call. The result comes back at once or later as a packet
 * naming the OVERLAPPED, and the tests count packets to show that none is lost or doubled. The
 * fixture keeps the port, one handle and the descriptor at the other end, which a test drives with
 * plain writes and closes. An OVERLAPPED and its buffer must outlive the operation.
 */
#include "platform/iocp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"

namespace platform {
namespace {

using iocp::Direction;
using iocp::Outcome;

// Handles are associated under this key, so a packet carrying it came from an I/O operation and
// not from a post.
constexpr ULONG_PTR kKey = 0x5EED;
// All bits set, so it cannot equal kKey; dequeuers use it to tell a posted packet from an I/O
// completion.
constexpr ULONG_PTR kTickle = ~ULONG_PTR{0};

// Internal holds the operation's final NTSTATUS as an unsigned integer, so it is cast back before
// it is translated to a Win32 error.
DWORD errorOf(const OVERLAPPED& ov) {
    return RtlNtStatusToDosError(static_cast<NTSTATUS>(ov.Internal));
}

// The closure copies the descriptor, pointer and length but not the bytes, so the buffer must stay
// valid until the operation ends. A read that returns 0 counts as done with 0 bytes; a negative
// result is turned into an outcome from errno, which must be read before another call changes it.
iocp::Attempt readInto(int fd, char* buffer, size_t length) {
    return [=] {
        ssize_t n = ::read(fd, buffer, length);
        return n >= 0 ? Outcome::done(static_cast<DWORD>(n)) : Outcome::fromErrno(errno);
    };
}

// The counterpart of readInto: the data is referenced, not copied, and a short write counts as
// done with the bytes that were taken.
iocp::Attempt writeFrom(int fd, const char* buffer, size_t length) {
    return [=] {
        ssize_t n = ::write(fd, buffer, length);
        return n >= 0 ? Outcome::done(static_cast<DWORD>(n)) : Outcome::fromErrno(errno);
    };
}

// Adds the flag to those already set. Without it, an attempt on an empty or full descriptor would
// block its thread instead of reporting that it has to wait.
void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Fills a descriptor until a write would block, so that the next write waits.
void fill(int fd) {
    std::vector<char> chunk(65536, 'x');
    // A partial write still returns a positive count, so the loop goes on until nothing more fits.
    // The descriptor must be non-blocking, or the last write would hang.
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
}

// A port and one end of a socket pair (or pipe) associated with it; `peer` is the other end.
class PortTest : public ::testing::Test {
protected:
    // SIGPIPE is ignored because tests write to descriptors whose other end is closed; the default
    // action would kill the process before EPIPE could be seen.
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        // INVALID_HANDLE_VALUE with no existing port asks for a new port rather than an
        // association.
        port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        ASSERT_NE(port, nullptr);
    }
    // The handle goes before the port, so operations still pending on it are cancelled while their
    // port is open. Injected faults are cleared last so that they do not reach the next test.
    void TearDown() override {
        closeHandle();
        if (peer >= 0) {
            ::close(peer);
        }
        CloseHandle(port);
        clearInjectedFaults();
    }

    // The first descriptor goes under the handle and becomes non-blocking; the second stays a
    // plain blocking descriptor in `peer`.
    void openSocketPair() {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        adopt(fds[0]);
        peer = fds[1];
    }

    // Puts the descriptor under a handle and ties that to the port with kKey. The tests do not
    // close an adopted descriptor themselves; they close the handle.
    void adopt(int fd) {
        setNonBlocking(fd);
        handle = registerHandle(std::make_unique<OverlappedHandle>(fd));
        // An association returns the port that was passed in, so equality is the test for success.
        ASSERT_EQ(CreateIoCompletionPort(handle, port, kKey, 0), port);
    }

    // Clearing the member makes a second call do nothing, so a test may close the handle early and
    // TearDown can still call this.
    void closeHandle() {
        if (handle != nullptr) {
            CloseHandle(handle);
            handle = nullptr;
        }
    }

    // Looks the descriptor up through the handle, so it may be called only while the handle is
    // open.
    int fd() { return lookupHandleAs<OverlappedHandle>(handle)->fd(); }

    // The packets that arrive within `ms`.
    std::vector<OVERLAPPED_ENTRY> drain(DWORD ms) {
        std::vector<OVERLAPPED_ENTRY> all;
        OVERLAPPED_ENTRY entries[64];
        ULONG n = 0;
        // Each batch starts a new wait of `ms`, so the limit applies to the quiet time after the
        // last packet, not to the whole call. With 0 it takes just what is already queued. The
        // loop ends on the first failure, which must be a time-out.
        while (GetQueuedCompletionStatusEx(port, entries, 64, &n, ms, FALSE)) {
            all.insert(all.end(), entries, entries + n);
        }
        EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
        return all;
    }

    HANDLE port = nullptr;
    HANDLE handle = nullptr;
    // -1 means there is nothing to close. A test that closes the peer early must set this back, or
    // TearDown would close a number that may by then belong to another descriptor.
    int peer = -1;
};

// Runs the same five-byte read in both notification modes. The data is written first, so the read
// succeeds at once; the return value and the OVERLAPPED must agree in both modes, and only the
// packet may differ.
TEST_F(PortTest, ImmediateSuccessPostsUnlessSkipOnSuccess) {
    for (bool skip : {false, true}) {
        SCOPED_TRACE(skip ? "skip on success" : "default");
        openSocketPair();
        if (skip) {
            ASSERT_TRUE(SetFileCompletionNotificationModes(
                handle, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS | FILE_SKIP_SET_EVENT_ON_HANDLE));
        }
        ASSERT_EQ(::write(peer, "hello", 5), 5);
        char buffer[16];
        OVERLAPPED ov;
        EXPECT_EQ(iocp::startOperation(handle, &ov, Direction::read,
                                       readInto(fd(), buffer, sizeof buffer)),
                  ERROR_SUCCESS);
        // The OVERLAPPED is filled in even when no packet follows, since in skip mode it is the
        // caller's only source for the byte count.
        EXPECT_EQ(ov.InternalHigh, 5u);
        EXPECT_EQ(errorOf(ov), ERROR_SUCCESS);

        auto packets = drain(0);
        if (skip) {
            EXPECT_TRUE(packets.empty());
        } else {
            ASSERT_EQ(packets.size(), 1u);
            EXPECT_EQ(packets[0].lpCompletionKey, kKey);
            EXPECT_EQ(packets[0].lpOverlapped, &ov);
            EXPECT_EQ(packets[0].dwNumberOfBytesTransferred, 5u);
        }
        // The second pass needs a new handle, because the mode is set per handle and
        // openSocketPair overwrites both members without closing them.
        closeHandle();
        ::close(peer);
        peer = -1;
    }
}

// With the peer closed, the write fails with EPIPE on the first attempt. The error must show in
// the return value, the last error and the OVERLAPPED, but not as a packet: the caller already
// knows, and a packet would make it handle the operation twice.
TEST_F(PortTest, ImmediateFailurePostsNothing) {
    openSocketPair();
    ::close(peer);
    peer = -1;
    OVERLAPPED ov;
    EXPECT_EQ(iocp::startOperation(handle, &ov, Direction::write, writeFrom(fd(), "x", 1)),
              ERROR_BROKEN_PIPE);
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_EQ(errorOf(ov), ERROR_BROKEN_PIPE);
    EXPECT_TRUE(drain(0).empty());
}

TEST_F(PortTest, PendingReadCompletesOnceWhenAnotherThreadWrites) {
    openSocketPair();
    // Zeroed so that the three bytes received are followed by a terminator when the buffer is read
    // as a string below.
    char buffer[16] = {};
    OVERLAPPED ov;
    ASSERT_EQ(
        iocp::startOperation(handle, &ov, Direction::read, readInto(fd(), buffer, sizeof buffer)),
        ERROR_IO_PENDING);
    EXPECT_EQ(static_cast<NTSTATUS>(ov.Internal), STATUS_PENDING);

    std::thread writer([&] {
        // The delay gives the main thread time to block in the dequeue, so that the write has to
        // wake a waiter and not just leave a packet behind.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(::write(peer, "abc", 3), 3);
    });
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* done = nullptr;
    EXPECT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &done, INFINITE));
    writer.join();
    EXPECT_EQ(done, &ov);
    EXPECT_EQ(key, kKey);
    EXPECT_EQ(bytes, 3u);
    EXPECT_EQ(std::string(buffer), "abc");

    // More data and more waiting produce nothing for an operation that has completed.
    ASSERT_EQ(::write(peer, "def", 3), 3);
    EXPECT_TRUE(drain(30).empty());
}

TEST_F(PortTest, CancelCompletesOnceWithOperationAborted) {
    openSocketPair();
    char buffer[4];
    OVERLAPPED ov;
    ASSERT_EQ(
        iocp::startOperation(handle, &ov, Direction::read, readInto(fd(), buffer, sizeof buffer)),
        ERROR_IO_PENDING);
    ASSERT_TRUE(CancelIoEx(handle, &ov));
    // The first cancel has already ended the operation. A second finds nothing to cancel, even
    // though the packet has not been dequeued yet.
    EXPECT_FALSE(CancelIoEx(handle, &ov));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

    // Starts at 1 so that the later check for 0 proves the call stored a count.
    DWORD bytes = 1;
    ULONG_PTR key = 0;
    OVERLAPPED* done = nullptr;
    // FALSE has two meanings here. With a non-null OVERLAPPED, a packet was dequeued whose
    // operation failed, and the last error is that operation's; with null, no packet was taken.
    EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 0));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(done, &ov);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(errorOf(ov), ERROR_OPERATION_ABORTED);

    // Readiness after the cancel must not complete it a second time.
    ASSERT_EQ(::write(peer, "z", 1), 1);
    EXPECT_TRUE(drain(30).empty());
    // A null OVERLAPPED means every operation on the handle; with none pending it too reports
    // ERROR_NOT_FOUND.
    EXPECT_FALSE(CancelIoEx(handle, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
}

TEST_F(PortTest, CancelOfAllAndOfTheCallingThreadsOperations) {
    openSocketPair();
    // With the send side full and nothing sent by the peer, both a write and a read have to wait.
    fill(fd());
    char buffer[4];
    OVERLAPPED readOv, writeOv;
    ASSERT_EQ(iocp::startOperation(handle, &readOv, Direction::read,
                                   readInto(fd(), buffer, sizeof buffer)),
              ERROR_IO_PENDING);
    // The write belongs to another thread, and it must stay pending after that thread has ended.
    std::thread([&] {
        EXPECT_EQ(iocp::startOperation(handle, &writeOv, Direction::write, writeFrom(fd(), "w", 1)),
                  ERROR_IO_PENDING);
    }).join();

    // CancelIo takes only what this thread started.
    EXPECT_TRUE(CancelIo(handle));
    auto packets = drain(0);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].lpOverlapped, &readOv);
    // The write is still pending but is not this thread's. CancelIo succeeds even when it has
    // nothing to cancel, unlike CancelIoEx.
    EXPECT_TRUE(CancelIo(handle));
    EXPECT_TRUE(drain(0).empty());

    // Without an OVERLAPPED, CancelIoEx takes operations whichever thread started them, so it
    // reaches the write left over above.
    EXPECT_TRUE(CancelIoEx(handle, nullptr));
    packets = drain(0);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].lpOverlapped, &writeOv);
    EXPECT_EQ(RtlNtStatusToDosError(static_cast<NTSTATUS>(packets[0].Internal)),
              ERROR_OPERATION_ABORTED);
}

TEST_F(PortTest, ClosingTheHandleCompletesItsPendingOperationsAsCancelled) {
    openSocketPair();
    char buffer[4];
    OVERLAPPED ov;
    ASSERT_EQ(
        iocp::startOperation(handle, &ov, Direction::read, readInto(fd(), buffer, sizeof buffer)),
        ERROR_IO_PENDING);
    // The port stays open, so the pending read can still report its end there. Its owner relies on
    // that packet to know when the OVERLAPPED and buffer may be reused.
    closeHandle();
    auto packets = drain(20);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].lpOverlapped, &ov);
    EXPECT_EQ(errorOf(ov), ERROR_OPERATION_ABORTED);
}

TEST_F(PortTest, PendingPipeWriteFailsWhenTheReaderGoes) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The write end of the pipe goes under the handle and the read end becomes the peer, the
    // reverse of the ordering test below.
    adopt(fds[1]);
    peer = fds[0];
    // A full pipe makes the write wait, so the broken pipe has to be reported through a packet and
    // not by startOperation.
    fill(fd());
    OVERLAPPED ov;
    ASSERT_EQ(iocp::startOperation(handle, &ov, Direction::write, writeFrom(fd(), "x", 1)),
              ERROR_IO_PENDING);
    ::close(peer);
    peer = -1;
    auto packets = drain(50);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(errorOf(ov), ERROR_BROKEN_PIPE);
}

TEST_F(PortTest, OperationsOfOneDirectionCompleteInOrder) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    adopt(fds[0]);
    peer = fds[1];
    // Two reads of two bytes wait before four arrive together. If they were served out of order,
    // `first` would hold "cd" and the packets would be swapped.
    char first[2], second[2];
    OVERLAPPED ov1, ov2;
    ASSERT_EQ(iocp::startOperation(handle, &ov1, Direction::read, readInto(fd(), first, 2)),
              ERROR_IO_PENDING);
    ASSERT_EQ(iocp::startOperation(handle, &ov2, Direction::read, readInto(fd(), second, 2)),
              ERROR_IO_PENDING);
    ASSERT_EQ(::write(peer, "abcd", 4), 4);
    auto packets = drain(30);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].lpOverlapped, &ov1);
    EXPECT_EQ(packets[1].lpOverlapped, &ov2);
    EXPECT_EQ(std::string(first, 2), "ab");
    EXPECT_EQ(std::string(second, 2), "cd");
}

TEST_F(PortTest, BatchesUpTo64InPostOrder) {
    constexpr int kPosted = 100;
    for (int i = 0; i < kPosted; ++i) {
        // The loop index travels as the byte count, so each packet shows its place in the order of
        // posting.
        ASSERT_TRUE(PostQueuedCompletionStatus(port, i, 7, nullptr));
    }
    OVERLAPPED_ENTRY entries[64];
    ULONG n = 0;
    ASSERT_TRUE(GetQueuedCompletionStatusEx(port, entries, 64, &n, 0, FALSE));
    // 100 packets are queued but a batch holds 64, so the first call takes indexes 0 to 63 and the
    // second the remaining 36; index 64 is then rest[0].
    ASSERT_EQ(n, 64u);
    ULONG second = 0;
    OVERLAPPED_ENTRY rest[64];
    ASSERT_TRUE(GetQueuedCompletionStatusEx(port, rest, 64, &second, 0, FALSE));
    ASSERT_EQ(second, 36u);
    for (int i = 0; i < kPosted; ++i) {
        const auto& e = i < 64 ? entries[i] : rest[i - 64];
        EXPECT_EQ(e.dwNumberOfBytesTransferred, static_cast<DWORD>(i));
        EXPECT_EQ(e.lpCompletionKey, 7u);
    }
}

TEST_F(PortTest, TimeOutReportsWaitTimeout) {
    OVERLAPPED_ENTRY entries[4];
    // A value the call would not produce, so that the check for 0 shows the count is written on a
    // time-out too.
    ULONG n = 99;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port, entries, 4, &n, 40, FALSE));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
    EXPECT_EQ(n, 0u);

    DWORD bytes;
    ULONG_PTR key;
    // Not a real object, only a non-null start value: the call must store null, which is how a
    // caller tells a time-out from a failed operation.
    OVERLAPPED* ov = reinterpret_cast<OVERLAPPED*>(1);
    EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, 0));
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
    EXPECT_EQ(ov, nullptr);
}

// Waiters block in different roles (one in epoll, the others on the queue); each post must
// wake one of them at once.
TEST_F(PortTest, PostWakesBlockedWaiters) {
    constexpr int kWaiters = 4;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            // Room for a single entry, so no waiter can take two packets and each of the four
            // posts has to release a different thread.
            OVERLAPPED_ENTRY entry;
            ULONG n = 0;
            if (GetQueuedCompletionStatusEx(port, &entry, 1, &n, INFINITE, FALSE) && n == 1 &&
                entry.lpCompletionKey == kTickle) {
                woken.fetch_add(1);
            }
        });
    }
    // Gives the threads time to block first. They wait without limit, so a post that woke nobody
    // would leave a join below hanging.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    for (int i = 0; i < kWaiters; ++i) {
        ASSERT_TRUE(PostQueuedCompletionStatus(port, 0, kTickle, nullptr));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(woken.load(), kWaiters);
}

// The waiter that watches epoll leaves on its time-out; a waiter sleeping on the queue must take
// over, or a later readiness would go unnoticed.
TEST_F(PortTest, WaiterOnTheQueueTakesOverTheWatchOfReadiness) {
    openSocketPair();
    char buffer[4];
    OVERLAPPED ov;
    ASSERT_EQ(
        iocp::startOperation(handle, &ov, Direction::read, readInto(fd(), buffer, sizeof buffer)),
        ERROR_IO_PENDING);
    std::thread shortWaiter([&] {
        OVERLAPPED_ENTRY entry;
        ULONG n = 0;
        EXPECT_FALSE(GetQueuedCompletionStatusEx(port, &entry, 1, &n, 30, FALSE));
    });
    // The short waiter gets a head start so that it is the one watching epoll. It leaves after 30
    // ms, some 20 ms after the long waiter has begun.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::atomic<bool> got{false};
    std::thread longWaiter([&] {
        OVERLAPPED_ENTRY entry;
        ULONG n = 0;
        if (GetQueuedCompletionStatusEx(port, &entry, 1, &n, INFINITE, FALSE) &&
            entry.lpOverlapped == &ov) {
            got = true;
        }
    });
    // Only once the short waiter has gone is the byte written, so the long waiter is the only
    // thread left to notice it.
    shortWaiter.join();
    ASSERT_EQ(::write(peer, "x", 1), 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!got && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(got) << "the completion was left unnoticed";
    // On failure the long waiter is still blocked without limit; a post releases it so that the
    // join returns and the test can report.
    if (!got) {
        PostQueuedCompletionStatus(port, 0, kTickle, nullptr);
    }
    longWaiter.join();
}

TEST_F(PortTest, ClosingThePortReleasesItsWaiters) {
    // The waiter must already be waiting when the handle goes; a waiter that comes too late
    // finds the handle gone (ERROR_INVALID_HANDLE), so try again with more head start.
    DWORD error = ERROR_INVALID_HANDLE;
    // The head start grows fourfold: 30, 120, 480, then 1920 ms. The next value, 7680, is over the
    // limit, so there are at most four tries.
    for (int delayMs = 30; delayMs <= 3000 && error == ERROR_INVALID_HANDLE; delayMs *= 4) {
        HANDLE closing = port;
        BOOL result = TRUE;
        // The old handle is captured by value because `port` is replaced while the thread runs.
        // The last error is kept per thread, so the waiter has to read it itself.
        std::thread waiter([closing, &result, &error] {
            OVERLAPPED_ENTRY entry;
            ULONG n = 0;
            result = GetQueuedCompletionStatusEx(closing, &entry, 1, &n, INFINITE, FALSE);
            error = GetLastError();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        // The waiter holds the port's queue alive by itself; the handle can go.
        port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        CloseHandle(closing);
        waiter.join();
        EXPECT_FALSE(result);
    }
    EXPECT_EQ(error, ERROR_ABANDONED_WAIT_0);
}

TEST_F(PortTest, InvalidArguments) {
    OVERLAPPED_ENTRY entries[1];
    ULONG n;
    // The final TRUE asks for an alertable wait, which is refused as an invalid parameter.
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port, entries, 1, &n, 0, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port, entries, 0, &n, 0, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(PostQueuedCompletionStatus(reinterpret_cast<HANDLE>(0x10), 0, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // An existing port needs a real handle to associate; INVALID_HANDLE_VALUE is accepted only
    // when a new port is made.
    EXPECT_EQ(CreateIoCompletionPort(INVALID_HANDLE_VALUE, port, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    openSocketPair();
    HANDLE other = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    EXPECT_EQ(CreateIoCompletionPort(handle, other, 1, 0), nullptr) << "already associated";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(SetFileCompletionNotificationModes(handle, 0x4));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(CancelIoEx(port, nullptr)) << "a port has no I/O";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(other);

    // A handle with no port can complete at once but cannot wait.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    setNonBlocking(fds[0]);
    HANDLE loose = registerHandle(std::make_unique<OverlappedHandle>(fds[0]));
    char buffer[1];
    OVERLAPPED ov;
    // No data is there, so the read would have to wait, and without a port there is nowhere to
    // deliver its end.
    EXPECT_EQ(iocp::startOperation(loose, &ov, Direction::read, readInto(fds[0], buffer, 1)),
              ERROR_NOT_SUPPORTED);
    CloseHandle(loose);
    ::close(fds[1]);

    // The port is valid and empty, so this call would otherwise time out; ERROR_INVALID_HANDLE can
    // only come from the injected fault.
    injectFault("GetQueuedCompletionStatusEx", ERROR_INVALID_HANDLE);
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port, entries, 1, &n, 0, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(NtStatusTest, StatusesMapToWindowsErrors) {
    struct Case {
        NTSTATUS status;
        ULONG error;
    };
    const Case cases[] = {
        {STATUS_SUCCESS, ERROR_SUCCESS},
        {STATUS_PENDING, ERROR_IO_PENDING},
        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        {STATUS_END_OF_FILE, ERROR_HANDLE_EOF},
        {STATUS_PIPE_BROKEN, ERROR_BROKEN_PIPE},
        {static_cast<NTSTATUS>(0xC0000001), ERROR_MR_MID_NOT_FOUND},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RtlNtStatusToDosError(c.status), c.error) << std::hex << c.status;
    }
    // Each error must survive the trip to a status and back, since an operation's result is stored
    // as a status and read as an error.
    for (DWORD error : {ERROR_SUCCESS, ERROR_OPERATION_ABORTED, ERROR_HANDLE_EOF, WSAECONNRESET,
                        WSAECONNREFUSED, ERROR_NETNAME_DELETED, ERROR_INVALID_FUNCTION}) {
        EXPECT_EQ(RtlNtStatusToDosError(ntStatusFromError(error)), error);
    }
    // NTSTATUS is signed and error statuses have the top bit set, so code that tests for a
    // negative value sees this as a failure.
    EXPECT_LT(ntStatusFromError(WSAECONNRESET), 0) << "an error status";
}

// Several threads start reads, complete them by writing, cancel them and post tickles while
// others dequeue. Every operation that will produce a packet is marked before it starts; each
// packet must find its operation marked, and every successful cancel gives exactly one 995.
TEST_F(PortTest, StressEveryArmedOperationCompletesExactlyOnce) {
    constexpr int kSlots = 16;
    struct Slot {
        OVERLAPPED ov;  // first, so the packet's pointer is the slot
        HANDLE handle = nullptr;
        int fd = -1;
        int peer = -1;
        char buffer[8];
        // Goes from 0 to 1 before a start and back to 0 when the packet is dequeued. While it is
        // 1, the OVERLAPPED and buffer belong to the operation and no other start may use them.
        std::atomic<int> armed{0};
    };
    // Built at full size and not resized: the atomic member makes a Slot immovable, and running
    // operations hold pointers into it.
    std::vector<Slot> slots(kSlots);
    for (auto& s : slots) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        setNonBlocking(fds[0]);
        setNonBlocking(fds[1]);
        s.fd = fds[0];
        s.peer = fds[1];
        s.handle = registerHandle(std::make_unique<OverlappedHandle>(fds[0]));
        ASSERT_EQ(CreateIoCompletionPort(s.handle, port, kKey, 0), port);
    }

    std::atomic<bool> stopWork{false}, stopDequeue{false};
    std::atomic<long> started{0}, pendingStarts{0}, immediateStarts{0}, completed{0}, cancels{0},
        aborted{0}, strays{0};
    std::atomic<long> ticklesSent{0}, ticklesSeen{0};

    // Makes a thread that applies `body` to randomly picked slots until stopWork is set. The seed
    // is fixed per thread, but how the threads interleave is not.
    auto worker = [&](int seed, auto body) {
        return std::thread([&, seed, body] {
            std::mt19937 rng(seed);
            while (!stopWork.load()) {
                body(slots[rng() % kSlots], rng);
            }
        });
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.push_back(worker(i, [&](Slot& s, std::mt19937&) {
            int expected = 0;
            // Only one thread wins the slot. It is marked before the start because a dequeuer may
            // see the packet before startOperation has returned.
            if (!s.armed.compare_exchange_strong(expected, 1)) {
                return;
            }
            DWORD r = iocp::startOperation(s.handle, &s.ov, Direction::read,
                                           readInto(s.fd, s.buffer, sizeof s.buffer));
            if (r == ERROR_SUCCESS || r == ERROR_IO_PENDING) {
                started.fetch_add(1);
                (r == ERROR_IO_PENDING ? pendingStarts : immediateStarts).fetch_add(1);
            } else {
                // A failed start gives no packet, so nobody else would free the slot.
                s.armed.store(0);
                strays.fetch_add(1);  // a socket pair read cannot fail
            }
        }));
    }
    threads.push_back(worker(10, [&](Slot& s, std::mt19937& rng) {
        char data[3] = {'a', 'b', 'c'};
        (void)!::write(s.peer, data, 1 + rng() % 3);
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }));
    threads.push_back(worker(11, [&](Slot& s, std::mt19937&) {
        if (CancelIoEx(s.handle, &s.ov)) {
            cancels.fetch_add(1);
        } else if (GetLastError() != ERROR_NOT_FOUND) {
            strays.fetch_add(1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(40));
    }));
    threads.push_back(worker(12, [&](Slot&, std::mt19937&) {
        PostQueuedCompletionStatus(port, 0, kTickle, nullptr);
        ticklesSent.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }));
    std::vector<std::thread> dequeuers;
    for (int i = 0; i < 3; ++i) {
        dequeuers.emplace_back([&] {
            OVERLAPPED_ENTRY entries[64];
            ULONG n = 0;
            while (!stopDequeue.load()) {
                // The short time-out lets the thread look at stopDequeue again when no packets
                // come.
                if (!GetQueuedCompletionStatusEx(port, entries, 64, &n, 20, FALSE)) {
                    if (GetLastError() != WAIT_TIMEOUT) {
                        strays.fetch_add(1);
                    }
                    continue;
                }
                for (ULONG k = 0; k < n; ++k) {
                    if (entries[k].lpCompletionKey == kTickle) {
                        ticklesSeen.fetch_add(1);
                        continue;
                    }
                    auto* s = reinterpret_cast<Slot*>(entries[k].lpOverlapped);
                    DWORD error = RtlNtStatusToDosError(static_cast<NTSTATUS>(entries[k].Internal));
                    bool good =
                        entries[k].lpCompletionKey == kKey &&
                        (error == ERROR_OPERATION_ABORTED ||
                         (error == ERROR_SUCCESS && entries[k].dwNumberOfBytesTransferred > 0));
                    if (error == ERROR_OPERATION_ABORTED) {
                        aborted.fetch_add(1);
                    }
                    completed.fetch_add(1);
                    // Taking the mark with an exchange exposes a duplicate: a second packet for
                    // the same start finds 0 unless the slot has been armed again. After this the
                    // slot may be reused at once.
                    if (!good || s->armed.exchange(0) != 1) {
                        strays.fetch_add(1);
                    }
                }
            }
        });
    }

    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Starters, writer, canceller and poster stop first, which makes `started` and `ticklesSent`
    // final while the dequeuers go on emptying the port.
    stopWork = true;
    for (auto& t : threads) {
        t.join();
    }
    // Whatever is still pending ends by cancellation.
    for (auto& s : slots) {
        // A slot has at most one operation in flight, so one successful call stands for exactly
        // one cancelled read, and the counts of cancels and aborted packets can be compared.
        if (CancelIoEx(s.handle, nullptr)) {
            cancels.fetch_add(1);
        }
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The limit keeps a lost packet from hanging the test; the equality checks at the end then
    // fail instead.
    while ((completed.load() < started.load() || ticklesSeen.load() < ticklesSent.load()) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a stray packet
    stopDequeue = true;
    for (auto& t : dequeuers) {
        t.join();
    }
    for (auto& s : slots) {
        CloseHandle(s.handle);
        ::close(s.peer);
    }

    std::printf("started %ld (%ld at once, %ld pending), cancelled %ld, tickles %ld\n",
                started.load(), immediateStarts.load(), pendingStarts.load(), cancels.load(),
                ticklesSent.load());
    EXPECT_GT(immediateStarts.load(), 100);
    // A cancel succeeds only on a pending read, so the difference is the number of pending reads
    // that data completed.
    EXPECT_GT(pendingStarts.load() - cancels.load(), 100) << "pending reads completed by data";
    EXPECT_GT(cancels.load(), 0);
    EXPECT_EQ(completed.load(), started.load());
    EXPECT_EQ(aborted.load(), cancels.load());
    EXPECT_EQ(ticklesSeen.load(), ticklesSent.load());
    EXPECT_EQ(strays.load(), 0);
}

}  // namespace
}  // namespace platform
