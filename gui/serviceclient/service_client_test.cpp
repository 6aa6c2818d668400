#include "gui/serviceclient/service_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wx/init.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/locations.h"
#include "platform/namedpipe.h"
#include "service/pipe/credential_messages.h"
#include "service/pipe/pipe_events.h"
#include "service/pipe/pipe_server.h"
#include "testing/support/testing.h"

namespace brelloc::gui {
namespace {

using pipe::PipeMessage;
using pipe::PipeMessageId;

// Takes the client's events as a window would, and wakes the test when one is queued.
class Sink : public wxEvtHandler {
public:
    Sink() {
        Bind(wxEVT_SERVICE_CONNECTION,
             [this](wxServiceConnectionEvent& e) { connections.push_back(e.connected != 0); });
        Bind(wxEVT_STATE_PIPE_MESSAGE,
             [this](wxStatePipeMessageEvent& e) { states += e.GetMessage() != nullptr ? 1 : 0; });
        Bind(wxEVT_NETWORK_CRED_AUTH_CODE, [this](wxNetworkCredAuthCodeEvent&) { ++codes; });
        Bind(wxEVT_PIPE_MESSAGE, [this](wxPipeMessageEvent& e) {
            if (e.GetMessage() != nullptr) {
                messages.push_back(e.GetMessage()->id);
            }
        });
    }
    // The event and its count go in together, so that the count never runs ahead of the queue.
    void QueueEvent(wxEvent* event) override {
        std::lock_guard lock(m_lock);
        wxEvtHandler::QueueEvent(event);
        ++m_queuedCount;
        m_queued.notify_all();
    }
    // Handles what was queued: one call of ProcessPendingEvents handles one event, so two events
    // queued before a drain need two calls.
    void Drain() {
        std::lock_guard lock(m_lock);
        for (; m_queuedCount > 0; --m_queuedCount) {
            ProcessPendingEvents();
        }
    }
    // Handles queued events until `done`; false (a failure) when it has not come in 30 s.
    template <class Done>
    bool WaitFor(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        Drain();
        while (!done()) {
            {
                std::unique_lock lock(m_lock);
                if (!m_queued.wait_until(lock, deadline, [this] { return m_queuedCount > 0; })) {
                    ADD_FAILURE() << "no event came in 30 s";
                    return false;
                }
            }
            Drain();
        }
        return true;
    }

    std::vector<bool> connections;
    int states = 0;
    int codes = 0;
    std::vector<PipeMessageId> messages;

private:
    std::mutex m_lock;
    std::condition_variable m_queued;
    int m_queuedCount = 0;
};

class Requests : public pipe::PipeRequestHandlers {
public:
    void GenericRequest(const PipeMessage& message, const pipe::PipeRequestContext&) override {
        std::lock_guard lock(m_lock);
        received.push_back(message.id);
        m_changed.notify_all();
    }
    bool WaitFor(std::size_t count) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return received.size() >= count; });
    }
    std::vector<PipeMessageId> received;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
};

class ServiceClientTest : public ::testing::Test {
protected:
    wxInitializer toolkit;
    ServiceClientTest() { ::setenv(platform::kLocationRootVariable, root.path().c_str(), 1); }
    ~ServiceClientTest() override {
        server.reset();
        ::unsetenv(platform::kLocationRootVariable);
    }
    void StartServer() {
        server = std::make_unique<pipe::PipeServerThread>(name, requests);
        server->Run();
        ASSERT_TRUE(server->Manager().WaitReady());
    }

    testing_support::TempDir root;
    std::wstring name = L"\\\\.\\pipe\\clienttest";
    std::shared_ptr<Requests> requests = std::make_shared<Requests>();
    std::unique_ptr<pipe::PipeServerThread> server;
};

TEST_F(ServiceClientTest, EventsForEachConnectionAndMessagesBothWays) {
    Sink sink;
    ServiceClient client(sink, name);
    EXPECT_FALSE(client.SendPipeMessage(PipeMessage(PipeMessageId::QM_UPDATE_VSS_FILES)))
        << "nothing is queued without a connection";
    client.Start();
    StartServer();
    ASSERT_TRUE(sink.WaitFor([&] { return sink.states == 1; }));
    EXPECT_EQ((std::vector<bool>{true}), sink.connections) << "connected, then the snapshot";
    EXPECT_TRUE(client.Connected());

    server->BroadcastQueue().Push(PipeMessage(PipeMessageId::QM_FINISH_BACKUP, std::uint32_t{0}));
    ASSERT_TRUE(sink.WaitFor([&] { return !sink.messages.empty(); }));
    EXPECT_EQ(PipeMessageId::QM_FINISH_BACKUP, sink.messages[0]);
    // The notice that a browser's sign-in code reached the service, which goes to the
    // connections of the user signing in.
    server->NoteSignInUser(::geteuid());
    server->BroadcastQueue().Push(pipe::NetworkCredAuthCodePipeMessage(wxString()));
    ASSERT_TRUE(sink.WaitFor([&] { return sink.codes == 1; }));

    ASSERT_TRUE(client.SendPipeMessage(PipeMessage(PipeMessageId::QM_UPDATE_VSS_FILES)));
    ASSERT_TRUE(requests->WaitFor(1));
    EXPECT_EQ(PipeMessageId::QM_UPDATE_VSS_FILES, requests->received[0]);

    client.Stop();
    const std::size_t seen = sink.connections.size();
    sink.Drain();
    EXPECT_LE(sink.connections.size(), seen + 1) << "at most the end of the last connection";
}

// A stopping service still listens until its last connection has gone, so the client may
// reconnect into its backlog and be reset unanswered: that is no connection to report.
TEST_F(ServiceClientTest, ReconnectsWhenTheServerComesBack) {
    Sink sink;
    ServiceClient client(sink, name);
    client.Start();
    StartServer();
    ASSERT_TRUE(sink.WaitFor([&] { return sink.states == 1; }));

    // The service goes and comes back: the client notices and connects again by itself.
    server.reset();
    ASSERT_TRUE(sink.WaitFor([&] { return sink.connections.size() >= 2; }));
    EXPECT_EQ((std::vector<bool>{true, false}), sink.connections);
    EXPECT_FALSE(client.Connected());
    EXPECT_FALSE(client.SendPipeMessage(PipeMessage(PipeMessageId::QM_UPDATE_VSS_FILES)));
    StartServer();
    ASSERT_TRUE(sink.WaitFor([&] { return sink.states == 2; }));
    EXPECT_EQ((std::vector<bool>{true, false, true}), sink.connections);

    client.Stop();
}

// The same backlog made certain: a listener that takes the client's socket and closes it
// without a word is not the service.
TEST_F(ServiceClientTest, ASocketTheServiceNeverAnsweredIsNoConnection) {
    const std::filesystem::path path = platform::namedPipePath(name);
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::permissions(path.parent_path(), std::filesystem::perms(0755));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(listener, 4));

    Sink sink;
    ServiceClient client(sink, name);
    client.Start();
    pollfd waiting{listener, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&waiting, 1, 30000)) << "the client never connected";
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ::close(accepted);
    ::close(listener);
    ::unlink(path.c_str());

    StartServer();
    ASSERT_TRUE(sink.WaitFor([&] { return sink.states == 1; }));
    EXPECT_EQ((std::vector<bool>{true}), sink.connections) << "only the service's answer counts";

    client.Stop();
}

}  // namespace
}  // namespace brelloc::gui
