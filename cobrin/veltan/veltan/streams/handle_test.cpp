#include "veltan/streams/handle.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/thread.h"
#include "testing/support/stream_testing.h"
#include "testing/support/testing.h"
#include "veltan/exception.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/sleep.h"

namespace Veltan {
namespace {

// Both ends of a pipe as handles; the stream tests own them through the streams.
struct Pipe {
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            std::abort();
        }
        readEnd = platform::adoptFileDescriptor(fds[0], 0);
        writeEnd = platform::adoptFileDescriptor(fds[1], 0);
    }
    platform::HANDLE readEnd;
    platform::HANDLE writeEnd;
};

using testing_support::readString;

TEST(HandleStream, PipeCarriesBytesAndItsEndThrowsUnexpectedEof) {
    Pipe pipe;
    HandleStream reader(pipe.readEnd);
    HandleStream writer(pipe.writeEnd);
    EXPECT_FALSE(reader.supportsSeek());
    EXPECT_FALSE(reader.supportsSize());
    EXPECT_TRUE(reader.supportsRead());
    EXPECT_TRUE(reader.supportsWrite());

    EXPECT_EQ(writer.write("hello", 5), 5u);
    EXPECT_EQ(readString(reader, 100), "hello");
    writer.close();
    // The pipe reports its end as a broken pipe, which is an unexpected end of stream.
    try {
        readString(reader, 100);
        ADD_FAILURE() << "no exception";
    } catch (const UnexpectedEofException& e) {
        EXPECT_EQ(*boost::get_error_info<errinfo_lasterror>(e), platform::ERROR_BROKEN_PIPE);
        EXPECT_EQ(*boost::get_error_info<boost::errinfo_api_function>(e), std::string("ReadFile"));
    }
}

TEST(HandleStream, AStreamThatDoesNotOwnItsHandleLeavesItOpen) {
    Pipe pipe;
    HandleStream owner(pipe.readEnd);
    {
        HandleStream borrower(pipe.writeEnd, nullptr, nullptr, false);
        borrower.write("x", 1);
        borrower.close();
    }
    HandleStream writer(pipe.writeEnd);  // still open: takes it over
    EXPECT_EQ(writer.write("y", 1), 1u);
    EXPECT_EQ(readString(owner, 2), "xy");
}

// With a position of its own a stream reads a file by positioned reads, never moving the file
// pointer, and takes the size it last read for the end only where a read comes up short there:
// a file that grew or shrank before it was read is read to its real end.
TEST(HandleStream, OwnPositionReadsEndWhereTheFileReadsShort) {
    testing_support::TempDir dir;
    const std::string data(10000, 'd');
    const auto path = dir / "f";
    const auto pointerOf = [](platform::HANDLE h) {
        platform::LARGE_INTEGER zero{}, at{};
        EXPECT_TRUE(platform::SetFilePointerEx(h, zero, &at, platform::FILE_CURRENT));
        return at.QuadPart;
    };
    struct Row {
        const char* name;
        std::size_t sized;  // the file when its size is read
        std::size_t read;   // the file when it is read
    };
    for (const Row& row :
         {Row{"unchanged", 10000, 10000}, Row{"grew", 6000, 10000}, Row{"shrank", 10000, 3000}}) {
        SCOPED_TRACE(row.name);
        testing_support::writeWhole(path, data.substr(0, row.sized));
        platform::HANDLE h = platform::CreateFileW(path.wstring().c_str(), platform::GENERIC_READ,
                                                   0, nullptr, platform::OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, platform::INVALID_HANDLE_VALUE);
        HandleStream stream(h, nullptr, nullptr, true, true);
        EXPECT_EQ(stream.size(), static_cast<std::int64_t>(row.sized));
        testing_support::writeWhole(path, data.substr(0, row.read));
        // In pieces that end at the size read, where only a short read tells the end.
        std::string got;
        for (std::string piece; !(piece = readString(stream, 3000)).empty();) {
            got += piece;
        }
        EXPECT_EQ(got, data.substr(0, row.read));
        EXPECT_EQ(stream.tell(), static_cast<std::int64_t>(row.read));
        EXPECT_EQ(pointerOf(h), 0);
    }

    // Its end read short at the known size, a file that grows after is read again after a seek
    // or a size() that tells of the growth.
    testing_support::writeWhole(path, data.substr(0, 100));
    platform::HANDLE h = platform::CreateFileW(path.wstring().c_str(), platform::GENERIC_READ, 0,
                                               nullptr, platform::OPEN_EXISTING, 0, nullptr);
    HandleStream stream(h, nullptr, nullptr, true, true);
    EXPECT_EQ(stream.size(), 100);
    EXPECT_EQ(readString(stream, 200), data.substr(0, 100));
    testing_support::writeWhole(path, data.substr(0, 150));
    char byte = 0;
    EXPECT_EQ(stream.read(&byte, 1), 0u);
    EXPECT_EQ(stream.size(), 150);
    EXPECT_EQ(readString(stream, 200), data.substr(100, 50));
    EXPECT_EQ(stream.seek(120, Stream::BEGIN), 120);
    EXPECT_EQ(readString(stream, 200), data.substr(120, 30));
    EXPECT_EQ(pointerOf(h), 0);
}

