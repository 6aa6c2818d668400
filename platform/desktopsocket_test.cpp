/*
 * Runs a listener and a sender against each other in one process, with the sender on its own
 * thread because it blocks until the listener answers. The fixture points the location root at a
 * temporary folder, which keeps the sockets apart from those of a real session, and owns the event
 * that cancels waits. The test follows one listener in order: claiming the path, answering, timing
 * out, being cancelled and closing.
 */
#include "platform/desktopsocket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/handle.h"
#include "platform/locations.h"
#include "testing/support/testing.h"

namespace platform {
namespace {

class DesktopSocket : public ::testing::Test {
protected:
    DesktopSocket() { ::setenv(kLocationRootVariable, root.path().c_str(), 1); }
    ~DesktopSocket() override {
        CloseHandle(cancel);
        ::unsetenv(kLocationRootVariable);
    }

    testing_support::TempDir root;
    // Manual reset and unsignalled at first. Once set it stays set, so the cancelled wait has to
    // come after the other waits.
    HANDLE cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

TEST_F(DesktopSocket, TakesRequestsWithTheSendersUidAndAnswersThem) {
    DesktopProgramListener listener;
    ASSERT_TRUE(listener.Listen("unitstat")) << GetLastError();
    const std::string path = desktopProgramSocket(::geteuid(), "unitstat");
    struct stat st {};
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    DesktopProgramListener second;
    EXPECT_FALSE(second.Listen("unitstat"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());

    // The test picks the answers itself, since the listener passes requests on without judging
    // them.
    const struct {
        const char* request;
        DWORD answer;
    } cases[] = {{"show", 0}, {"reinstall-close", ERROR_ACCESS_DENIED}};
    for (const auto& c : cases) {
        BOOL sent = FALSE;
        DWORD error = 0;
        std::thread sender([&] {
            sent = sendDesktopProgramRequest(::geteuid(), "unitstat", c.request, 5000);
            // Read in the sending thread right after the call, as Windows keeps the last error per
            // thread.
            error = GetLastError();
        });
        std::string request;
        uid_t uid = 12345;
        ASSERT_TRUE(listener.Accept(cancel, 5000, &request, &uid)) << GetLastError();
        EXPECT_EQ(c.request, request);
        EXPECT_EQ(::geteuid(), uid);
        listener.Answer(c.answer);
        sender.join();
        EXPECT_EQ(c.answer == 0, sent != FALSE) << c.request;
        EXPECT_EQ(c.answer, error) << c.request;
    }

    // Nothing comes: the wait ends at its time-out, or at once on the cancel event.
    std::string request;
    uid_t uid = 0;
    EXPECT_FALSE(listener.Accept(cancel, 10, &request, &uid));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), GetLastError());
    SetEvent(cancel);
    EXPECT_FALSE(listener.Accept(cancel, INFINITE, &request, &uid));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), GetLastError());

    listener.Close();
    EXPECT_FALSE(std::filesystem::exists(path));
    // A socket file whose listener is gone is replaced.
    ASSERT_TRUE(second.Listen("unitstat")) << GetLastError();
}

}  // namespace
}  // namespace platform
