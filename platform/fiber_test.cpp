/*
 * Checks stack switching, fiber lifetime and fiber-local storage by running small routines on
 * created fibers. A typical test converts its thread with ThreadFiber, hands a struct on its own
 * stack to a new fiber, switches in, and reads the struct once the routine switches back to the
 * `home` stored there. The routine then stays suspended until DeleteFiber, so the struct has to
 * outlive the fiber. FLS callbacks collect their values in one mutex-guarded vector that tests
 * drain between steps. FLS indexes are shared by the whole process, so each test frees those it
 * took. Stack overflow and the sanitizer's fake stacks are exercised in child processes.
 */
#include "platform/fiber.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(BRELLOC_ASAN)
#include <sanitizer/asan_interface.h>
#endif

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/thread.h"
#include "testing/support/testing.h"

namespace {

using namespace platform;

// Makes the test's thread a fiber for the scope of the test.
struct ThreadFiber {
    // `fiber` is null when the conversion fails, for instance because the thread already is a
    // fiber.
    ThreadFiber() : fiber(ConvertThreadToFiber(nullptr)) {}
    // Has to run on the thread that built the object while that thread's own fiber is current:
    // ConvertFiberToThread refuses while a created fiber is running, and the thread would stay
    // converted for later tests.
    ~ThreadFiber() { ConvertFiberToThread(); }
    void* fiber;
};

// Fiber bodies must never return (that ends the process), so each one ends by parking: it
// hands control back to `home` for good.
[[noreturn]] void park(void* const& home) {
    // `home` is a reference, so each pass reads the caller's field afresh: a parked fiber that is
    // resumed goes back to whichever fiber the field names by then. The loop keeps such a resume
    // from running off the end of the routine.
    for (;;) {
        SwitchToFiber(home);
    }
}

// msync fails with ENOMEM when the page is not mapped, so success or any other error counts as
// mapped. It needs a page-aligned start, hence the rounding down: with 4096-byte pages, address
// 0x12345 becomes 0x12000.
bool isMapped(const void* address) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~(page - 1));
    return msync(start, page, MS_ASYNC) == 0 || errno != ENOMEM;
}

// `self` is filled from CreateFiber's result before the first switch, so the routine can compare
// it with GetCurrentFiber.
struct PingPong {
    void* home = nullptr;
    void* self = nullptr;
    int count = 0;
    bool sawItself = false;
};

// Stores one count per switch. The first switch enters at the top and stores 1; the second
// continues after SwitchToFiber, increments `local` and stores 2. A switch that lost this stack
// would break the sequence the test compares with its own loop counter.
void pingRoutine(void* parameter) {
    auto* s = static_cast<PingPong*>(parameter);
    s->sawItself = GetCurrentFiber() == s->self && IsThreadAFiber();
    // The count lives on this fiber's stack; the caller sees it only through the copy.
    for (int local = 1;; ++local) {
        s->count = local;
        SwitchToFiber(s->home);
    }
}

TEST(PlatformFiber, PingPongKeepsEachFibersStack) {
    EXPECT_FALSE(IsThreadAFiber());
    EXPECT_EQ(GetCurrentFiber(), nullptr);
    ThreadFiber main;
    ASSERT_NE(main.fiber, nullptr);
    EXPECT_TRUE(IsThreadAFiber());
    EXPECT_EQ(GetCurrentFiber(), main.fiber);

    PingPong s;
    s.home = main.fiber;
    s.self = CreateFiber(0, &pingRoutine, &s);
    ASSERT_NE(s.self, nullptr);
    for (int i = 1; i <= 100000; ++i) {
        SwitchToFiber(s.self);
        ASSERT_EQ(s.count, i);
    }
    EXPECT_TRUE(s.sawItself);
    EXPECT_EQ(GetCurrentFiber(), main.fiber);
    SwitchToFiber(main.fiber);  // to itself: nothing happens
    EXPECT_EQ(s.count, 100000);
    DeleteFiber(s.self);
}

