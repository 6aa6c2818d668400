#include "veltan/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/thread.h"
#include "veltan/exception.h"
#include "veltan/log.h"

// Outside any anonymous namespace, so that its name shows in formatted backtraces.
__attribute__((noinline)) void threadBodyThrower() {
    VELTAN_THROW(Veltan::BrokenPipeException());
}

namespace {

using namespace Veltan;

std::string threadName(platform::DWORD id) {
    std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

TEST(Thread, RunsTheCallableUnderItsName) {
    struct Case {
        const char* name;
        const char* shown;  // null: the name the thread inherits
    };
    const Case cases[] = {
        {nullptr, nullptr},
        {"worker", "worker"},
        {"a-rather-long-thread-name", "a-rather-long-t"},  // the system keeps 15 bytes
    };
    const std::string inherited = threadName(platform::GetCurrentThreadId());
    for (const Case& c : cases) {
        std::promise<platform::DWORD> started;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::string seen;
        auto thread = std::make_shared<Thread>(
            [&] {
                started.set_value(platform::GetCurrentThreadId());
                released.wait();
                seen = threadName(platform::GetCurrentThreadId());
            },
            c.name);
        const platform::DWORD id = started.get_future().get();
        EXPECT_NE(id, platform::GetCurrentThreadId());
        release.set_value();
        thread->join();
        EXPECT_EQ(seen, c.shown != nullptr ? std::string(c.shown) : inherited)
            << (c.name ? c.name : "(null)");
    }
}

// The name is in place before the callable runs, while the thread that made it may still be
// returning: a thread the callable makes at once inherits it, not its maker's maker's. Many
// starts, as the other order is a race that one start loses only now and then.
TEST(Thread, IsNamedBeforeItsCallableRuns) {
    std::vector<std::string> atStart(32);
    std::vector<std::unique_ptr<Thread>> threads;
    for (std::string& seen : atStart) {
        threads.push_back(std::make_unique<Thread>(
            [&seen] { seen = threadName(platform::GetCurrentThreadId()); }, "early"));
    }
    for (auto& thread : threads) {
        thread->join();
    }
    for (const std::string& seen : atStart) {
        EXPECT_EQ(seen, "early");
    }
}

TEST(Thread, DroppedThreadRunsOnDetached) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> finished;
    auto thread = std::make_shared<Thread>(
        [released, &finished] {
            released.wait();
            finished.set_value();
        },
        nullptr);
    thread.reset();  // closes the handle only
    release.set_value();
    EXPECT_EQ(finished.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(Thread, StartAndJoinFailuresThrow) {
    auto payload = std::make_shared<int>(0);
    platform::injectFault("_beginthreadex", platform::ERROR_NOT_ENOUGH_MEMORY);
    try {
        Thread failing([payload] { ++*payload; }, "never");
        FAIL() << "no exception";
    } catch (const boost::exception& e) {
        EXPECT_STREQ(*boost::get_error_info<boost::errinfo_api_function>(e), "CreateThread");
    }
    EXPECT_EQ(payload.use_count(), 1);  // the start record and its callable are gone
    EXPECT_EQ(*payload, 0);

    Thread thread([payload] { ++*payload; }, nullptr);
    platform::injectFault("WaitForSingleObject", platform::ERROR_INVALID_HANDLE);
    try {
        thread.join();
        FAIL() << "no exception";
    } catch (const boost::exception& e) {
        EXPECT_STREQ(*boost::get_error_info<boost::errinfo_api_function>(e), "WaitForSingleObject");
    }
    thread.join();  // the handle stayed open
    EXPECT_EQ(*payload, 1);
}

TEST(ThreadDeathTest, EscapingExceptionIsReportedWithItsBacktrace) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Thread thread([] { threadBodyThrower(); }, nullptr);
            thread.join();
        },
        "Uncaught exception in thread [0-9]+:.*BrokenPipeException.*threadBodyThrower");
}

// With a sink on the root the report is a FATAL statement there (line format: level, thread,
// fiber 0 for a thread that is not a fiber), backtrace included.
TEST(ThreadDeathTest, EscapingExceptionIsLoggedAtFatalOnTheRoot) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            rootLogger()->addSink(std::make_shared<DebugLogSink>());
            Thread thread([] { threadBodyThrower(); }, nullptr);
            thread.join();
        },
        "FATAL [0-9]+ 0 .*Uncaught exception in thread [0-9]+:.*BrokenPipeException.*"
        "threadBodyThrower");
}

// Hand-offs of a long-lived owner: ended threads are joined as later ones start (each holds a
// descriptor until then), the rest by joinAll, each under the name it was given.
TEST(WorkThreads, JoinsEndedThreadsAsItGoesAndTheRestAtTheEnd) {
    auto openFiles = [] {
        auto entries = std::filesystem::directory_iterator("/proc/self/fd");
        return std::distance(begin(entries), end(entries));
    };
    WorkThreads threads;
    const auto before = openFiles();
    for (int i = 0; i < 32; ++i) {
        auto ran = std::make_shared<std::promise<void>>();
        std::future<void> done = ran->get_future();
        threads.start([ran] { ran->set_value(); }, "one-off");
        done.wait();
    }
    // A thread lets its descriptor go a moment after a join returns: a few may still be open.
    EXPECT_LE(openFiles(), before + 3);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> finished{0};
    std::string shown;
    for (int i = 0; i < 4; ++i) {
        threads.start(
            [released, &finished, &shown, i] {
                released.wait();
                if (i == 0) {
                    shown = threadName(platform::GetCurrentThreadId());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                ++finished;
            },
            "held work");
    }
    release.set_value();
    threads.joinAll();
    EXPECT_EQ(finished.load(), 4);
    EXPECT_EQ(shown, "held work");
}
}  // namespace
