#include "service/pipe/job_controls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "platform/thread.h"
#include "platform/wait.h"

namespace brelloc::pipe {
namespace {

// A job that runs until the test releases it.
class HeldJob : public JobThread {
public:
    HeldJob(JobToken& token, std::shared_future<void> release)
        : JobThread("held", token), m_release(std::move(release)) {}

protected:
    void Body() override { m_release.wait(); }

private:
    std::shared_future<void> m_release;
};

TEST(JobControls, AJobRunsOnceAndItsTokenComesBack) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    int made = 0;
    JobControls jobs([&](JobKind, JobToken& token) -> std::unique_ptr<JobThread> {
        ++made;
        return std::make_unique<HeldJob>(token, released);
    });
    EXPECT_EQ(jobs.StartBackup(1, 0), JobStart::started);
    EXPECT_EQ(jobs.StartBackup(1, 0), JobStart::busy);  // already running: nothing new
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(jobs.Token(JobKind::backup).IsBusy());
    std::thread stopper([&] { jobs.StopBackup(kDefaultStopCode); });
    release.set_value();
    stopper.join();
    EXPECT_FALSE(jobs.Token(JobKind::backup).IsBusy());
    jobs.StartBackup(0, 0);
    EXPECT_EQ(made, 2);
}

TEST(JobControls, ATokensFreedEventFollowsItsJob) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    JobControls jobs([&](JobKind, JobToken& token) -> std::unique_ptr<JobThread> {
        return std::make_unique<HeldJob>(token, released);
    });
    const platform::HANDLE freed = jobs.Token(JobKind::restore).FreedEvent();
    ASSERT_NE(freed, nullptr);
    EXPECT_EQ(platform::WaitForSingleObject(freed, 0), platform::WAIT_OBJECT_0);
    ASSERT_TRUE(jobs.StartRestore());
    EXPECT_EQ(platform::WaitForSingleObject(freed, 0), platform::WAIT_TIMEOUT);
    // A waiter for the job's end wakes when it ends.
    std::thread ender([&] { release.set_value(); });
    EXPECT_EQ(platform::WaitForSingleObject(freed, 60'000), platform::WAIT_OBJECT_0);
    ender.join();
    EXPECT_FALSE(jobs.Token(JobKind::restore).IsBusy());
}

// A job that has told clients its end and holds its thread until the test releases it.
class FinishingJob : public JobThread {
public:
    FinishingJob(JobToken& token, std::promise<void>& told, std::shared_future<void> release)
        : JobThread("finishing", token), m_told(told), m_release(std::move(release)) {}

protected:
    void Body() override {
        MarkFinishing();
        m_told.set_value();
        m_release.wait();
    }

private:
    std::promise<void>& m_told;
    std::shared_future<void> m_release;
};

// A client that saw the finish starts the next backup at once: it must start, not be refused.
TEST(JobControls, AStartAfterTheJobToldItsEndStartsOnceItEnds) {
    std::promise<void> told;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> ready;
    ready.set_value();
    int made = 0;
    JobControls jobs([&](JobKind, JobToken& token) -> std::unique_ptr<JobThread> {
        if (made++ == 0) {
            return std::make_unique<FinishingJob>(token, told, released);
        }
        return std::make_unique<HeldJob>(token, ready.get_future().share());
    });
    ASSERT_EQ(jobs.StartBackup(1, 0), JobStart::started);
    told.get_future().wait();
    // The pipe's own thread must not wait for the job's last steps: it is told to.
    EXPECT_EQ(jobs.StartBackup(1, 0, false), JobStart::finishing);
    std::future<JobStart> next =
        std::async(std::launch::async, [&] { return jobs.StartBackup(1, 0); });
    release.set_value();
    EXPECT_EQ(next.get(), JobStart::started);
    EXPECT_EQ(made, 2);
}

TEST(JobControls, StoppingAnIdleJobLeavesItsTokenFree) {
    JobControls jobs;
    // The default jobs are not part of the service yet: the start says so.
    EXPECT_EQ(jobs.StartBandwidthTest(), JobStart::unsupported);
    jobs.StopBackup(kDefaultStopCode);
    jobs.StopBandwidthTest();
    EXPECT_FALSE(jobs.Token(JobKind::backup).IsBusy());
    EXPECT_FALSE(jobs.Token(JobKind::bandwidthTest).IsBusy());
    // Nothing is queued for a restore yet: the token is given back.
    EXPECT_FALSE(jobs.StartRestore());
    EXPECT_FALSE(jobs.Token(JobKind::restore).IsBusy());
}

// A job that waits on its cancel event (as a network wait does), at most a minute, and
// records what ended the wait.
class CancelWaitingJob : public JobThread {
public:
    CancelWaitingJob(JobToken& token, std::promise<bool>& cancelled)
        : JobThread("cancel waiting", token), m_cancelled(cancelled) {}

protected:
    void Body() override {
        m_cancelled.set_value(platform::WaitForSingleObject(CancelEvent(), 60000) ==
                                  platform::WAIT_OBJECT_0 &&
                              StopRequested());
    }

private:
    std::promise<bool>& m_cancelled;
};

// Every kind's stop reaches the job's waits, those stopped without a code of their own too.
TEST(JobControls, EveryStopSetsTheJobsCancelEvent) {
    struct Case {
        JobKind kind;
        JobStart (*start)(JobControls&);
        void (*stop)(JobControls&);
    };
    const Case cases[] = {
        {JobKind::backup, [](JobControls& j) { return j.StartBackup(1, 0); },
         [](JobControls& j) { j.StopBackup(kDefaultStopCode); }},
        {JobKind::bandwidthTest, [](JobControls& j) { return j.StartBandwidthTest(); },
         [](JobControls& j) { j.StopBandwidthTest(); }},
        {JobKind::purge,
         [](JobControls& j) {
             j.StartPurge();
             return JobStart::started;
         },
         [](JobControls& j) { j.StopPurge(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        std::promise<bool> cancelled;
        JobControls jobs([&](JobKind, JobToken& token) -> std::unique_ptr<JobThread> {
            return std::make_unique<CancelWaitingJob>(token, cancelled);
        });
        ASSERT_EQ(c.start(jobs), JobStart::started);
        c.stop(jobs);
        EXPECT_TRUE(cancelled.get_future().get());
        EXPECT_FALSE(jobs.Token(c.kind).IsBusy());
    }
}

// A job that has told clients its end and whose last steps wait on its cancel event (as its
// account calls do), at most a minute; records whether a stop ended that wait.
class FinishingOnCancelJob : public JobThread {
public:
    FinishingOnCancelJob(JobToken& token, std::promise<void>& told, std::promise<bool>& cancelled)
        : JobThread("finishing on cancel", token), m_told(told), m_cancelled(cancelled) {}

protected:
    void Body() override {
        MarkFinishing();
        m_told.set_value();
        m_cancelled.set_value(platform::WaitForSingleObject(CancelEvent(), 60000) ==
                              platform::WAIT_OBJECT_0);
    }

private:
    std::promise<void>& m_told;
    std::promise<bool>& m_cancelled;
};

// The service stops while a client's start waits for the last backup's end: the stop reaches
// that job's last waits, and the waiting start runs nothing after it. Whether the start is
// already waiting or not when the stop begins, nothing starts.
TEST(JobControls, AServiceStopWinsOverAStartWaitingForTheLastJob) {
    std::promise<void> told;
    std::promise<bool> cancelled;
    std::promise<void> readyPromise;
    readyPromise.set_value();
    std::shared_future<void> ready = readyPromise.get_future().share();
    std::atomic<int> made{0};
    JobControls jobs([&](JobKind, JobToken& token) -> std::unique_ptr<JobThread> {
        if (made++ == 0) {
            return std::make_unique<FinishingOnCancelJob>(token, told, cancelled);
        }
        return std::make_unique<HeldJob>(token, ready);
    });
    ASSERT_EQ(jobs.StartBackup(1, 0), JobStart::started);
    told.get_future().wait();
    std::future<JobStart> waiting =
        std::async(std::launch::async, [&] { return jobs.StartBackup(1, 0); });
    jobs.Close();
    jobs.StopBackup(kDefaultStopCode);
    EXPECT_TRUE(cancelled.get_future().get()) << "the stop never reached the finishing job";
    EXPECT_EQ(waiting.get(), JobStart::stopped);
    EXPECT_EQ(made.load(), 1);
    EXPECT_FALSE(jobs.Token(JobKind::backup).IsBusy());
    // Closed for good: no kind starts.
    EXPECT_EQ(jobs.StartBandwidthTest(), JobStart::stopped);
    EXPECT_FALSE(jobs.StartRestore());
    EXPECT_EQ(made.load(), 1);
}

// A job that waits for its own thread goes on; its thread carries the job's name.
class SelfWaitingJob : public JobThread {
public:
    SelfWaitingJob(JobToken& token, std::shared_future<void> started,
                   std::promise<std::string>& name)
        : JobThread("self waiting", token), m_started(std::move(started)), m_name(name) {}

protected:
    void Body() override {
        m_started.wait();  // its thread is known to the job by then
        Wait();
        std::ifstream comm("/proc/self/task/" + std::to_string(platform::GetCurrentThreadId()) +
                           "/comm");
        std::string shown;
        std::getline(comm, shown);
        m_name.set_value(shown);
    }

private:
    std::shared_future<void> m_started;
    std::promise<std::string>& m_name;
};

TEST(JobControls, AJobThatWaitsForItselfEnds) {
    std::promise<void> started;
    std::promise<std::string> name;
    std::future<std::string> shown = name.get_future();
    JobControls jobs([&](JobKind, JobToken& token) -> std::unique_ptr<JobThread> {
        return std::make_unique<SelfWaitingJob>(token, started.get_future().share(), name);
    });
    ASSERT_EQ(jobs.StartBandwidthTest(), JobStart::started);
    started.set_value();
    // A wait on itself would never return: bounded so that the fault fails the test.
    ASSERT_EQ(shown.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(shown.get(), "self waiting");
    jobs.StopBandwidthTest();
    EXPECT_FALSE(jobs.Token(JobKind::bandwidthTest).IsBusy());
}

}  // namespace
}  // namespace brelloc::pipe