// `home` is the thread's fiber and `outer` the created fiber that starts a second one; the inner
// fiber returns to `outer`, not to `home`.
struct Nested {
    void* home = nullptr;
    void* outer = nullptr;
    std::vector<std::string> log;
};

void innerRoutine(void* parameter) {
    auto* n = static_cast<Nested*>(parameter);
    n->log.push_back("inner");
    park(n->outer);
}

void outerRoutine(void* parameter) {
    auto* n = static_cast<Nested*>(parameter);
    // Must be set before the switch below, because the inner fiber parks on this field.
    n->outer = GetCurrentFiber();
    n->log.push_back("outer start");
    void* inner = CreateFiber(64 * 1024, &innerRoutine, n);
    // EXPECT rather than ASSERT: a failed ASSERT returns from the function, and returning from a
    // start routine ends the process.
    EXPECT_NE(inner, nullptr);
    SwitchToFiber(inner);
    n->log.push_back("outer back");
    // The inner fiber is suspended in park at this point, so it may be deleted from another
    // created fiber just as from the thread's own.
    DeleteFiber(inner);
    park(n->home);
}

TEST(PlatformFiber, FiberCreatesAndRunsAnotherFiber) {
    ThreadFiber main;
    Nested n;
    n.home = main.fiber;
    void* outer = CreateFiber(0, &outerRoutine, &n);
    SwitchToFiber(outer);
    EXPECT_THAT(n.log, testing::ElementsAre("outer start", "inner", "outer back"));
    DeleteFiber(outer);
}

// `home` is replaced between the two resumes, since the second thread has a fiber of its own to
// return to. The vectors get their entries in the order the routine passes its steps.
struct Migrating {
    void* home = nullptr;
    DWORD flsIndex = 0;
    std::vector<DWORD> threads;
    std::vector<void*> flsSeen;
    std::string caught;
};

void migratingRoutine(void* parameter) {
    auto* m = static_cast<Migrating*>(parameter);
    int marker = 12345;
    // The value points into this fiber's stack. That works because the index has no callback, so
    // nothing receives the pointer when the fiber is deleted.
    FlsSetValue(m->flsIndex, &marker);
    try {
        throw std::runtime_error("first thread");
    } catch (const std::exception&) {
        m->threads.push_back(GetCurrentThreadId());
        // Suspended inside the handler; resumed on another thread, which meanwhile handled an
        // exception of its own.
        SwitchToFiber(m->home);
        m->threads.push_back(GetCurrentThreadId());
        m->flsSeen.push_back(FlsGetValue(m->flsIndex));
        EXPECT_EQ(marker, 12345);
        try {
            // Rethrows the exception of the handler that was suspended. If the exception state
            // stayed with the thread, this would pick up the other thread's logic_error, which the
            // inner handler does not catch.
            throw;
        } catch (const std::runtime_error& e) {
            m->caught = e.what();
        }
    }
    park(m->home);
}

TEST(PlatformFiber, FiberResumesOnAnotherThreadWithItsStateIntact) {
    Migrating m;
    m.flsIndex = FlsAlloc(nullptr);
    ASSERT_NE(m.flsIndex, FLS_OUT_OF_INDEXES);
    void* fiber = nullptr;
    {
        // The scope turns the thread back into a plain one before the second thread starts. The
        // created fiber stays suspended and belongs to no thread.
        ThreadFiber main;
        m.home = main.fiber;
        fiber = CreateFiber(0, &migratingRoutine, &m);
        SwitchToFiber(fiber);
    }
    std::thread other([&] {
        try {
            throw std::logic_error("other thread");
        } catch (const std::logic_error&) {
            ThreadFiber here;
            // Redirects the fiber before resuming it; the old value names the first thread's
            // fiber, which must not be continued from here.
            m.home = here.fiber;
            SwitchToFiber(fiber);
            // After the switch back, the bare throw must find this thread's own exception again,
            // not the runtime_error the fiber was handling.
            EXPECT_THROW(throw, std::logic_error);
        }
        EXPECT_EQ(std::uncaught_exceptions(), 0);
    });
    other.join();
    ASSERT_EQ(m.threads.size(), 2u);
    EXPECT_EQ(m.threads[0], GetCurrentThreadId());
    EXPECT_NE(m.threads[1], m.threads[0]);
    ASSERT_EQ(m.flsSeen.size(), 1u);
    EXPECT_NE(m.flsSeen[0], nullptr);
    EXPECT_EQ(m.caught, "first thread");
    // The fiber last ran on a thread that has ended. Deleting needs only that it is suspended, not
    // the thread it ran on.
    DeleteFiber(fiber);
    FlsFree(m.flsIndex);
}

