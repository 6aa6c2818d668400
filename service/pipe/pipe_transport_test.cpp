#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <wx/init.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/locations.h"
#include "platform/namedpipe.h"
#include "platform/thread.h"
#include "service/pipe/pipe_client.h"
#include "service/pipe/pipe_server.h"
#include "service/pipe/raw_client_test_support.h"
#include "testing/support/testing.h"

namespace brelloc::pipe {
namespace {

using Id = PipeMessageId;

// Handlers that record what reached them, answering as the defaults do.
struct RecordingHandlers : PipeRequestHandlers {
    std::atomic<int> extractKey{0};
    std::atomic<int> encryption{0};
    std::atomic<std::uint32_t> loginSession{0};
    std::atomic<int> codes{0};
    void ExtractKey(const wxString&, const PipeRequestContext&) override { ++extractKey; }
    bool StoreNetworkCredAuthCode(const wxString&, const PipeRequestContext&) override {
        ++codes;
        return true;
    }
    void SetEncryption(const EncryptionPipeMessage&, const PipeRequestContext&) override {
        ++encryption;
    }
    void Login(const LoginPipeMessage& m, const PipeRequestContext& c) override {
        loginSession = m.sessionId;
        PipeRequestHandlers::Login(m, c);
    }
};

class PipeTransportTest : public ::testing::Test {
protected:
    wxInitializer toolkit;  // pipe threads are the toolkit's threads
    PipeTransportTest() {
        ::setenv(platform::kLocationRootVariable, root.path().c_str(), 1);
        // The second user of some tests must be able to reach the socket.
        ::chmod(root.path().c_str(), 0755);
        static std::atomic<int> counter{0};
        name =
            L"\\\\.\\pipe\\test" + std::to_wstring(::getpid()) + L"_" + std::to_wstring(counter++);
        path = platform::namedPipePath(name);
    }
    ~PipeTransportTest() override {
        server.reset();
        ::unsetenv(platform::kLocationRootVariable);
    }

    void StartServer(std::string adminGroup = "sudo") {
        server = std::make_unique<PipeServerThread>(name, handlers, nullptr, nullptr,
                                                    std::move(adminGroup));
        server->Run();
        ASSERT_TRUE(server->Manager().WaitReady());
    }

    pid_t ForkOtherUserClient(int go, const std::function<int(RawClient&)>& body) {
        return pipe::ForkOtherUserClient(path, go, body);
    }

    // A connected raw client that has received its snapshot.
    std::unique_ptr<RawClient> Connect() {
        auto client = std::make_unique<RawClient>(path);
        EXPECT_TRUE(client->connected());
        auto first = client->Receive();
        EXPECT_NE(first, nullptr);
        if (first) {
            EXPECT_EQ(first->type, PipeMessageType::QM_STATE);
        }
        return client;
    }

