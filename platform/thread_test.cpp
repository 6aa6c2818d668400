/*
 * Runs real threads through the layer and checks their exit codes, end signal, names, ids, sleep
 * and nice values. Most tests start gatedRoutine on a Gate that lives on the test's stack: the
 * thread blocks there, the test inspects or names it while it is certainly alive, then releases it
 * and waits for its end. That wait, on the handle or on the finished flag, keeps the Gate alive
 * long enough. It also orders memory, so the plain fields the thread writes are read only after
 * it.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/handle.h"
#include "platform/service.h"

namespace {

using namespace platform;

// Waits up to timeoutMs for the thread's end; 0 only looks. The handle must still be open, because
// the looked-up object is used directly. A timeout makes poll return 0, so tryAcquire is not
// reached.
bool readable(HANDLE handle, int timeoutMs) {
    pollfd p{lookupHandle(handle)->waitFd(), POLLIN, 0};
    // The poll alone orders nothing: the object's own check pairs with the thread's end.
    return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0 &&
           lookupHandle(handle)->tryAcquire();
}

// Linux shows each live thread of the process as a directory under /proc/self/task, so this still
// works once the handle is closed.
bool threadExists(DWORD id) {
    struct stat st;
    return stat(("/proc/self/task/" + std::to_string(id)).c_str(), &st) == 0;
}

// A thread body that waits until the test lets it go, then runs the test's step.
struct Gate {
    std::atomic<bool> open{false};
    DWORD ranOn = 0;
    // Set before the thread starts, as selfName is, so neither needs a lock.
    unsigned result = 0;
    std::string name;  // what the thread reads back as its own name
    // Null when the test names the thread from outside, or not at all.
    const char* selfName = nullptr;
    std::atomic<bool> finished{false};

    // Storing before notifying covers both cases: a thread that has not reached its wait sees true
    // and does not block, and one already blocked is woken.
    void release() {
        open.store(true);
        open.notify_all();
    }
};

unsigned gatedRoutine(void* argument) {
    auto* g = static_cast<Gate*>(argument);
    g->ranOn = GetCurrentThreadId();
    // Returns only once the value differs from false, so a release that came first is not missed.
    g->open.wait(false);
    if (g->selfName != nullptr) {
        EXPECT_TRUE(setThreadName(GetCurrentThreadId(), g->selfName));
    }
    // Holds the longest Linux thread name, 15 bytes, and its terminating zero.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    g->name = name;
    const unsigned result = g->result;
    g->finished.store(
        true);  // the gate's last use: a test that cannot wait on the handle waits here
    g->finished.notify_all();
    return result;
}

TEST(PlatformThread, RunsReportsExitCodeAndSignalsItsEnd) {
    Gate gate;
    gate.result = 42;
    unsigned id = 0;
    auto handle =
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &gatedRoutine, &gate, 0, &id));
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());

    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(handle, &code));
    // The gate is still closed, so none of these looks can race with the thread's end.
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_FALSE(readable(handle, 0));
    EXPECT_FALSE(lookupHandle(handle)->tryAcquire());

    gate.release();
    // The ten-second bound turns a lost end signal into a test failure instead of a hang.
    ASSERT_TRUE(readable(handle, 10000));
    EXPECT_EQ(gate.ranOn, id);
    EXPECT_TRUE(GetExitCodeThread(handle, &code));
    EXPECT_EQ(code, 42u);
    // The end stays signalled for every later wait.
    EXPECT_TRUE(readable(handle, 0));
    EXPECT_TRUE(lookupHandle(handle)->tryAcquire());
    EXPECT_TRUE(lookupHandle(handle)->tryAcquire());

    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(GetExitCodeThread(handle, &code));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

std::atomic<bool> g_specificReleased{false};

unsigned specificRoutine(void*) {
    // The static initialiser creates the key once per process, however many threads run this
    // routine.
    static pthread_key_t key = [] {
        pthread_key_t k;
        pthread_key_create(&k, [](void*) {
            // The delay exposes an end signalled too early: the waiting test would then wake while
            // the flag is still false.
            usleep(50 * 1000);
            g_specificReleased.store(true);
        });
        return k;
    }();
    // A key's destructor runs only for a non-null value; the key's own address serves as one.
    pthread_setspecific(key, &key);
    return 0;
}

TEST(PlatformThread, EndIsSignalledAfterThreadSpecificCleanup) {
    auto handle =
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &specificRoutine, nullptr, 0, nullptr));
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(readable(handle, 10000));
    EXPECT_TRUE(g_specificReleased.load());
    CloseHandle(handle);
}

TEST(PlatformThread, ClosingTheHandleFirstLeavesTheThreadRunning) {
    Gate gate;
    unsigned id = 0;
    auto handle =
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 256 * 1024, &gatedRoutine, &gate, 0, &id));
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_TRUE(threadExists(id));
    gate.release();
    // With the handle closed there is nothing to poll, so the gate's own flag reports the
    // routine's last step.
    gate.finished.wait(false);
    // The thread finishes on its own and takes its bookkeeping with it (the leak check at exit
    // sees what it left behind).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The flag is set while the thread is still running, so its disappearance from /proc has to be
    // polled for.
    while (threadExists(id) && std::chrono::steady_clock::now() < deadline) {
        usleep(1000);
    }
    EXPECT_FALSE(threadExists(id));
}

TEST(PlatformThread, NamesAreCutTo15BytesOnCharacterBoundaries) {
    // The limit counts bytes, not characters. Fourteen ASCII bytes and a two-byte character make
    // 16, and cutting at 15 would split the character, so 14 remain. Thirteen and the same
    // character make exactly 15, so it stays and only the x is dropped.
    struct Case {
        const char* name;
        const char* expected;
        bool self;  // named by the thread itself rather than by id from another thread
    } cases[] = {
        {"worker", "worker", false},
        {"exactly15bytes!", "exactly15bytes!", false},
        {"a-very-long-thread-name", "a-very-long-thr", false},
        {"a-very-long-thread-name", "a-very-long-thr", true},
        {"fourteen-bytes\xc3\xa9", "fourteen-bytes", false},  // é would straddle the limit
        {"thirteen-byte\xc3\xa9x", "thirteen-byte\xc3\xa9", true},
    };
    for (const Case& c : cases) {
        Gate gate;
        gate.selfName = c.self ? c.name : nullptr;
        unsigned id = 0;
        auto handle =
            reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &gatedRoutine, &gate, 0, &id));
        ASSERT_NE(handle, nullptr);
        if (!c.self) {
            // Done while the gate is closed, so the name is in place before the thread reads it
            // back.
            EXPECT_TRUE(setThreadName(id, c.name));
        }
        gate.release();
        ASSERT_TRUE(readable(handle, 10000));
        EXPECT_EQ(gate.name, c.expected) << c.name;
        CloseHandle(handle);
    }

    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(setThreadName(GetCurrentThreadId(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(ERROR_SUCCESS);
    // Linux does not hand out thread ids this large, so no live thread can match.
    EXPECT_FALSE(setThreadName(0x7FFFFFF0, "nobody"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

unsigned unusedRoutine(void*) {
    return 0;
}

TEST(PlatformThread, StartFailuresSetErrnoAndLastError) {
    struct Case {
        ThreadStartRoutine start;
        unsigned flags;
    } cases[] = {{nullptr, 0}, {&unusedRoutine, 0x4 /* suspended: not supported */}};
    for (const Case& c : cases) {
        // Both error channels are cleared on each round, so a value left by the previous case
        // cannot satisfy the checks.
        errno = 0;
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(_beginthreadex(nullptr, 0, c.start, nullptr, c.flags, nullptr), 0u);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // The arguments of the next call are valid, so only the armed fault can explain its failure.
    injectFault("_beginthreadex", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(_beginthreadex(nullptr, 0, &unusedRoutine, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);

    DWORD code = 0;
    // The address of a local variable was not issued as a handle, so the lookup has to refuse it.
    EXPECT_FALSE(GetExitCodeThread(reinterpret_cast<HANDLE>(&code), &code));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(PlatformThread, SleepWaitsAtLeastTheInterval) {
    const auto start = std::chrono::steady_clock::now();
    Sleep(30);
    // Only the lower bound is checked, because a busy machine may wake the thread much later.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    Sleep(0);
    EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(gettid()));
}

// A thread's nice value is its own: a change reaches the threads it starts later, never the
// thread that started it; a refused change leaves it as it was.
TEST(PlatformThread, NiceValueIsPerThreadAndInherited) {
    const int outer = getThreadNice();
    int changed = 0;
    int inherited = 0;
    int afterFault = 0;
    BOOL refused = TRUE;
    // The change is made on a helper thread so that the test runner's own nice value stays as it
    // was; lowering it again may need privileges.
    std::thread([&] {
        // 19 is the highest nice value on Linux: from 0 this asks for 2, from 18 for 19 rather
        // than 20.
        const int lower = std::min(outer + 2, 19);
        if (!setThreadNice(lower)) {
            return;
        }
        changed = getThreadNice();
        // Started after the change and joined before the fault is armed, so it sees the lowered
        // value.
        std::thread([&] { inherited = getThreadNice(); }).join();
        injectFault("SetThreadPriority", ERROR_ACCESS_DENIED);
        refused = setThreadNice(19);
        afterFault = getThreadNice();
    }).join();
    const int lower = std::min(outer + 2, 19);
    // The join above orders the helper's writes before these reads.
    EXPECT_EQ(changed, lower);
    EXPECT_EQ(inherited, lower);
    EXPECT_FALSE(refused);
    EXPECT_EQ(afterFault, lower);
    EXPECT_EQ(getThreadNice(), outer);
}

}  // namespace