struct Throwing {
    void* home = nullptr;
    std::string caughtInside;
    // Keeps the exception object alive beyond the fiber's handler, so the test can rethrow it on
    // the thread's own stack.
    std::exception_ptr escaped;
};

void throwingRoutine(void* parameter) {
    auto* t = static_cast<Throwing*>(parameter);
    try {
        // The first switch back happens inside the try block, so the throw after it comes on a
        // resumed stack and must still find this handler.
        SwitchToFiber(t->home);
        throw std::runtime_error("inside");
    } catch (const std::exception& e) {
        t->caughtInside = e.what();
    }
    try {
        throw std::logic_error("carried out");
    } catch (...) {
        t->escaped = std::current_exception();
    }
    park(t->home);
}

TEST(PlatformFiber, ExceptionsAreThrownAndCaughtInsideAFiber) {
    ThreadFiber main;
    Throwing t;
    t.home = main.fiber;
    void* fiber = CreateFiber(0, &throwingRoutine, &t);
    SwitchToFiber(fiber);  // the fiber waits inside its try block
    try {
        throw std::runtime_error("main");
    } catch (const std::runtime_error&) {
        // The fiber throws and catches two exceptions while this handler is active; the bare throw
        // below shows that they left this one in place.
        SwitchToFiber(fiber);
        EXPECT_EQ(t.caughtInside, "inside");
        try {
            throw;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "main");
        }
    }
    ASSERT_TRUE(t.escaped);
    EXPECT_THROW(std::rethrow_exception(t.escaped), std::logic_error);
    DeleteFiber(fiber);
}

// Volatile, so the compiler cannot treat the recursion as endless and reshape it.
volatile bool g_recurse = true;

// Each call uses over 512 bytes, so fewer than 128 fit in a 64 KiB stack. The array is much
// smaller than a 4096-byte page, so the writes run into the guard page instead of skipping past
// it. Adding frame[0] after the call prevents a tail call, which would reuse one frame.
[[gnu::noinline]] int recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    return g_recurse ? recurse(depth + 1) + frame[0] : 0;
}

void overflowRoutine(void*) {
    recurse(0);
}

void overflowFiberStack() {
    ConvertThreadToFiber(nullptr);
    SwitchToFiber(CreateFiber(64 * 1024, &overflowRoutine, nullptr));
}

TEST(PlatformFiberDeathTest, StackOverflowFaultsOnTheGuardPage) {
    // The threadsafe style runs the test binary anew for the child instead of continuing from a
    // bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(BRELLOC_ASAN) || defined(BRELLOC_TSAN)
    // A sanitizer's fault handler runs on its own signal stack and classifies a fault next
    // to the stack pointer as a stack overflow; it then exits instead of re-raising.
    EXPECT_DEATH(overflowFiberStack(), "stack-overflow");
#else
    EXPECT_EXIT(overflowFiberStack(), testing::KilledBySignal(SIGSEGV), "");
#endif
}

struct Mapping {
    std::uintptr_t start = 0, end = 0;
    std::string permissions;
};