    testing_support::TempDir root;
    std::wstring name;
    std::filesystem::path path;
    std::shared_ptr<RecordingHandlers> handlers = std::make_shared<RecordingHandlers>();
    std::unique_ptr<PipeServerThread> server;
};

// The pipe thread learns of queued messages only through this call: one per arrival in an
// empty queue, one at once for what was queued before it listened, none once it stopped.
TEST(ThreadSafeQueue, TellsItsConsumerWhenAnItemArrivesInAnEmptyQueue) {
    TargetedQueue queue;
    int calls = 0;
    auto item = [] {
        return std::make_unique<TargetedMessage>(
            TargetedMessage{1, std::make_unique<PipeMessage>(Id::QM_SCAN)});
    };
    queue.Push(item());
    queue.SetNotify([&] { ++calls; });
    EXPECT_EQ(calls, 1);
    queue.Push(item());
    EXPECT_EQ(calls, 1);
    EXPECT_NE(queue.Pop(), nullptr);
    EXPECT_NE(queue.Pop(), nullptr);
    EXPECT_EQ(queue.Pop(), nullptr);
    queue.Push(item());
    EXPECT_EQ(calls, 2);
    queue.SetNotify(nullptr);
    EXPECT_NE(queue.Pop(), nullptr);
    queue.Push(item());
    EXPECT_EQ(calls, 2);
}

// Several messages handed over at once: one call, their order kept; none when one of them
// cannot be framed.
TEST(ThreadSafeQueue, HandsSeveralOverWithOneCallOrNoneThatCannotBeFramed) {
    ThreadSafePipeMessageQueue queue;
    int calls = 0;
    queue.SetNotify([&] { ++calls; });
    auto messages = [](std::size_t lastText) {
        std::vector<std::unique_ptr<PipeMessageBase>> out;
        out.push_back(std::make_unique<PipeMessage>(Id::QM_SCAN, std::uint64_t{1}));
        out.push_back(std::make_unique<PipeMessage>(Id::QM_SCAN, std::uint64_t{2}));
        out.push_back(std::make_unique<PipeMessage>(Id::QM_PREPARE_FILE,
                                                    wxString(std::string(lastText, 'x'))));
        return out;
    };
    EXPECT_THROW(queue.PushAll(messages(kMaxPipePayload)), PipeMessageTooLong);
    EXPECT_EQ(queue.Size(), 0u);
    queue.PushAll(messages(1));
    EXPECT_EQ(calls, 1);
    for (std::uint64_t value : {1, 2}) {
        auto m = queue.Pop();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(static_cast<const PipeMessage&>(*m).value, value);
    }
    EXPECT_EQ(queue.Pop()->MessageId(), toU32(Id::QM_PREPARE_FILE));
    queue.SetNotify(nullptr);
}

TEST_F(PipeTransportTest, ClientsGetTheSnapshotFirstThenEveryBroadcast) {
    StartServer();
    auto a = Connect();
    auto b = Connect();
    server->BroadcastQueue().Push(PipeMessage(Id::QM_SCAN, std::uint64_t{5}));
    for (RawClient* c : {a.get(), b.get()}) {
        auto m = c->Receive();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(DumpToString(*m), "QM_SCAN 0 5 0");
    }
    // A client arriving later learns the state from its snapshot.
    RawClient late(path);
    auto snapshot = late.Receive();
    ASSERT_NE(snapshot, nullptr);
    ASSERT_EQ(snapshot->type, PipeMessageType::QM_STATE);
    EXPECT_TRUE(static_cast<StatePipeMessage&>(*snapshot).flags & 1u << 2);  // scanning
}

// A test waiting on the pipe for something that never comes fails, naming it, instead of
// hanging until the test's time-out.
TEST_F(PipeTransportTest, AWaitForAnAnswerThatNeverComesFailsNamingIt) {
    StartServer();
    auto client = Connect();
    client->SetWaitBound(std::chrono::milliseconds(200));
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        EXPECT_EQ(client->Receive("the answer to nothing"), nullptr);
    }
    ASSERT_EQ(failures.size(), 1);
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message())
                  .find("the answer to nothing never came"),
              std::string::npos)
        << failures.GetTestPartResult(0).message();
}

TEST_F(PipeTransportTest, ThePortLoopRunsOnTheToolkitThreadItself) {
    // Code on the pipe thread (waits that ask whether their thread is to end) finds it as the
    // toolkit's current thread; after Wait the thread has ended and is joined.
    StartServer();
    std::promise<wxThread*> current;
    server->Manager().QueueCallback([&] { current.set_value(wxThread::This()); });
    EXPECT_EQ(current.get_future().get(), server.get());
    EXPECT_TRUE(server->IsRunning());
    server->Wait();
    EXPECT_FALSE(server->IsRunning());
    EXPECT_TRUE(server->IsStopping());
}

TEST_F(PipeTransportTest, RepliesGoOnlyToTheAskingClient) {
    StartServer();
    auto asker = Connect();
    auto other = Connect();
    asker->Send(PipeMessage(Id::QM_REQUEST_LOGIN_TOKEN));
    auto reply = asker->Receive();
    ASSERT_NE(reply, nullptr);
    ASSERT_EQ(reply->type, PipeMessageType::QM_LOGIN_TOKEN_RESULT);
    EXPECT_EQ(static_cast<LoginTokenResultPipeMessage&>(*reply).result, kNotSupported);
    // The other client's next message is the following broadcast, not the reply.
    server->BroadcastQueue().Push(PipeMessage(Id::QM_HISTORY_UPDATED));
    auto next = other->Receive();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(DumpToString(*next), "QM_HISTORY_UPDATED 0 0 0");
}

