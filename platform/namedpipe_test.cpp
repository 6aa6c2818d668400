/*
 * Runs server and client ends of a pipe in one process, against a runtime folder below a temporary
 * root. The fixture sets that root before each test and provides instances of one fixed name. The
 * tests cover the mapping of names, both ways a connection can complete, the data and credentials
 * that follow, and the refusal of a folder with loose permissions.
 */
#include "platform/namedpipe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/iocp.h"
#include "platform/locations.h"
#include "testing/support/testing.h"

namespace platform {
namespace {

class NamedPipeTest : public ::testing::Test {
protected:
    NamedPipeTest() { ::setenv(kLocationRootVariable, root.path().c_str(), 1); }
    ~NamedPipeTest() override { ::unsetenv(kLocationRootVariable); }

    HANDLE CreateInstance() {
        return CreateNamedPipeW(kName, FILE_FLAG_OVERLAPPED | PIPE_ACCESS_DUPLEX, 0,
                                PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
    }

    static constexpr const wchar_t* kName = L"\\\\.\\pipe\\unit";
    // Members are constructed before the constructor's body runs, so the folder's path is ready
    // when the variable is set.
    testing_support::TempDir root;
};

TEST_F(NamedPipeTest, NamesMapIntoTheRuntimeFolderOnly) {
    EXPECT_EQ(namedPipePath(kName), runtimeDir() / "unit");
    // In turn: no leaf, the parent folder, each of the two separators, no prefix, and a wrong
    // prefix.
    for (const wchar_t* bad : {L"\\\\.\\pipe\\", L"\\\\.\\pipe\\..", L"\\\\.\\pipe\\a/b",
                               L"\\\\.\\pipe\\a\\b", L"unit", L"\\\\.\\other\\unit"}) {
        EXPECT_TRUE(namedPipePath(bad).empty());
    }
}

TEST_F(NamedPipeTest, ConnectCompletesThroughThePortOrAtOnceFor535) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    // No instance has been created yet, so there is no socket file to connect to.
    EXPECT_EQ(openNamedPipe(kName, true), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    HANDLE waiting = CreateInstance();
    ASSERT_NE(waiting, INVALID_HANDLE_VALUE);
    // The keys 7, 8 and 9 tell the packets of the first instance, its data handle and the second
    // instance apart on the one port.
    ASSERT_NE(CreateIoCompletionPort(waiting, port, 7, 0), nullptr);
    OVERLAPPED ov{};
    // Nobody has connected yet, so the operation must stay pending; the client opened next
    // completes it.
    EXPECT_FALSE(ConnectNamedPipe(waiting, &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    HANDLE client = openNamedPipe(kName, false);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* done = nullptr;
    ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 10000));
    EXPECT_EQ(key, 7u);
    EXPECT_EQ(done, &ov);

    // Data flows both ways, and the server learns who the client is.
    HANDLE data = namedPipeDataHandle(waiting);
    ASSERT_NE(data, nullptr);
    PipePeer peer{};
    ASSERT_TRUE(getNamedPipePeer(data, &peer));
    EXPECT_EQ(peer.uid, ::geteuid());
    // The client lives in this process, so the peer is the test itself.
    EXPECT_EQ(peer.pid, ::getpid());
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(client, "ping", 4, &written, nullptr));
    char buffer[4];
    DWORD read = 0;
    ASSERT_TRUE(CreateIoCompletionPort(data, port, 8, 0) != nullptr);
    OVERLAPPED rov{};
    // The read may finish at once or stay pending; a packet is expected in both cases, so the wait
    // below is unconditional.
    if (!ReadFile(data, buffer, 4, nullptr, &rov)) {
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    ASSERT_TRUE(GetQueuedCompletionStatus(port, &read, &key, &done, 10000));
    EXPECT_EQ(std::string(buffer, read), "ping");

    // A client already waiting when the instance starts to listen: 535 and no packet.
    HANDLE second = CreateInstance();
    ASSERT_TRUE(CreateIoCompletionPort(second, port, 9, 0) != nullptr);
    // The connection succeeds before the second instance asks for it, because the listening socket
    // is shared and queues it. The first instance already has its client and does not take this
    // one.
    HANDLE client2 = openNamedPipe(kName, false);
    ASSERT_NE(client2, INVALID_HANDLE_VALUE);
    OVERLAPPED ov2{};
    EXPECT_FALSE(ConnectNamedPipe(second, &ov2));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
    // A zero time-out only looks: a packet queued for the connection would be returned here.
    EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 0));
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);

    // Disconnecting ends the client's reads.
    ASSERT_TRUE(DisconnectNamedPipe(second));
    EXPECT_FALSE(ReadFile(client2, buffer, 4, &read, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);

    for (HANDLE h : {client, client2, waiting, second, port}) {
        CloseHandle(h);
    }
    // The last instance takes the socket with it.
    EXPECT_FALSE(std::filesystem::exists(namedPipePath(kName)));
}

TEST_F(NamedPipeTest, AFolderOthersCanWriteIsRefused) {
    std::filesystem::create_directories(runtimeDir());
    ::chmod(runtimeDir().c_str(), 0777);
    // 0777 leaves both write bits set under the 022 mask. The same call succeeds once the mode is
    // 0755 again, so the mode alone was the reason.
    EXPECT_EQ(CreateInstance(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ::chmod(runtimeDir().c_str(), 0755);
    HANDLE ok = CreateInstance();
    EXPECT_NE(ok, INVALID_HANDLE_VALUE);
    CloseHandle(ok);
}

}  // namespace
}  // namespace platform
