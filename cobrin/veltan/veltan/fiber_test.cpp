#include "veltan/fiber.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/fiber.h"
#include "platform/modules.h"
#include "platform/thread.h"
#include "veltan/entrypoints.h"
#include "veltan/exception.h"

// Outside any anonymous namespace, so that their names are in the dynamic symbol table and
// show in formatted backtraces.
__attribute__((noinline)) void fiberBodyThrower() {
    VELTAN_THROW(Veltan::UnexpectedEofException());
}

__attribute__((noinline)) void callFromOutside(Veltan::Fiber& fiber) {
    fiber.call();
    asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
}

namespace {

using namespace Veltan;
using platform::GetLastError;
using platform::SetLastError;

std::vector<std::string> backtraceLines(const boost::exception& ex) {
    const std::vector<void*>* bt = boost::get_error_info<errinfo_backtrace>(ex);
    std::vector<std::string> lines;
    if (bt != nullptr) {
        std::istringstream text(formatBacktrace(*bt));
        for (std::string line; std::getline(text, line);) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::size_t lineWith(const std::vector<std::string>& lines, const std::string& what) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(what) != std::string::npos) {
            return i;
        }
    }
    return lines.size();
}

TEST(Fiber, MainFiberIsMadeOncePerThread) {
    SetLastError(4242);
    Fiber::ptr main = Fiber::currentFiber();
    EXPECT_EQ(GetLastError(), 4242u);
    ASSERT_TRUE(main);
    EXPECT_EQ(main->state(), Fiber::RUNNING);
    EXPECT_EQ(Fiber::currentFiber(), main);

    Fiber* other = nullptr;
    std::thread([&] {
        Fiber::ptr mine = Fiber::currentFiber();
        other = mine.get();
        EXPECT_EQ(Fiber::currentFiber(), mine);
        EXPECT_EQ(mine->state(), Fiber::RUNNING);
    }).join();
    EXPECT_NE(other, main.get());
}

TEST(Fiber, CallYieldAndFinish) {
    Fiber::ptr main = Fiber::currentFiber();
    auto payload = std::make_shared<int>(0);
    std::weak_ptr<int> watch = payload;
    std::vector<Fiber::State> seenInside;
    Fiber::ptr fiber = std::make_shared<Fiber>([&, payload] {
        seenInside.push_back(Fiber::currentFiber()->state());
        seenInside.push_back(main->state());
        ++*payload;
        Fiber::yield();
        ++*payload;
    });
    payload.reset();
    EXPECT_EQ(fiber->state(), Fiber::CREATED);

    fiber->call();
    EXPECT_EQ(fiber->state(), Fiber::SUSPENDED);
    EXPECT_EQ(main->state(), Fiber::RUNNING);
    // A caller stays RUNNING while the fiber it called runs: it is busy in `call`.
    EXPECT_EQ(seenInside, (std::vector<Fiber::State>{Fiber::RUNNING, Fiber::RUNNING}));
    EXPECT_EQ(Fiber::currentFiber(), main);

    fiber->call();
    EXPECT_EQ(fiber->state(), Fiber::FINISHED);
    ASSERT_FALSE(watch.expired());  // the function is kept after it ran
    EXPECT_EQ(*watch.lock(), 2);
    fiber->reset(nullptr);
    EXPECT_TRUE(watch.expired());
}

TEST(Fiber, ExceptionCrossesToTheCallerWithBothBacktraces) {
    Veltan::backtrace();  // binds the stack walker before the captures below
    Fiber::ptr fiber = std::make_shared<Fiber>([] { fiberBodyThrower(); });
    std::vector<std::string> lines;
    try {
        callFromOutside(*fiber);
        FAIL() << "no exception";
    } catch (const UnexpectedEofException& e) {
        lines = backtraceLines(e);
    }
    EXPECT_EQ(fiber->state(), Fiber::FAULTED);

    // The thrower's frames down to entryPoint, then only the innermost of the frames that the
    // fiber's stack shares with its end (the start routine), then the rethrow point in the
    // caller.
    const std::size_t thrower = lineWith(lines, "fiberBodyThrower");
    const std::size_t entry = lineWith(lines, "Fiber::entryPoint");
    const std::size_t outside = lineWith(lines, "callFromOutside");
    ASSERT_LT(thrower, lines.size());
    ASSERT_LT(entry, lines.size());
    ASSERT_LT(outside, lines.size());
    EXPECT_LT(thrower, entry);
    ASSERT_LT(entry + 2, lines.size());
    EXPECT_NE(lines[entry + 1].find("fiberStartRoutine"), std::string::npos) << lines[entry + 1];
    EXPECT_NE(lines[entry + 2].find("Fiber::call"), std::string::npos) << lines[entry + 2];
    EXPECT_LT(entry + 2, outside);

    // A plain exception crosses too.
    fiber->reset([] { throw std::runtime_error("plain"); });
    EXPECT_THROW(fiber->call(), std::runtime_error);
    EXPECT_EQ(fiber->state(), Fiber::FAULTED);
}