TEST_F(PipeTransportTest, BadFramesDropOnlyTheirConnection) {
    StartServer();
    auto tooLong = Connect();
    auto halfHeader = Connect();
    auto unknownId = Connect();
    auto bystander = Connect();

    std::uint8_t header[8] = {0, 0, 0, 0, 0x01, 0x10, 0, 0};  // payload 4097
    tooLong->SendBytes(header, sizeof header);
    EXPECT_EQ(tooLong->DrainUntilClosed(), 0u);

    halfHeader->SendBytes(header, 4);
    halfHeader->Close();

    // A frame the factory does not know is skipped; the next request is served.
    std::uint8_t unknown[8] = {200, 0, 0, 0, 0, 0, 0, 0};
    unknownId->SendBytes(unknown, sizeof unknown);
    unknownId->Send(PipeMessage(Id::QM_USER_RESOURCES));
    auto reply = unknownId->Receive();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->type, PipeMessageType::QM_USER_RESOURCES_RESULT);

    server->BroadcastQueue().Push(PipeMessage(Id::QM_FINISH_BACKUP));
    auto seen = bystander->Receive();
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(DumpToString(*seen), "QM_FINISH_BACKUP 0 0 0");
}

TEST_F(PipeTransportTest, AStalledClientIsDroppedWhileOthersKeepReceiving) {
    StartServer();
    auto stalled = Connect();
    auto reader = Connect();
    constexpr std::size_t kMessages = 7000;
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t received = 0;
    bool readerEnded = false;
    bool inOrder = true;
    std::thread readerThread([&] {
        // Frames a client fell behind on go out several to a write: each must arrive whole
        // and in order.
        while (auto m = reader->Receive()) {
            std::lock_guard lock(mutex);
            inOrder = inOrder && m->type == PipeMessageType::PM_GENERIC &&
                      static_cast<PipeMessage&>(*m).value == received + 1 &&
                      static_cast<PipeMessage&>(*m).text.length() == 4000;
            if (++received == kMessages) {
                break;
            }
            cv.notify_all();
        }
        std::lock_guard lock(mutex);
        readerEnded = true;
        cv.notify_all();
    });
    const wxString big(std::string(4000, 'x'));
    for (std::size_t i = 1; i <= kMessages; ++i) {
        server->BroadcastQueue().Push(PipeMessage(Id::QM_PREPARE_FILE, big, i, 0));
        // The reader keeps up (never 5000 behind); the stalled client falls behind for good. A
        // reader that ended early is reported below instead of being waited for.
        if (i % 1000 == 0) {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return readerEnded || received + 1000 >= i; });
        }
    }
    readerThread.join();
    EXPECT_EQ(received, kMessages);
    EXPECT_TRUE(inOrder);
    // The stalled one gets what was already on its way, then the end of its connection.
    std::size_t got = stalled->DrainUntilClosed();
    EXPECT_LT(got, kMessages);
}

TEST_F(PipeTransportTest, MembersOfTheAdminGroupAreAdministrators) {
    // The other user's group (65534) is the administrators' group of this server.
    const group* entry = ::getgrgid(65534);
    ASSERT_NE(entry, nullptr);
    const std::string group = entry->gr_name;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t child = ForkOtherUserClient(go[0], [&](RawClient& client) {
        client.Send(PipeMessage(Id::QM_EXTRACT_KEY, wxString("/tmp/their-key")));
        client.Send(PipeMessage(Id::QM_USER_RESOURCES));
        return client.Receive() ? 0 : 12;  // handled in order: the key request is done
    });
    ASSERT_GE(child, 0);
    StartServer(group);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(handlers->extractKey.load(), 1);
    ::close(go[0]);
    ::close(go[1]);
}

