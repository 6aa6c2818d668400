#include "service/settings/cancellablethread.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <atomic>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/handle.h"
#include "platform/wait.h"

namespace {

class WaitingThread : public CancellableThread {
public:
    std::atomic<bool> ranBody{false};
    std::atomic<platform::DWORD> waitResult{0};
    platform::HANDLE started = platform::CreateEventW(nullptr, TRUE, FALSE, nullptr);

    ~WaitingThread() override { platform::CloseHandle(started); }

protected:
    ExitCode Body() override {
        ranBody = true;
        platform::SetEvent(started);
        waitResult = platform::WaitForSingleObject(GetCancelEvent(), 10000);
        return nullptr;
    }
};

class CancellableThreadTest : public ::testing::Test {
protected:
    wxInitializer m_toolkit;
};

TEST_F(CancellableThreadTest, BlockedWaitWakesAtOnceOnCancel) {
    for (bool viaDelete : {false, true}) {
        WaitingThread thread;
        ASSERT_EQ(wxTHREAD_NO_ERROR, thread.Run());
        ASSERT_EQ(platform::WAIT_OBJECT_0, platform::WaitForSingleObject(thread.started, 10000));
        if (viaDelete) {
            EXPECT_EQ(wxTHREAD_NO_ERROR, thread.Delete());
        } else {
            EXPECT_EQ(wxTHREAD_NO_ERROR, thread.RequestCancel());
            thread.Wait();
        }
        // Ended by the event, not by the wait's ten seconds.
        EXPECT_EQ(platform::WAIT_OBJECT_0, thread.waitResult.load());
        // Exited: the event is quiet again.
        EXPECT_EQ(platform::WAIT_TIMEOUT,
                  platform::WaitForSingleObject(thread.GetCancelEvent(), 0));
    }
}

TEST_F(CancellableThreadTest, CancelledBeforeRunningEndsWithoutItsBody) {
    WaitingThread thread;
    EXPECT_EQ(wxTHREAD_NO_ERROR, thread.RequestCancel());
    thread.Wait();
    EXPECT_FALSE(thread.ranBody.load());
}

// Deleted right after Run, before its thread reached the body: it is not started a second
// time, and it ends (with or without its body) without waiting out the body's ten seconds.
TEST_F(CancellableThreadTest, DeletedRightAfterRunEndsOnce) {
    for (int i = 0; i < 50; ++i) {
        WaitingThread thread;
        ASSERT_EQ(wxTHREAD_NO_ERROR, thread.Run());
        EXPECT_EQ(wxTHREAD_NO_ERROR, thread.Delete());
        if (thread.ranBody.load()) {
            EXPECT_EQ(platform::WAIT_OBJECT_0, thread.waitResult.load());
        }
    }
}

}  // namespace
