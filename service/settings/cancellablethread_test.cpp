#include "service/settings/cancellablethread.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <atomic>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/handle.h"
#include "platform/wait.h"
#include "testing/support/wx_log_capture.h"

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

// A thread whose body returned by itself is still joined by Delete, which hands over its exit
// code; the toolkit alone leaves such a thread unjoined.
class EndingThread : public CancellableThread {
protected:
    ExitCode Body() override { return reinterpret_cast<ExitCode>(7); }
};

TEST_F(CancellableThreadTest, DeleteJoinsAThreadThatEndedByItself) {
    for (int i = 0; i < 20; ++i) {
        EndingThread thread;
        ASSERT_EQ(wxTHREAD_NO_ERROR, thread.Run());
        while (thread.IsAlive()) {
            wxThread::Yield();
        }
        wxThread::ExitCode rc = nullptr;
        EXPECT_EQ(wxTHREAD_NO_ERROR, thread.Delete(&rc));
        EXPECT_EQ(reinterpret_cast<wxThread::ExitCode>(7), rc);
    }
}

// A thread that ignores its cancel event until the test lets it go.
class StubbornThread : public CancellableThread {
public:
    platform::HANDLE release = platform::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    platform::HANDLE started = platform::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~StubbornThread() override {
        platform::CloseHandle(release);
        platform::CloseHandle(started);
    }

protected:
    ExitCode Body() override {
        platform::SetEvent(started);
        platform::WaitForSingleObject(release, platform::INFINITE);
        return nullptr;
    }
};

class ShutdownWaitTest : public CancellableThreadTest {
protected:
    void TearDown() override { CancellableThread::ResetApplicationQuittingForTesting(); }
};

TEST_F(ShutdownWaitTest, QuittingProgramGivesThreadsTheirTimeThenLeavesThem) {
    CancellableThread::NoteApplicationQuitting();
    EXPECT_TRUE(CancellableThread::IsApplicationQuitting());
    {
        // Ends when cancelled, well within the wait: an orderly end.
        WaitingThread thread;
        ASSERT_EQ(wxTHREAD_NO_ERROR, thread.Run());
        ASSERT_EQ(platform::WAIT_OBJECT_0, platform::WaitForSingleObject(thread.started, 10000));
        EXPECT_EQ(wxTHREAD_NO_ERROR, thread.Delete());
        EXPECT_EQ(platform::WAIT_OBJECT_0, thread.waitResult.load());
    }
    CancellableThread::SetShutdownWaitForTesting(50);
    StubbornThread thread;
    ASSERT_EQ(wxTHREAD_NO_ERROR, thread.Run());
    ASSERT_EQ(platform::WAIT_OBJECT_0, platform::WaitForSingleObject(thread.started, 10000));
    testing_support::WxLogCapture log;
    EXPECT_EQ(wxTHREAD_KILLED, thread.Delete());
    log.flush();
    const auto messages = log.messages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(wxLOG_Error, messages[0].first);
    EXPECT_EQ(0u, messages[0].second.find("post-WM_QUIT thread shutdown failed: 258 ("));
    EXPECT_EQ(reinterpret_cast<wxThread::ExitCode>(-1), thread.Wait());
    // Let it go so that the test can join it.
    platform::SetEvent(thread.release);
    CancellableThread::ResetApplicationQuittingForTesting();
    EXPECT_EQ(nullptr, thread.Wait());
}

}  // namespace
