#include "veltan/fibersynchronization.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "testing/support/event_scheduler.h"
#include "veltan/scheduler.h"

namespace {

using namespace Veltan;
using platform::DWORD;
using testing::ElementsAre;
using testing::UnorderedElementsAreArray;
using testing_support::EventScheduler;

// While A (the root thread's main fiber) owns the mutex, B and then C lock; A unlocks and locks
// again at once, so it queues behind them: ownership goes B, C, A, in arrival order.
TEST(FiberMutex, HandsOwnershipToWaitersInArrivalOrder) {
    EventScheduler s;
    FiberMutex mutex;
    std::vector<std::string> order;
    auto contender = [&](std::string name) {
        return std::make_shared<Fiber>([&, name] {
            order.push_back(name + " locks");
            FiberMutex::ScopedLock lock(mutex);
            order.push_back(name + " owns");
            Scheduler::yield();  // holding it across a switch keeps the others out
            order.push_back(name + " unlocks");
        });
    };
    mutex.lock();
    s.schedule(contender("B"));
    s.schedule(contender("C"));
    Scheduler::yield();  // B and C run up to their wait
    mutex.unlock();
    mutex.lock();
    order.push_back("A owns");
    mutex.unlock();
    EXPECT_THAT(order, ElementsAre("B locks", "C locks", "B owns", "B unlocks", "C owns",
                                   "C unlocks", "A owns"));

    // ScopedLock releases and retakes around other work.
    {
        FiberMutex::ScopedLock lock(mutex);
        lock.unlock();
        lock.unlock();
        mutex.lock();  // free again
        mutex.unlock();
        lock.lock();
        lock.lock();
    }
    mutex.lock();
    mutex.unlock();
}

// Fibers on several threads queue one at a time, while a holder keeps the mutex; they own it
// in exactly that order. Each relocks right after its turn and so queues behind every fiber
// that has not had its first turn yet.
TEST(FiberMutex, ArrivalOrderHoldsAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr int kFibers = 24;
    EventScheduler pool(kThreads, false);
    const std::vector<DWORD> workers = testing_support::workerThreadIds(pool, kThreads);
    ASSERT_EQ(workers.size(), static_cast<std::size_t>(kThreads));

    FiberMutex mutex;
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<int> turns;  // written by the owner only
    auto holder = std::make_shared<Fiber>([&] {
        mutex.lock();
        holding = true;
        while (!release.load()) {
            Scheduler::yield();
        }
        mutex.unlock();
    });
    pool.schedule(holder, workers[0]);
    while (!holding.load()) {
        std::this_thread::yield();
    }

    std::vector<Fiber::ptr> fibers;
    std::vector<std::atomic<bool>> arrived(kFibers);
    for (int k = 0; k < kFibers; ++k) {
        fibers.push_back(std::make_shared<Fiber>([&, k] {
            for (int turn = 0; turn < 2; ++turn) {
                if (turn == 0) {
                    arrived[k] = true;
                }
                FiberMutex::ScopedLock lock(mutex);
                if (++inside != 1) {
                    ++overlaps;
                }
                turns.push_back(k);
                // Move while owning: the hand-off must not depend on the thread.
                pool.switchTo(workers[(k + turn + 1) % kThreads]);
                --inside;
            }
        }));
        pool.schedule(fibers.back(), workers[k % kThreads]);
        // Queued once it has announced itself and is suspended (lock is its only wait).
        while (!arrived[k].load() || fibers.back()->state() != Fiber::SUSPENDED) {
            std::this_thread::yield();
        }
    }
    release = true;
    for (const Fiber::ptr& fiber : fibers) {
        while (fiber->state() != Fiber::FINISHED) {
            std::this_thread::yield();
        }
    }
    while (holder->state() != Fiber::FINISHED) {
        std::this_thread::yield();
    }
    pool.stop();

    EXPECT_EQ(overlaps.load(), 0);
    ASSERT_EQ(turns.size(), 2u * kFibers);
    std::vector<int> first(turns.begin(), turns.begin() + kFibers);
    std::vector<int> second(turns.begin() + kFibers, turns.end());
    std::vector<int> expected(kFibers);
    for (int k = 0; k < kFibers; ++k) {
        expected[k] = k;
    }
    EXPECT_EQ(first, expected);
    EXPECT_THAT(second, UnorderedElementsAreArray(expected));
}

// Broadcast with no waiters changes nothing. With the mutex free the first waiter owns it at
// once and the others follow one at a time; with the mutex held by the broadcaster all of them
// queue behind it.
TEST(FiberCondition, BroadcastMovesEveryWaiterOntoTheMutex) {
    EventScheduler s;
    FiberMutex mutex;
    FiberCondition condition(mutex);
    condition.broadcast();
    mutex.lock();  // still free
    mutex.unlock();

    std::vector<std::string> order;
    int inside = 0;
    auto waiter = [&](std::string name) {
        return std::make_shared<Fiber>([&, name] {
            FiberMutex::ScopedLock lock(mutex);
            condition.wait();
            order.push_back(name + (++inside == 1 ? " owns" : " overlaps"));
            Scheduler::yield();
            --inside;
        });
    };
    for (bool broadcasterHolds : {false, true}) {
        order.clear();
        for (const char* name : {"1", "2", "3"}) {
            s.schedule(waiter(name));
        }
        Scheduler::yield();  // every waiter is in wait(), the mutex free
        if (broadcasterHolds) {
            mutex.lock();
            condition.broadcast();
            Scheduler::yield();
            EXPECT_TRUE(order.empty());
            mutex.unlock();
        } else {
            condition.broadcast();
        }
        mutex.lock();  // queues behind the three
        order.push_back("main owns");
        mutex.unlock();
        EXPECT_THAT(order, ElementsAre("1 owns", "2 owns", "3 owns", "main owns"))
            << "broadcaster holds: " << broadcasterHolds;
    }
}

// Many fibers on several threads lock, move between threads, wait and broadcast for a few
// seconds; the count kept under the mutex must be exact and no two fibers ever inside.
TEST(FiberMutex, StressManyFibersOnSeveralThreads) {
    constexpr int kThreads = 4;
    constexpr int kFibers = 64;
    EventScheduler pool(kThreads, false);
    const std::vector<DWORD> workers = testing_support::workerThreadIds(pool, kThreads);
    FiberMutex mutex;
    FiberCondition condition(mutex);
    long counter = 0;  // under the mutex
    int inside = 0;    // under the mutex
    std::atomic<long> increments{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> finished{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);

    for (int k = 0; k < kFibers; ++k) {
        pool.schedule([&, k] {
            std::minstd_rand random(k + 1);
            while (std::chrono::steady_clock::now() < deadline) {
                FiberMutex::ScopedLock lock(mutex);
                if (++inside != 1) {
                    ++overlaps;
                }
                ++counter;
                ++increments;
                switch (random() % 6) {
                    case 0:
                        Scheduler::yield();
                        break;
                    case 1:
                        pool.switchTo(workers[random() % kThreads]);
                        break;
                    case 2:
                        --inside;
                        condition.broadcast();
                        // Some fiber broadcasts after this one waits: the others keep going.
                        if (k % 2 == 0) {
                            condition.wait();
                        }
                        ++inside;
                        break;
                    default:
                        break;
                }
                --inside;
                lock.unlock();
                if (random() % 4 == 0) {
                    Scheduler::yield();
                }
            }
            // Wake the last waiters: every fiber broadcasts once it is done.
            FiberMutex::ScopedLock lock(mutex);
            condition.broadcast();
            ++finished;
        });
    }
    // Late waiters are woken by whoever finishes after them; the very last ones by this loop.
    while (finished.load() < kFibers) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pool.schedule([&] {
            FiberMutex::ScopedLock lock(mutex);
            condition.broadcast();
        });
    }
    pool.stop();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, increments.load());
    EXPECT_GT(counter, kFibers);
}

}  // namespace
