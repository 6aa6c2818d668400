#include "service/pipe/job_controls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/thread.h"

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