// /dev/null is a character device but no terminal: usable, without a cut, and with an I/O
// manager passed (character devices are always used blocking).
TEST(HandleStream, DevNullIsUsableAndUncut) {
    alignas(64) static char notAManager[64];
    for (IOManager* io :
         {static_cast<IOManager*>(nullptr), reinterpret_cast<IOManager*>(notAManager)}) {
        platform::HANDLE h =
            platform::CreateFileW(L"/dev/null", platform::GENERIC_READ | platform::GENERIC_WRITE, 0,
                                  nullptr, platform::OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, platform::INVALID_HANDLE_VALUE);
        HandleStream stream(h, io);
        EXPECT_FALSE(stream.supportsSeek());
        std::string big(1 << 20, 'x');
        EXPECT_EQ(stream.write(big.data(), big.size()), big.size());
        EXPECT_EQ(readString(stream, 10), "");
    }
}

// Terminals take at most half their screen buffer per call.
TEST(HandleStream, TerminalWritesAreCutToHalfTheScreen) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        GTEST_SKIP() << "no pseudo terminal here";
    }
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    winsize size{};
    size.ws_col = 40;
    size.ws_row = 10;
    ASSERT_EQ(::ioctl(slave, TIOCSWINSZ, &size), 0);
    HandleStream stream(platform::adoptFileDescriptor(slave, 0));
    std::string text(1000, 'x');
    EXPECT_EQ(stream.write(text.data(), text.size()), 200u);
    ::close(master);
}

TEST(HandleStream, CancelReadEndsABlockedReadAndStaysCancelled) {
    Pipe pipe;
    HandleStream reader(pipe.readEnd);
    HandleStream writer(pipe.writeEnd);
    std::atomic<bool> done{false};
    bool aborted = false;
    std::thread blocked([&] {
        try {
            char byte;
            reader.read(&byte, 1);
        } catch (const OperationAbortedException&) {
            aborted = true;
        }
        done = true;
    });
    // The canceller cannot know when the reader blocks: a cancel with nothing to end throws
    // (the direction is cancelled all the same, so the reader gives up either way).
    for (;;) {
        try {
            reader.cancelRead();
            break;
        } catch (const NativeException&) {
            if (done) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    blocked.join();
    EXPECT_TRUE(aborted);

    writer.write("z", 1);
    char byte;
    EXPECT_THROW(reader.read(&byte, 1), OperationAbortedException);
}

TEST(HandleStream, CancelWithNothingPendingThrowsAndCancelsOneDirection) {
    Pipe pipe;
    HandleStream stream(pipe.writeEnd);
    HandleStream reader(pipe.readEnd);
    try {
        reader.cancelRead();
        ADD_FAILURE() << "no exception";
    } catch (const NativeException& e) {
        EXPECT_EQ(*boost::get_error_info<boost::errinfo_api_function>(e),
                  std::string("CancelIoEx"));
    }
    char byte;
    EXPECT_THROW(reader.read(&byte, 1), OperationAbortedException);
    // Writing is another direction: unaffected.
    EXPECT_EQ(stream.write("a", 1), 1u);
    EXPECT_THROW(stream.cancelWrite(), NativeException);
    EXPECT_THROW(stream.write("a", 1), OperationAbortedException);
}

// One end of a socket pair as an overlapped handle, and the plain other end.
struct OverlappedSocketPair {
    OverlappedSocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            std::abort();
        }
        handle = platform::adoptFileDescriptor(fds[0], platform::FILE_FLAG_OVERLAPPED);
        peer = fds[1];
    }
    ~OverlappedSocketPair() { ::close(peer); }
    platform::HANDLE handle;
    int peer;
};