TEST(Fiber, CallWithExceptionRaisesItOnceInsideTheFiber) {
    // Into a fiber that has not started: raised before its function, so it ends FAULTED.
    bool ran = false;
    Fiber::ptr fresh = std::make_shared<Fiber>([&] { ran = true; });
    EXPECT_THROW(fresh->callWithException(std::make_exception_ptr(std::logic_error("early"))),
                 std::logic_error);
    EXPECT_FALSE(ran);
    EXPECT_EQ(fresh->state(), Fiber::FAULTED);

    // Into a suspended fiber that handles it and goes on: the exception does not come back.
    std::vector<std::string> events;
    Fiber::ptr fiber = std::make_shared<Fiber>([&] {
        try {
            Fiber::yield();
        } catch (const std::logic_error& e) {
            events.push_back(e.what());
        }
        Fiber::yield();
        events.push_back("second resume");
        Fiber::yield();
        events.push_back("end");
    });
    fiber->call();
    fiber->callWithException(std::make_exception_ptr(std::logic_error("injected")));
    EXPECT_EQ(fiber->state(), Fiber::SUSPENDED);
    fiber->call();
    fiber->call();
    EXPECT_EQ(fiber->state(), Fiber::FINISHED);
    EXPECT_EQ(events, (std::vector<std::string>{"injected", "second resume", "end"}));
}

TEST(Fiber, ResetReusesTheStackManyTimes) {
    const auto stats = Fiber::statisticsForTesting();
    Fiber::ptr fiber = std::make_shared<Fiber>([] {});
    fiber->call();
    const auto allocations = stats.allocStack->count.value.load();

    int total = 0;
    for (int i = 0; i < 2000; ++i) {
        auto holder = std::make_shared<int>(i);
        if (i % 3 == 2) {
            fiber->reset([holder] { throw std::runtime_error("odd"); });
            EXPECT_THROW(fiber->call(), std::runtime_error);
            EXPECT_EQ(fiber->state(), Fiber::FAULTED);
        } else {
            fiber->reset([holder, &total] {
                Fiber::yield();
                total += *holder;
            });
            EXPECT_EQ(fiber->state(), Fiber::CREATED);
            fiber->call();
            fiber->call();
            EXPECT_EQ(fiber->state(), Fiber::FINISHED);
        }
    }
    EXPECT_EQ(stats.allocStack->count.value.load(), allocations);
    int expected = 0;
    for (int i = 0; i < 2000; ++i) {
        expected += i % 3 == 2 ? 0 : i;
    }
    EXPECT_EQ(total, expected);
}

TEST(Fiber, StatisticsFollowStacksAndThePeakOfLiveFibers) {
    const auto stats = Fiber::statisticsForTesting();
    Fiber::currentFiber();
    const auto allocs = stats.allocStack->count.value.load();
    const auto frees = stats.freeStack->count.value.load();
    stats.max->reset();
    {
        std::vector<Fiber::ptr> fibers;
        for (int i = 0; i < 10; ++i) {
            fibers.push_back(std::make_shared<Fiber>([] {}));
        }
        EXPECT_EQ(stats.allocStack->count.value.load(), allocs + 10);
    }
    EXPECT_EQ(stats.freeStack->count.value.load(), frees + 10);
    const auto peak = stats.max->value.load();
    EXPECT_GE(peak, 10u);

    // Fewer live fibers later leave the peak where it was; after a reset, one new fiber shows
    // the live count without the ten.
    Fiber::ptr one = std::make_shared<Fiber>([] {});
    EXPECT_EQ(stats.max->value.load(), peak);
    one.reset();
    stats.max->reset();
    one = std::make_shared<Fiber>([] {});
    EXPECT_EQ(stats.max->value.load(), peak - 9);
}