TEST_F(PipeTransportTest, AnotherUserIsRefusedAdminRequestsButAnsweredQueries) {
    // The child is forked before any thread runs, then waits for the server.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t child = ForkOtherUserClient(go[0], [&](RawClient& client) {
        client.Send(PipeMessage(Id::QM_EXTRACT_KEY, wxString("/tmp/stolen-key")));
        // The refusal is answered.
        auto refused = client.Receive();
        if (!refused || refused->type != PipeMessageType::PM_GENERIC) {
            return 14;
        }
        const auto& result = static_cast<const PipeMessage&>(*refused);
        if (result.id != Id::QM_REQUEST_RESULT || result.value != toU32(Id::QM_EXTRACT_KEY) ||
            result.int1 != kRequestRefused) {
            return 15;
        }
        client.Send(EncryptionPipeMessage(1, "key", false));
        client.Send(LoginPipeMessage("ann", "pw", false, "", 0, false));
        auto login = client.Receive();
        if (!login || login->type != PipeMessageType::QM_LOGIN_INFO) {
            return 12;
        }
        client.Send(GetMachinesPipeMessage("ann", "pw"));
        auto machines = client.Receive();
        if (!machines || machines->type != PipeMessageType::QM_GET_MACHINES_RESULT) {
            return 13;
        }
        return 0;
    });
    ASSERT_GE(child, 0);
    StartServer();
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(handlers->extractKey.load(), 0);
    EXPECT_EQ(handlers->encryption.load(), 0);
    // The session a non-admin names is replaced by its own.
    EXPECT_EQ(handlers->loginSession.load(), 65534u);
    ::close(go[0]);
    ::close(go[1]);

    // The same requests from root go through.
    auto admin = Connect();
    admin->Send(EncryptionPipeMessage(1, "key", false));
    admin->Send(PipeMessage(Id::QM_EXTRACT_KEY, wxString("/root/key")));
    admin->Send(PipeMessage(Id::QM_USER_RESOURCES));
    ASSERT_NE(admin->Receive(), nullptr);  // handled in order: the two before are done
    EXPECT_EQ(handlers->encryption.load(), 1);
    EXPECT_EQ(handlers->extractKey.load(), 1);
}

// A client that closes with replies unread still has every request it sent handled: the reply
// that finds it gone ends the writing, not the reading.
TEST_F(PipeTransportTest, RequestsSentBeforeAFailedReplyAreStillHandled) {
    StartServer();
    auto client = Connect();
    platform::injectFault("WriteFile", platform::ERROR_NO_DATA);  // the peer has closed its end
    client->Send(PipeMessage(Id::QM_REQUEST_LOGIN_TOKEN));
    client->Send(PipeMessage(Id::QM_EXTRACT_KEY, wxString("/root/key")));
    for (int i = 0; i < 4000 && handlers->extractKey.load() == 0; ++i) {
        ::usleep(5000);
    }
    platform::clearInjectedFaults();
    EXPECT_EQ(handlers->extractKey.load(), 1);
    client->Close();
}

// A sign-in's authorisation code is taken only from the user who started the sign-in; that
// user's connections learn that it came, never the code itself.
TEST_F(PipeTransportTest, AuthorisationCodesStayWithTheSigningInUser) {
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t child = ForkOtherUserClient(go[0], [&](RawClient& client) {
        client.Send(NetworkCredAuthCodePipeMessage("injected"));
        // The server handles a connection's messages in order: once this is answered, the
        // code above has been decided.
        client.Send(PipeMessage(Id::QM_REQUEST_LOGIN_TOKEN));
        if (auto reply = client.Receive();
            !reply || reply->type != PipeMessageType::QM_LOGIN_TOKEN_RESULT) {
            return 12;
        }
        if (::write(ready[1], "r", 1) != 1) {
            return 13;
        }
        // The next message must be the broadcast that follows root's code, not the code.
        auto next = client.Receive();
        return next && DumpToString(*next) == "QM_HISTORY_UPDATED 0 0 0" ? 0 : 14;
    });
    ASSERT_GE(child, 0);
    StartServer();
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(handlers->codes.load(), 0) << "uid 65534 started no sign-in";

    auto signingIn = Connect();
    auto sameUser = Connect();
    signingIn->Send(ValidateNetworkCredPipeMessage("acme", 0, false, true, false));
    ASSERT_NE(signingIn->Receive(), nullptr);  // its (unavailable) result
    signingIn->Send(NetworkCredAuthCodePipeMessage("c0de"));
    auto code = sameUser->Receive();
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->type, PipeMessageType::QM_NETWORK_CRED_AUTH_CODE);
    EXPECT_EQ(static_cast<NetworkCredAuthCodePipeMessage&>(*code).authCode, "");
    EXPECT_EQ(handlers->codes.load(), 1);
    server->BroadcastQueue().Push(PipeMessage(Id::QM_HISTORY_UPDATED));

    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) {
        ::close(fd);
    }
}