// On an I/O manager a read and a write of one stream are in flight together, each parking only
// its own fiber: the reader waits for an answer that the peer sends only after the writer's
// bytes have arrived.
TEST(HandleStream, OverlappedReadAndWriteRunTogetherOnFibers) {
    IOManager iom;
    OverlappedSocketPair pair;
    HandleStream stream(pair.handle, &iom);
    EXPECT_FALSE(stream.supportsSeek());
    std::string answer;
    bool readerStarted = false;
    iom.schedule([&] {
        readerStarted = true;
        answer = readString(stream, 100);
    });
    iom.schedule([&] {
        EXPECT_TRUE(readerStarted);  // and parked, or this fiber would not run
        std::string big(1 << 20, 'q');
        std::size_t written = 0;
        while (written < big.size()) {
            written += stream.write(big.data() + written, big.size() - written);
        }
    });
    std::thread peer([&] {
        std::size_t received = 0;
        char buffer[65536];
        while (received < (1u << 20)) {
            ssize_t n = ::read(pair.peer, buffer, sizeof buffer);
            ASSERT_GT(n, 0);
            received += static_cast<std::size_t>(n);
        }
        ASSERT_EQ(::write(pair.peer, "pong", 4), 4);
    });
    iom.stop();
    peer.join();
    EXPECT_EQ(answer, "pong");
}

// cancelRead from another fiber ends the parked read; the direction stays cancelled and the
// other one is untouched. A peer that closes ends a read with UnexpectedEofException.
TEST(HandleStream, OverlappedCancelAndPeerClose) {
    IOManager iom;
    OverlappedSocketPair pair;
    HandleStream stream(pair.handle, &iom);
    bool aborted = false;
    bool readerDone = false;
    iom.schedule([&] {
        char byte;
        try {
            stream.read(&byte, 1);
        } catch (const OperationAbortedException&) {
            aborted = true;
        }
        readerDone = true;
    });
    Veltan::sleep(iom, 10'000);
    EXPECT_FALSE(readerDone);
    stream.cancelRead();
    for (int i = 0; i < 1000 && !readerDone; ++i) {
        Veltan::sleep(iom, 1000);
    }
    EXPECT_TRUE(aborted);

    ASSERT_EQ(::write(pair.peer, "z", 1), 1);
    char byte;
    EXPECT_THROW(stream.read(&byte, 1), OperationAbortedException);
    EXPECT_EQ(stream.write("w", 1), 1u);
    ASSERT_EQ(::read(pair.peer, &byte, 1), 1);
    EXPECT_EQ(byte, 'w');

    OverlappedSocketPair other;
    HandleStream reader(other.handle, &iom);
    ::shutdown(other.peer, SHUT_WR);
    EXPECT_THROW(reader.read(&byte, 1), UnexpectedEofException);
}

// A handle the port cannot take (here: already associated) makes the constructor throw, and
// an owned handle is closed on the way out.
TEST(HandleStream, AFailedRegistrationThrowsAndClosesTheHandle) {
    IOManager iom;
    OverlappedSocketPair pair;
    iom.registerFile(pair.handle);
    try {
        HandleStream stream(pair.handle, &iom);
        ADD_FAILURE() << "no exception";
    } catch (const NativeException& e) {
        EXPECT_EQ(*boost::get_error_info<boost::errinfo_api_function>(e),
                  std::string("CreateIoCompletionPort"));
    }
    EXPECT_EQ(platform::GetFileType(pair.handle), platform::FILE_TYPE_UNKNOWN);
    char byte;
    EXPECT_EQ(::read(pair.peer, &byte, 1), 0) << "the other end is closed";
}

// With a scheduler the blocking read runs on that scheduler's thread, so the caller's only
// thread goes on running its other fibers (here, the one that feeds the pipe); the reading
// fiber comes back to the caller's thread afterwards.
TEST(HandleStream, BlockingCallsRunOnTheGivenScheduler) {
    IOManager iom;
    IOManager pool(1, false);
    Pipe pipe;
    HandleStream reader(pipe.readEnd, nullptr, &pool);
    HandleStream writer(pipe.writeEnd);
    const platform::DWORD home = platform::GetCurrentThreadId();
    std::string got;
    platform::DWORD backOn = 0;
    std::atomic<bool> finished{false};
    iom.schedule([&] {
        got = readString(reader, 10);
        backOn = platform::GetCurrentThreadId();
        // close switches too: it runs on the pool's thread and comes back.
        reader.close();
        EXPECT_EQ(platform::GetCurrentThreadId(), home);
        finished = true;
    });
    iom.schedule([&] {
        Veltan::sleep(iom, 20'000);
        EXPECT_TRUE(got.empty());
        writer.write("fed", 3);
    });
    // While the reader is away on the pool nothing keeps the manager from stopping: wait here.
    for (int i = 0; i < 10000 && !finished; ++i) {
        Veltan::sleep(iom, 1000);
    }
    ASSERT_TRUE(finished);
    EXPECT_EQ(got, "fed");
    EXPECT_EQ(backOn, home);
}

}  // namespace
}  // namespace Veltan