TEST(Fiber, CreationFailureThrowsAndCountsNoFiber) {
    const auto stats = Fiber::statisticsForTesting();
    Fiber::currentFiber();
    stats.max->reset();
    Fiber::ptr probe = std::make_shared<Fiber>([] {});
    const auto live = stats.max->value.load();
    probe.reset();

    platform::injectFault("CreateFiberEx", platform::ERROR_NOT_ENOUGH_MEMORY);
    try {
        Fiber failing([] {});
        FAIL() << "no exception";
    } catch (const boost::exception& e) {
        ASSERT_NE(boost::get_error_info<boost::errinfo_api_function>(e), nullptr);
        EXPECT_STREQ(*boost::get_error_info<boost::errinfo_api_function>(e), "CreateFiber");
        EXPECT_EQ(*boost::get_error_info<errinfo_lasterror>(e), platform::ERROR_NOT_ENOUGH_MEMORY);
    }
    stats.max->reset();
    probe = std::make_shared<Fiber>([] {});
    EXPECT_EQ(stats.max->value.load(), live);
}

// The scheduler's pattern: the thread's code enters a loop fiber with yieldTo(true); the loop
// runs other fibers with yieldTo(true), which come back to it with yieldTo(false); when the
// loop ends, control and any exception it ended with go to the thread's code.
TEST(Fiber, YieldToChainsHandOverAtTheEnd) {
    Fiber::ptr main = Fiber::currentFiber();
    std::vector<std::string> events;
    Fiber::ptr loop;
    Fiber::ptr worker = std::make_shared<Fiber>([&] {
        events.push_back("worker start");
        Fiber::ptr back = loop->yieldTo(false);
        events.push_back(back == main ? "worker resumed by main" : "worker resumed by other");
    });
    loop = std::make_shared<Fiber>([&] {
        Fiber::ptr back = worker->yieldTo(true);
        events.push_back(back == worker ? "loop got worker" : "loop got other");
        events.push_back(worker->state() == Fiber::SUSPENDED ? "worker suspended" : "?");
    });

    Fiber::ptr ended = loop->yieldTo(true);
    EXPECT_EQ(ended, loop);
    EXPECT_EQ(loop->state(), Fiber::FINISHED);
    EXPECT_EQ(main->state(), Fiber::RUNNING);
    EXPECT_EQ(Fiber::currentFiber(), main);

    ended = worker->yieldTo(true);
    EXPECT_EQ(ended, worker);
    EXPECT_EQ(worker->state(), Fiber::FINISHED);
    EXPECT_EQ(events, (std::vector<std::string>{"worker start", "loop got worker",
                                                "worker suspended", "worker resumed by main"}));

    // A loop that ends with an exception raises it in the fiber that entered it.
    loop->reset([] { throw std::out_of_range("loop failed"); });
    EXPECT_THROW(loop->yieldTo(true), std::out_of_range);
    EXPECT_EQ(loop->state(), Fiber::FAULTED);

    // The fiber that ended through the hand-over is reusable, also with an exception to raise.
    loop->reset([] {});
    EXPECT_THROW(loop->callWithException(std::make_exception_ptr(std::length_error("again"))),
                 std::length_error);
    loop->reset([] {});
    loop->call();
    EXPECT_EQ(loop->state(), Fiber::FINISHED);
}

// A fiber entered by `call` that switches on with yieldTo(true): the target's end comes back
// to it, and its own end to its caller.
TEST(Fiber, YieldToFromACalledFiber) {
    std::vector<std::string> events;
    Fiber::ptr inner = std::make_shared<Fiber>([&] { events.push_back("inner"); });
    Fiber::ptr outer = std::make_shared<Fiber>([&] {
        Fiber::ptr back = inner->yieldTo(true);
        events.push_back(back == inner && inner->state() == Fiber::FINISHED ? "inner ended" : "?");
    });
    outer->call();
    EXPECT_EQ(outer->state(), Fiber::FINISHED);
    EXPECT_EQ(events, (std::vector<std::string>{"inner", "inner ended"}));
}