std::vector<Mapping> mappings() {
    std::vector<Mapping> result;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        Mapping m;
        char permissions[8] = {};
        // The width 7 leaves room for the terminator in the 8-byte buffer. A line such as
        // "7f0000000000-7f0000001000 ---p" gives both bounds and the permissions; lines that do
        // not match are skipped.
        if (std::sscanf(line.c_str(), "%lx-%lx %7s", &m.start, &m.end, permissions) == 3) {
            m.permissions = permissions;
            result.push_back(m);
        }
    }
    return result;
}

struct FrameProbe {
    void* home = nullptr;
    std::uintptr_t frame = 0;
};

void frameProbeRoutine(void* parameter) {
    auto* p = static_cast<FrameProbe*>(parameter);
    p->frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    park(p->home);
}

TEST(PlatformFiber, StackSitsAboveAnInaccessibleGuardPage) {
    ThreadFiber main;
    FrameProbe probe{main.fiber};
    void* fiber = CreateFiber(0, &frameProbeRoutine, &probe);
    SwitchToFiber(fiber);
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::vector<Mapping> all = mappings();
    const Mapping* stack = nullptr;
    const Mapping* below = nullptr;
    for (const Mapping& m : all) {
        if (m.start <= probe.frame && probe.frame < m.end) {
            stack = &m;
        }
    }
    ASSERT_NE(stack, nullptr);
    // The guard is the mapping that ends exactly where the stack's begins. Its different
    // permissions keep the kernel from merging the two, so stack->start is the lowest usable byte.
    for (const Mapping& m : all) {
        if (m.end == stack->start) {
            below = &m;
        }
    }
    // The fiber's first frame is in the top page of the default size above the guard (the
    // kernel may merge mappings that abut, so sizes are not compared).
    EXPECT_EQ(stack->permissions, "rw-p");
    EXPECT_LE(probe.frame - stack->start, kFiberDefaultStackSize);
    // With 4096-byte pages the frame must lie more than 1044480 and at most 1048576 bytes above
    // the lowest usable byte, which places the stack's top at the default size.
    EXPECT_GT(probe.frame - stack->start, kFiberDefaultStackSize - page);
    ASSERT_NE(below, nullptr);
    EXPECT_EQ(below->permissions, "---p");
    EXPECT_GE(below->end - below->start, page);
    DeleteFiber(fiber);
}

struct StackUser {
    void* home = nullptr;
    std::size_t bytes = 0;
    bool done = false;
};

// Takes `bytes` from the stack in one block and writes to it every 1024 bytes and at its end. The
// stack grows downwards, so block[0] is the lowest address, and a stack that is too small faults
// there first.
void stackUserRoutine(void* parameter) {
    auto* u = static_cast<StackUser*>(parameter);
    std::vector<char> unused;  // keeps the frame from being trivial
    {
        volatile char* block = static_cast<volatile char*>(__builtin_alloca(u->bytes));
        for (std::size_t i = 0; i < u->bytes; i += 1024) {
            block[i] = 1;
        }
        block[u->bytes - 1] = 1;
    }
    u->done = true;
    park(u->home);
}

TEST(PlatformFiber, StackSizesAreRoundedUpToUsableSizes) {
    ThreadFiber main;
    // `used` stays below the expected size to leave room for the routine's other frames. For the
    // last case, 3145729 bytes round up to 3149824 with 4096-byte pages, and 3080192 of them are
    // used.
    struct Case {
        std::size_t commit, reserve, used;
    } cases[] = {
        {0, 0, kFiberDefaultStackSize - 96 * 1024},  // the default
        {1, 0, kFiberMinimumStackSize - 16 * 1024},  // raised to the minimum
        {0, 1, kFiberMinimumStackSize - 16 * 1024},
        {0, 3 * 1024 * 1024 + 1, 3 * 1024 * 1024 - 64 * 1024},  // the larger size counts
    };
    for (const Case& c : cases) {
        StackUser u{main.fiber, c.used};
        void* fiber =
            CreateFiberEx(c.commit, c.reserve, FIBER_FLAG_FLOAT_SWITCH, &stackUserRoutine, &u);
        ASSERT_NE(fiber, nullptr);
        SwitchToFiber(fiber);
        EXPECT_TRUE(u.done) << c.commit << " " << c.reserve;
        DeleteFiber(fiber);
    }
}