// A client program's connection that hands every message to the test.
struct Inbox {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> dumps;

    void WaitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return dumps.size() >= count; });
    }
};

class InboxConnection : public PipeClientConnection {
public:
    InboxConnection(PipeClientThread& thread, Inbox& inbox)
        : PipeClientConnection(thread), m_inbox(inbox) {}
    void OnMessage(const PipeMessageBase& message) override {
        std::lock_guard lock(m_inbox.mutex);
        m_inbox.dumps.push_back(DumpToString(message));
        m_inbox.cv.notify_all();
    }

private:
    Inbox& m_inbox;
};

class InboxClientThread : public PipeClientThread {
public:
    InboxClientThread(std::wstring name, Inbox& inbox)
        : PipeClientThread(std::move(name)), m_inbox(inbox) {}
    ~InboxClientThread() override { Shutdown(); }

protected:
    PipeClientConnection* MakeConnection() override { return new InboxConnection(*this, m_inbox); }

private:
    Inbox& m_inbox;
};

TEST_F(PipeTransportTest, AClientWaitsForTheServiceAndReconnectsAfterARestart) {
    Inbox inbox;
    InboxClientThread client(name, inbox);
    client.Run();
    ASSERT_TRUE(client.Manager().WaitReady());

    StartServer();
    inbox.WaitFor(1);
    EXPECT_EQ(inbox.dumps[0], "QM_STATE");

    // Requests queued on the client's broadcast queue reach the service.
    client.BroadcastQueue().Push(PipeMessage(Id::QM_REQUEST_LOGIN_TOKEN));
    inbox.WaitFor(2);
    EXPECT_EQ(inbox.dumps[1], "QM_LOGIN_TOKEN_RESULT 78 token=<hidden>");

    server.reset();
    StartServer();
    inbox.WaitFor(3);
    EXPECT_EQ(inbox.dumps[2], "QM_STATE");
}

TEST_F(PipeTransportTest, RawBytesFromSocatAreServed) {
    if (std::system("command -v socat >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "socat is not installed";
    }
    std::promise<JobKind> started;
    auto jobs = std::make_shared<JobControls>([&](JobKind kind, JobToken& token) {
        started.set_value(kind);
        return std::make_unique<UnsupportedJob>("test job", token);
    });
    server = std::make_unique<PipeServerThread>(name, handlers, jobs);
    server->Run();
    ASSERT_TRUE(server->Manager().WaitReady());

    // A frame of an unknown id, then a start-backup request, pushed as raw bytes.
    PipeBuffer request = {200, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'};
    PipeBuffer start;
    PipeMessage(Id::QM_START_BACKUP).Serialize(start);
    request.insert(request.end(), start.begin(), start.end());
    testing_support::writeWhole(root / "request", std::string(request.begin(), request.end()));
    // socat reads what the service sends (its snapshot) while it writes, as a client does.
    testing_support::runCommand("socat -t 2 - UNIX-CONNECT:" + path.string() + " < " +
                                (root / "request").string() + " > /dev/null");
    auto kind = started.get_future();
    EXPECT_EQ(kind.get(), JobKind::backup);
    server.reset();  // before the jobs it uses
}

// Work run off the pipe thread (job stops) has ended when the server is gone: it uses what
// the server's owner destroys next.
TEST_F(PipeTransportTest, OffThreadWorkEndsBeforeTheServerGoes) {
    server = std::make_unique<PipeServerThread>(name, handlers);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> finished{0};
    std::string shown;
    for (int i = 0; i < 4; ++i) {
        server->RunOffThread([released, &finished, &shown, i] {
            released.wait();
            if (i == 0) {
                std::ifstream comm("/proc/self/task/" +
                                   std::to_string(platform::GetCurrentThreadId()) + "/comm");
                std::getline(comm, shown);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ++finished;
        });
    }
    release.set_value();
    server.reset();
    EXPECT_EQ(finished.load(), 4);
    EXPECT_EQ(shown, "pipe worker");
}
}  // namespace
}  // namespace brelloc::pipe