TEST(Fiber, ResumesOnAnotherThread) {
    std::vector<platform::DWORD> threads;
    std::vector<bool> currentIsSelf;
    Fiber::ptr fiber;
    fiber = std::make_shared<Fiber>([&] {
        for (int i = 0; i < 3; ++i) {
            threads.push_back(platform::GetCurrentThreadId());
            currentIsSelf.push_back(Fiber::currentFiber() == fiber);
            Fiber::yield();
        }
    });
    fiber->call();
    std::thread([&] {
        fiber->call();
        EXPECT_EQ(Fiber::currentFiber()->state(), Fiber::RUNNING);
    }).join();
    fiber->call();
    fiber->call();
    EXPECT_EQ(fiber->state(), Fiber::FINISHED);
    ASSERT_EQ(threads.size(), 3u);
    EXPECT_NE(threads[0], threads[1]);
    EXPECT_EQ(threads[0], threads[2]);
    EXPECT_EQ(currentIsSelf, (std::vector<bool>{true, true, true}));
}

// A fiber that switches away may lose its last other holder, on another thread, as soon as its
// state shows it suspended or ended; the hand-over must keep it alive until it is done (under
// AddressSanitizer a missing reference shows as a use after free).
TEST(Fiber, HandOverKeepsAFiberReleasedElsewhereAlive) {
    struct Case {
        const char* name;
        bool ends;  // switches back by ending (chain hand-over) rather than by yieldTo
    };
    const Case cases[] = {{"yieldTo", false}, {"end of chain", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::condition_variable changed;
        Fiber::ptr slot;  // the other holder's reference, handed to the releasing thread
        int released = 0;
        constexpr int kRounds = 3000;
        std::thread releaser([&] {
            for (int i = 0; i < kRounds; ++i) {
                Fiber::ptr mine;
                {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return slot != nullptr; });
                    mine = std::move(slot);
                    changed.notify_all();
                }
                while (mine->state() != Fiber::SUSPENDED && mine->state() != Fiber::FINISHED) {
                }
                mine.reset();
                std::lock_guard lock(mutex);
                ++released;
                changed.notify_all();
            }
        });
        Fiber::ptr main = Fiber::currentFiber();
        for (int i = 0; i < kRounds; ++i) {
            auto fiber = std::make_shared<Fiber>([&main, ends = c.ends] {
                if (!ends) {
                    main->yieldTo(false);
                }
            });
            Fiber* raw = fiber.get();
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return slot == nullptr; });
                slot = std::move(fiber);
                changed.notify_all();
            }
            // The releaser keeps the fiber alive while it runs (it waits for the hand-over's
            // state); from then on only the hand-over's reference may be left.
            Fiber::ptr back = raw->yieldTo(c.ends);
            EXPECT_EQ(back.get(), raw);
        }
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return released == kRounds; });
        }
        releaser.join();
    }
}

TEST(ThreadLocalStorage, PerThreadValuesKeepTheLastError) {
    ThreadLocalStorageBase<int*> slot;
    int a = 0;
    int b = 0;
    EXPECT_EQ(slot.get(), nullptr);
    slot.set(&a);
    std::thread([&] {
        EXPECT_EQ(slot.get(), nullptr);
        slot.set(&b);
        EXPECT_EQ(slot.get(), &b);
    }).join();
    SetLastError(77);
    EXPECT_EQ(slot.get(), &a);
    EXPECT_EQ(GetLastError(), 77u);

    platform::injectFault("TlsAlloc", platform::ERROR_NO_MORE_ITEMS);
    try {
        ThreadLocalStorageBase<int*> none;
        FAIL() << "no exception";
    } catch (const boost::exception& e) {
        EXPECT_STREQ(*boost::get_error_info<boost::errinfo_api_function>(e), "TlsAlloc");
    }
}

// Fiber-local storage in both modes: the system's Fls functions, and the emulation the process
// switches to when FlsAlloc reports ERROR_CALL_NOT_IMPLEMENTED.
class FiberLocalStorage : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (emulated()) {
            platform::setEntryPointAbsent("FlsAlloc", true);
            Veltan::resetEntryPointForTesting("FlsAlloc");
        }
    }
    void TearDown() override {
        platform::setEntryPointAbsent("FlsAlloc", false);
        Veltan::resetEntryPointForTesting("FlsAlloc");
        Fiber::setFlsEmulationForTesting(false);
        platform::clearInjectedFaults();
    }
    bool emulated() const { return GetParam(); }
};