// Callbacks also run on a thread that is ending, not just on the test's thread, so the vector
// needs a lock.
std::mutex g_callbackMutex;
std::vector<void*> g_callbackValues;

void recordCallback(void* value) {
    std::lock_guard lock(g_callbackMutex);
    g_callbackValues.push_back(value);
}

// Empties the vector as it returns it, so each expectation sees only the callbacks since the
// previous call.
std::vector<void*> takeCallbackValues() {
    std::lock_guard lock(g_callbackMutex);
    return std::exchange(g_callbackValues, {});
}

// `frame` gives the test an address on the fiber's stack to probe after deletion; `resumed` would
// show that deletion continued the routine.
struct Suspended {
    void* home = nullptr;
    DWORD index = 0;
    void* value = nullptr;
    void* frame = nullptr;
    bool resumed = false;
};

void suspendedRoutine(void* parameter) {
    auto* s = static_cast<Suspended*>(parameter);
    s->frame = __builtin_frame_address(0);
    EXPECT_EQ(FlsGetValue(s->index), nullptr);  // nothing inherited from the creator
    EXPECT_TRUE(FlsSetValue(s->index, s->value));
    SwitchToFiber(s->home);
    s->resumed = true;  // never: the fiber is deleted while suspended here
    park(s->home);
}

TEST(PlatformFiber, DeleteFiberRunsCallbacksAndFreesTheStack) {
    ThreadFiber main;
    const DWORD index = FlsAlloc(&recordCallback);
    ASSERT_NE(index, FLS_OUT_OF_INDEXES);
    int mainValue = 0, fiberValue = 0;
    ASSERT_TRUE(FlsSetValue(index, &mainValue));

    // The null parameter would crash the routine if it ever ran. This fiber has stored no value,
    // so its deletion must make no callback.
    void* neverRan = CreateFiber(0, &suspendedRoutine, nullptr);
    ASSERT_NE(neverRan, nullptr);
    DeleteFiber(neverRan);
    EXPECT_THAT(takeCallbackValues(), testing::IsEmpty());

    // The second pass stores null, which FlsSetValue accepts without keeping anything, so deleting
    // that fiber calls nothing back.
    for (void* value : {static_cast<void*>(&fiberValue), static_cast<void*>(nullptr)}) {
        Suspended s{main.fiber, index, value};
        void* fiber = CreateFiber(0, &suspendedRoutine, &s);
        SwitchToFiber(fiber);
        EXPECT_EQ(FlsGetValue(index), &mainValue);
        ASSERT_TRUE(isMapped(s.frame));
        DeleteFiber(fiber);
        EXPECT_FALSE(s.resumed);
        ReleaseCachedFiberStacks();  // a deleted fiber's stack is kept for reuse, not leaked
        EXPECT_FALSE(isMapped(s.frame));
        if (value != nullptr) {
            EXPECT_THAT(takeCallbackValues(), testing::ElementsAre(value));
        } else {
            EXPECT_THAT(takeCallbackValues(), testing::IsEmpty());
        }
    }
    EXPECT_TRUE(FlsFree(index));
    // The value set on the thread itself survived both deletions, and only freeing the index hands
    // it to the callback.
    EXPECT_THAT(takeCallbackValues(), testing::ElementsAre(&mainValue));
}

