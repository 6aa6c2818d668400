#include "gui/storeworker/store_worker.h"

#include <gtest/gtest.h>
#include <wx/init.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

using brelloc::gui::StoreWorker;

TEST(StoreWorker, RunsJobsInOrderAndDropsQueuedOnesOnStop) {
    wxInitializer toolkit;  // the worker's thread is the toolkit's
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> ran;
    {
        StoreWorker worker;
        for (int i = 0; i < 3; ++i) {
            worker.Post([&, i] {
                std::lock_guard<std::mutex> hold(lock);
                ran.push_back(i);
                changed.notify_all();
            });
        }
        std::unique_lock<std::mutex> hold(lock);
        ASSERT_TRUE(
            changed.wait_for(hold, std::chrono::minutes(3), [&] { return ran.size() == 3; }));
        hold.unlock();
        EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
        // A job that waits for the stop, and one behind it that never runs.
        worker.Post([&] {
            std::unique_lock<std::mutex> inner(lock);
            ran.push_back(3);
            changed.notify_all();
            // Stop clears the queue before it joins: this job sees it begin.
            while (!worker.Stopping()) {
                changed.wait_for(inner, std::chrono::milliseconds(5));
            }
        });
        worker.Post([&] { ran.push_back(4); });
        hold.lock();
        ASSERT_TRUE(
            changed.wait_for(hold, std::chrono::minutes(3), [&] { return ran.size() == 4; }));
        hold.unlock();
        worker.Stop();
        worker.Post([&] { ran.push_back(5); });  // after the stop: dropped
    }
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