TEST_P(FiberLocalStorage, ValuesBelongToEachFiber) {
    const unsigned int index = Fiber::flsAlloc();
    EXPECT_EQ(Fiber::flsGet(index), 0);
    Fiber::flsSet(index, 5);

    std::vector<std::intptr_t> seen;
    Fiber::ptr fiber = std::make_shared<Fiber>([&] {
        seen.push_back(Fiber::flsGet(index));
        Fiber::flsSet(index, 7);
        Fiber::yield();
        seen.push_back(Fiber::flsGet(index));
    });
    fiber->call();
    EXPECT_EQ(Fiber::flsGet(index), 5);
    fiber->call();
    EXPECT_EQ(seen, (std::vector<std::intptr_t>{0, 7}));

    SetLastError(4242);
    EXPECT_EQ(Fiber::flsGet(index), 5);
    EXPECT_EQ(GetLastError(), 4242u);
    Fiber::flsFree(index);
}

// An index freed and allocated again must not show the values its previous owner stored, on
// the fibers that stored them or anywhere else.
TEST_P(FiberLocalStorage, ReusedIndexStartsAtZero) {
    const unsigned int first = Fiber::flsAlloc();
    const unsigned int keep = Fiber::flsAlloc();
    Fiber::flsSet(first, 11);
    Fiber::flsSet(keep, 12);
    Fiber::ptr fiber = std::make_shared<Fiber>([&] {
        Fiber::flsSet(first, 21);
        Fiber::yield();
        EXPECT_EQ(Fiber::flsGet(first), 0);
        EXPECT_EQ(Fiber::flsGet(keep), 0);
    });
    fiber->call();

    Fiber::flsFree(first);
    const unsigned int again = Fiber::flsAlloc();
    if (emulated()) {
        EXPECT_EQ(again, first);  // the gap is filled first
    }
    EXPECT_EQ(Fiber::flsGet(again), 0);
    EXPECT_EQ(Fiber::flsGet(keep), 12);
    fiber->call();
    EXPECT_EQ(fiber->state(), Fiber::FINISHED);
    Fiber::flsFree(again);
    Fiber::flsFree(keep);
}

INSTANTIATE_TEST_SUITE_P(Modes, FiberLocalStorage, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Emulated" : "Native";
                         });

TEST(FiberLocalStorageEmulation, IndexSpaceShrinksAndFillsGaps) {
    platform::setEntryPointAbsent("FlsAlloc", true);
    Veltan::resetEntryPointForTesting("FlsAlloc");
    // Indexes the system's storage gave out (the log's flag) stay allocated: the emulation's
    // own start after them.
    const unsigned int a = Fiber::flsAlloc();
    const unsigned int b = Fiber::flsAlloc();
    const unsigned int c = Fiber::flsAlloc();
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(c, a + 2);
    Fiber::flsFree(c);
    EXPECT_EQ(Fiber::flsAlloc(), c);  // the highest index was given back
    Fiber::flsFree(a);
    EXPECT_EQ(Fiber::flsAlloc(), a);  // the gap comes before a new index
    EXPECT_EQ(Fiber::flsAlloc(), c + 1);
    // Misuse gets a clear error.
    EXPECT_THROW(Fiber::flsFree(17), boost::exception);
    EXPECT_THROW(Fiber::flsSet(17, 1), boost::exception);
    EXPECT_EQ(Fiber::flsGet(17), 0);

    platform::setEntryPointAbsent("FlsAlloc", false);
    Veltan::resetEntryPointForTesting("FlsAlloc");
    Fiber::setFlsEmulationForTesting(false);
}

// Only ERROR_CALL_NOT_IMPLEMENTED switches to the emulation; other failures are errors.
TEST(FiberLocalStorageEmulation, OtherAllocationFailuresThrow) {
    platform::injectFault("FlsAlloc", platform::ERROR_NO_MORE_ITEMS);
    try {
        Fiber::flsAlloc();
        FAIL() << "no exception";
    } catch (const boost::exception& e) {
        EXPECT_STREQ(*boost::get_error_info<boost::errinfo_api_function>(e), "FlsAlloc");
    }
    // Still the system's storage.
    const unsigned int index = Fiber::flsAlloc();
    Fiber::flsSet(index, 9);
    EXPECT_EQ(platform::FlsGetValue(index), reinterpret_cast<void*>(9));
    Fiber::flsFree(index);
    EXPECT_THROW(Fiber::flsFree(index), boost::exception);
}

}  // namespace