TEST(PlatformFiber, FlsFreeCallsBackForEveryFiberAndClearsTheIndex) {
    const DWORD index = FlsAlloc(&recordCallback);
    ASSERT_NE(index, FLS_OUT_OF_INDEXES);
    int threadValue = 0, fiberValue = 0, endedThreadValue = 0;
    ASSERT_TRUE(FlsSetValue(index, &threadValue));  // before the thread became a fiber
    ThreadFiber main;
    EXPECT_EQ(FlsGetValue(index), &threadValue);

    Suspended s{main.fiber, index, &fiberValue};
    void* fiber = CreateFiber(0, &suspendedRoutine, &s);
    SwitchToFiber(fiber);

    // A thread that is no fiber has its own values; its end calls back.
    std::thread([&] {
        EXPECT_EQ(FlsGetValue(index), nullptr);
        EXPECT_TRUE(FlsSetValue(index, &endedThreadValue));
    }).join();
    // The ending thread's callback runs before join returns, so its value is already recorded
    // here.
    EXPECT_THAT(takeCallbackValues(), testing::ElementsAre(&endedThreadValue));

    EXPECT_TRUE(FlsFree(index));
    // Unordered, because callbacks follow the internal list of value records, whose order is no
    // part of the interface.
    EXPECT_THAT(takeCallbackValues(), testing::UnorderedElementsAre(&threadValue, &fiberValue));

    // The index is reused with no trace of its former values.
    const DWORD again = FlsAlloc(nullptr);
    // FlsAlloc takes the lowest free index, so the one just freed comes back.
    EXPECT_EQ(again, index);
    EXPECT_EQ(FlsGetValue(again), nullptr);
    DeleteFiber(fiber);
    EXPECT_THAT(takeCallbackValues(), testing::IsEmpty());
    FlsFree(again);
}

