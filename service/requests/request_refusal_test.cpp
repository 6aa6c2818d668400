// Requests of another local user through the real pipe: the service answers each refusal and
// runs nothing.
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "platform/namedpipe.h"
#include "service/requests/account_requests_fixture.h"
#include "service/requests/request_handlers.h"
#include "service/requests/update_versions.h"
#include "service/requests/vss_files.h"
#include "service/restore/restores_thread.h"

namespace brelloc::app {
namespace {

using Id = pipe::PipeMessageId;

// Reads exactly `size` bytes; false on the end, an error or 20 s of silence.
bool ReadExactly(int fd, std::uint8_t* at, std::size_t size) {
    // The 20 s limit covers each wait, not the whole read: a chunk that arrives starts it again. A
    // stream may deliver 8 bytes as 3 and then 5, so the loop advances `at` and counts `size` down
    // to 0.
    while (size > 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) {
            return false;
        }
        const ssize_t n = ::read(fd, at, size);
        if (n <= 0) {
            return false;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Forks a client that gives up its privileges, sends four requests over the real socket and
// compares the raw reply bytes with the expected refusals. The fork happens in SetUp, before the
// server exists; the m_go pipe holds the child back until the server is ready, and the child's
// exit code brings its verdict to the test.
class RequestRefusalTest : public AccountRequestsTest {
protected:
    // Everything the child needs is made before the fork: it only reads, writes and compares.
    void SetUp() override {
        std::vector<std::unique_ptr<pipe::PipeMessageBase>> requests;
        requests.push_back(std::make_unique<pipe::PipeMessage>(Id::QM_CANCEL_DATASEED));
        requests.push_back(std::make_unique<pipe::PipeMessage>(Id::QM_FINISH_DATASEED));
        requests.push_back(
            std::make_unique<pipe::PipeMessage>(Id::QM_REQUEST_ACTIVATION, wxString("mallory")));
        requests.push_back(
            std::make_unique<pipe::ValidateNetworkCredPipeMessage>("corp", 0, false, false, true));
        for (const auto& request : requests) {
            request->Serialize(m_send);
        }
        // The network credential check is answered with a login result message, the other three
        // requests with a generic message carrying 5. The expected bytes follow the order of the
        // requests, because the child compares them as one continuous run.
        auto refused = std::make_unique<pipe::LoginResultPipeMessage>();
        refused->result = 5;
        pipe::PipeMessage(Id::QM_CANCEL_DATASEED_RESULT, 5u).Serialize(m_expect);
        pipe::PipeMessage(Id::QM_FINISH_DATASEED_RESULT, 5u).Serialize(m_expect);
        pipe::PipeMessage(Id::QM_ACTIVATE_RESULT, 5u).Serialize(m_expect);
        refused->Serialize(m_expect);
        m_got.resize(m_expect.size());
        m_snapshot.resize(pipe::kMaxPipePayload);
        // The child learns nothing after the fork: the socket's path is fixed now.
        ::setenv(platform::kLocationRootVariable, m_root.path().c_str(), 1);
        m_name = L"\\\\.\\pipe\\refusal" + std::to_wstring(::getpid());
        const std::string path = platform::namedPipePath(m_name).string();
        // At most 107 characters pass, so the copy below is never cut short and the zeroed array
        // keeps its terminator.
        ASSERT_LT(path.size(), sizeof m_path);
        std::strncpy(m_path, path.c_str(), sizeof m_path - 1);
        ASSERT_EQ(::pipe(m_go), 0);
        m_child = ::fork();
        if (m_child == 0) {
            ::_exit(Child());
        }
        // Reached only by the parent, so the child holds nothing that the base fixture sets up
        // here.
        AccountRequestsTest::SetUp();
        ::chmod(m_root.path().c_str(), 0755);
    }
    void TearDown() override {
        ::close(m_go[0]);
        ::close(m_go[1]);
        AccountRequestsTest::TearDown();
    }

    // Returns the child's exit code: 0 when the replies match, otherwise 10 to 16 for the step
    // that failed.
    int Child() {
        char byte;
        // Groups and gid are dropped before the uid, since a process without root may no longer
        // change them. Doing this before the connect makes the server's peer another user. The
        // calls need root; without it the child exits with 10. The read then blocks until the test
        // writes its byte.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0 || ::read(m_go[0], &byte, 1) != 1) {
            return 10;
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        static_assert(sizeof address.sun_path == sizeof m_path);
        std::memcpy(address.sun_path, m_path, sizeof m_path);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return 11;
        }
        // The state snapshot comes first.
        std::uint8_t header[8];
        if (!ReadExactly(fd, header, sizeof header)) {
            return 12;
        }
        const pipe::PipeMessageHeader h = pipe::ReadPipeMessageHeader(header);
        // The buffer was sized before the fork, so a longer snapshot is rejected rather than grown
        // into. The snapshot must be consumed in full, or its bytes would be taken for replies.
        if (h.length > m_snapshot.size() || !ReadExactly(fd, m_snapshot.data(), h.length)) {
            return 13;
        }
        if (::send(fd, m_send.data(), m_send.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(m_send.size())) {
            return 14;
        }
        // A missing or short reply ends here with 15 after the timeout; replies of the right total
        // length but other content give 16.
        if (!ReadExactly(fd, m_got.data(), m_got.size())) {
            return 15;
        }
        return m_got == m_expect ? 0 : 16;
    }

    pipe::PipeBuffer m_send, m_expect, m_got, m_snapshot;
    std::wstring m_name;
    char m_path[108] = {};
    int m_go[2] = {-1, -1};
    pid_t m_child = -1;
};

TEST_F(RequestRefusalTest, AnotherUserGetsRefusalsAndNothingRuns) {
    // Catches a failed fork, which leaves -1 here.
    ASSERT_GT(m_child, 0);
    pipe::JobControls jobs;
    RestoresController restores(jobs);
    UpdateVersionTable updates("/nonexistent", {});
    VssFilesBuilder vss([](bool) { return true; });
    auto handlers = std::make_shared<ServiceRequestHandlers>(restores, updates, vss, jobs);
    handlers->SetNetworkSignOnCalls(SignOnCalls());
    AutoConfigureEnvironment environment;
    environment.calls = SetupCalls();
    handlers->SetAutoConfigureEnvironment(environment);
    int reports = 0;
    handlers->SetSeedStatusSenders([&reports](Veltan::IOManager&) -> SeedStatusSender {
        return [&reports](std::int64_t, const wxString&, const Cobrin::QVL::SeedInfo&) {
            ++reports;
            return 0;
        };
    });
    wxArrayString targets;
    targets.Add("t1");
    StateSettings::SetDataSeedTarget(targets);

    pipe::PipeServerThread server(m_name, handlers);
    server.Run();
    // The child connects once, without a retry, so it is released only when the server is ready.
    ASSERT_TRUE(server.Manager().WaitReady());
    ASSERT_EQ(::write(m_go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(m_child, &status, 0), m_child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // A request thread started in spite of a refusal would finish here, so its effects show in the
    // checks below.
    handlers->RequestThreads().WaitIdle();
    server.Wait();

    EXPECT_EQ(reports, 0);
    EXPECT_EQ(StateSettings::GetDataSeedTarget(), targets);
    EXPECT_FALSE(StateSettings::GetConfigured());
    EXPECT_TRUE(m_script.authUsers.empty());
    EXPECT_EQ(m_script.configs, 0);
}

}  // namespace
}  // namespace brelloc::app
