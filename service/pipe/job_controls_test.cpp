#include "service/pipe/job_controls.h"

#include <gtest/gtest.h>

#include <future>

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

}  // namespace
}  // namespace brelloc::pipe