TEST(PlatformFiber, FlsReportsBadIndexesAndPreservesTheLastError) {
    const DWORD index = FlsAlloc(nullptr);
    ASSERT_NE(index, FLS_OUT_OF_INDEXES);
    int value = 0;
    ASSERT_TRUE(FlsSetValue(index, &value));
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(FlsGetValue(index), &value);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(FlsFree(index));

    // An index already freed, the first one past the range, and the value FlsAlloc returns on
    // failure.
    for (DWORD bad : {index, FLS_MAXIMUM_AVAILABLE, FLS_OUT_OF_INDEXES}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(FlsGetValue(bad), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(FlsSetValue(bad, &value));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(FlsFree(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }

    std::vector<DWORD> taken;
    for (DWORD i = FlsAlloc(nullptr); i != FLS_OUT_OF_INDEXES; i = FlsAlloc(nullptr)) {
        taken.push_back(i);
    }
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    // Holds only if no other index is in use in the process, so a test that forgot to free one
    // would make this fail.
    EXPECT_EQ(taken.size(), FLS_MAXIMUM_AVAILABLE);
    for (DWORD i : taken) {
        EXPECT_TRUE(FlsFree(i));
    }

    // Free indexes exist again, so only the injected fault can cause the failure. Its single count
    // is used up by the next call and does not reach later tests.
    injectFault("FlsAlloc", ERROR_CALL_NOT_IMPLEMENTED);
    EXPECT_EQ(FlsAlloc(nullptr), FLS_OUT_OF_INDEXES);
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
}

void unusedRoutine(void*) {
    std::abort();
}

TEST(PlatformFiber, CallsFailWithWindowsErrors) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(ConvertFiberToThread());
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_THREAD);
    {
        ThreadFiber main;
        EXPECT_EQ(ConvertThreadToFiber(nullptr), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_FIBER);
        SetLastError(ERROR_SUCCESS);
        DeleteFiber(main.fiber);  // a thread's own fiber is not deleted
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(GetCurrentFiber(), main.fiber);
    }
    EXPECT_FALSE(IsThreadAFiber());

    // Flag 2 is outside the one accepted bit. SIZE_MAX is turned down by the size check before
    // rounding up could overflow; SIZE_MAX / 8 passes that check, and it is mmap that refuses it.
    struct Case {
        std::size_t commit, reserve;
        DWORD flags;
        LPFIBER_START_ROUTINE start;
        DWORD error;
    } cases[] = {
        {0, 0, 0, nullptr, ERROR_INVALID_PARAMETER},
        {0, 0, 2, &unusedRoutine, ERROR_INVALID_PARAMETER},
        {0, SIZE_MAX, 0, &unusedRoutine, ERROR_NOT_ENOUGH_MEMORY},
        {SIZE_MAX / 8, 0, 0, &unusedRoutine, ERROR_NOT_ENOUGH_MEMORY},  // beyond the address space
    };
    for (const Case& c : cases) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(CreateFiberEx(c.commit, c.reserve, c.flags, c.start, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), c.error) << c.commit << " " << c.reserve << " " << c.flags;
    }
    // The fault carries the name CreateFiberEx because CreateFiber forwards to it.
    injectFault("CreateFiberEx", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(CreateFiber(0, &unusedRoutine, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);

    SetLastError(ERROR_SUCCESS);
    DeleteFiber(nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

#if defined(BRELLOC_ASAN)
// The process's virtual size in KiB.
std::size_t virtualSize() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) {
            // Skips the seven characters of "VmSize:"; stoul passes over the blanks and stops at
            // the unit.
            return std::stoul(line.substr(7));
        }
    }
    return 0;
}

struct FakeStackUser {
    void* home = nullptr;
    bool onFakeStack = false;
};

void fakeStackRoutine(void* parameter) {
    auto* f = static_cast<FakeStackUser*>(parameter);
    // The array's address is passed to a function, which makes it a local the sanitizer places on
    // the fake stack when use-after-return detection is on.
    volatile char escaping[64];
    escaping[0] = 1;
    f->onFakeStack =
        __asan_addr_is_in_fake_stack(__asan_get_current_fake_stack(),
                                     const_cast<char*>(&escaping[0]), nullptr, nullptr) != nullptr;
    park(f->home);
}
#endif

// Run by the next test in a child process with use-after-return detection on: each suspended
// fiber then holds a fake stack of the sanitizer, which deleting the fiber must give back.
TEST(PlatformFiber, DeletingSuspendedFibersReturnsTheirFakeStacks) {
#if !defined(BRELLOC_ASAN)
    GTEST_SKIP() << "only meaningful under AddressSanitizer";
#else
    // The sanitizer reads its options at process start, so the test runs its own binary again with
    // them set. The variable tells the child to do the real work instead of starting another
    // child.
    if (std::getenv("BRELLOC_FAKE_STACK_CHILD") == nullptr) {
        char self[PATH_MAX] = {};
        // readlink adds no terminator; the zeroed buffer and the length one short of its size
        // supply it.
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
        testing_support::runCommand(
            "BRELLOC_FAKE_STACK_CHILD=1 "
            "ASAN_OPTIONS=detect_stack_use_after_return=1:detect_leaks=1:intercept_tls_get_addr=0 "
            "'" +
            std::string(self) +
            "' --gtest_filter=PlatformFiber.DeletingSuspendedFibersReturnsTheirFakeStacks");
        return;
    }
    ThreadFiber main;
    auto cycle = [&] {
        FakeStackUser f{main.fiber};
        void* fiber = CreateFiber(0, &fakeStackRoutine, &f);
        SwitchToFiber(fiber);
        DeleteFiber(fiber);
        return f.onFakeStack;
    };
    // Proves that fake stacks are in use, without which the measurement would mean nothing, and
    // lets one-time allocations happen before the baseline is read.
    ASSERT_TRUE(cycle());
    const std::size_t before = virtualSize();
    for (int i = 0; i < 50; ++i) {
        cycle();
    }
    // The limit is 8192 KiB for 50 cycles, so keeping more than about 164 KiB per deleted fiber
    // fails.
    EXPECT_LT(virtualSize(), before + 8 * 1024) << before;
#endif
}

}  // namespace
