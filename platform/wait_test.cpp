/*
 * Exercises events and the two wait functions together, from consuming a signal to racing threads,
 * limits and errors. Handles creates the events and closes them at the end of a test, while
 * signalled looks at an event's state without consuming it, so tests can tell what a wait took.
 * Waits with a zero timeout test the immediate path; those with a real timeout or a setter thread
 * also go through sleeping and waking.
 */
#include "platform/wait.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/faults.h"
#include "platform/handle.h"

namespace platform {
namespace {

// Closes the handles of a test, also when an assertion leaves it early.
class Handles {
public:
    ~Handles() {
        for (HANDLE h : m_handles) {
            CloseHandle(h);
        }
    }
    // Uses EXPECT because a gtest ASSERT can only be used in a function returning void. The handle
    // is recorded for the destructor.
    HANDLE event(bool manual, bool initial = false) {
        HANDLE h = CreateEventW(nullptr, manual, initial, nullptr);
        EXPECT_NE(h, nullptr);
        m_handles.push_back(h);
        return h;
    }

private:
    std::vector<HANDLE> m_handles;
};

// Unlike a wait, this leaves an auto-reset event signalled. The handle must be a live event, as
// the lookup result is dereferenced unchecked.
bool signalled(HANDLE event) {
    return lookupHandleAs<Event>(event)->isSignalled();
}

TEST(EventTest, ManualStaysSignalledAutoIsConsumedOnce) {
    Handles h;
    HANDLE manual = h.event(true);
    HANDLE autoReset = h.event(false);
    HANDLE initiallySet = h.event(false, true);

    // The first wait takes the initial signal of the auto-reset event, so the second finds
    // nothing.
    EXPECT_EQ(WaitForSingleObject(initiallySet, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(initiallySet, 0), WAIT_TIMEOUT);

    ASSERT_TRUE(SetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

    // Two sets before a wait are one signal.
    ASSERT_TRUE(SetEvent(autoReset));
    ASSERT_TRUE(SetEvent(autoReset));
    EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(autoReset));
    // A reset also discards a signal that no wait has taken yet.
    ASSERT_TRUE(ResetEvent(autoReset));
    EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_TIMEOUT);
}

// A caller that polls the descriptor itself, without a wait of the layer, sees every change of
// state from the moment it asked for it, including a signal set before.
TEST(EventTest, AnAskedForDescriptorFollowsTheState) {
    // A zero timeout reports the state at this moment, and poll reads nothing from the descriptor,
    // so asking does not change it.
    auto readable = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
    };
    Handles h;
    HANDLE autoReset = h.event(false, true);
    const int fd = lookupHandleAs<Event>(autoReset)->waitFd();
    EXPECT_TRUE(readable(fd));
    // This wait succeeds at its first attempt, without registering or polling; consuming the
    // signal must still make the descriptor unreadable.
    EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(readable(fd));
    ASSERT_TRUE(SetEvent(autoReset));
    EXPECT_TRUE(readable(fd));
    ASSERT_TRUE(ResetEvent(autoReset));
    EXPECT_FALSE(readable(fd));
}

TEST(EventTest, BadArgumentsFailWithWindowsErrors) {
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, L"name"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

    HANDLE stale = reinterpret_cast<HANDLE>(0x1234);
    EXPECT_FALSE(SetEvent(stale));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ResetEvent(stale));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // The same call without a name is otherwise valid, so the failure and its code come from the
    // injected fault.
    injectFault("CreateEventW", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

// Many threads race for one auto-reset event; each set must satisfy exactly one wait.
TEST(EventTest, AutoResetSatisfiesExactlyOneOfRacingWaiters) {
    Handles h;
    HANDLE event = h.event(false);
    constexpr int kSets = 2000;
    std::atomic<int> taken{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> waiters;
    for (int t = 0; t < 6; ++t) {
        waiters.emplace_back([&] {
            while (!stop.load()) {
                // The short timeout brings each thread back to look at `stop`, even when no
                // further signal comes.
                if (WaitForSingleObject(event, 1) == WAIT_OBJECT_0) {
                    taken.fetch_add(1);
                }
            }
        });
    }
    for (int i = 0; i < kSets; ++i) {
        ASSERT_TRUE(SetEvent(event));
        // Waits until the signal is taken before setting the next: two sets without a wait between
        // them merge into one, and the count would fall short of kSets.
        while (signalled(event)) {
            std::this_thread::yield();
        }
    }
    stop = true;
    // A waiter consumes the signal before it counts it, so `taken` is final only after the joins.
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(taken.load(), kSets);
}

TEST(WaitTest, WaitAnyLowestSignalledIndexWinsAndOnlyItIsConsumed) {
    // Objects: 0 auto, 1 manual, 2 auto, 3 manual.
    struct Case {
        // The indices to signal, in this order, before the wait.
        std::vector<int> set;
        DWORD expected;
    };
    // {3, 0} sets object 3 first and still expects 0: the position in the array decides, not the
    // order of the sets.
    const Case cases[] = {
        {{3}, 3}, {{2, 3}, 2}, {{1, 2}, 1}, {{0, 1, 2, 3}, 0}, {{3, 0}, 0}, {{}, WAIT_TIMEOUT},
    };
    for (const auto& c : cases) {
        Handles h;
        HANDLE objects[4] = {h.event(false), h.event(true), h.event(false), h.event(true)};
        for (int i : c.set) {
            SetEvent(objects[i]);
        }
        EXPECT_EQ(WaitForMultipleObjects(4, objects, FALSE, 0), c.expected);
        for (int i : c.set) {
            // Only the object returned may lose its signal, and only if it is auto-reset, which
            // the even indices are. For {1, 2} the wait returns 1: the manual event stays set, and
            // so does auto-reset event 2, which was not chosen.
            bool consumed = static_cast<DWORD>(i) == c.expected && i % 2 == 0;
            EXPECT_EQ(signalled(objects[i]), !consumed) << "object " << i;
        }
    }
}

TEST(WaitTest, CountLimits) {
    Handles h;
    std::vector<HANDLE> objects;
    // One handle more than a wait accepts, so that both sides of the limit can be tried; index 63
    // is the last usable one.
    for (DWORD i = 0; i < MAXIMUM_WAIT_OBJECTS + 1; ++i) {
        objects.push_back(h.event(true));
    }
    SetEvent(objects[63]);
    EXPECT_EQ(WaitForMultipleObjects(64, objects.data(), FALSE, 0), WAIT_OBJECT_0 + 63);
    EXPECT_EQ(WaitForMultipleObjects(65, objects.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForMultipleObjects(0, objects.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(WaitTest, TimeOutIsNotShortAndASetWakesABlockedWait) {
    Handles h;
    HANDLE event = h.event(false);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 60), WAIT_TIMEOUT);
    // The start is taken before the wait sets its deadline, and the remaining time is rounded up
    // for poll, so less than 60 ms would mean a wait that ended early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));

    std::thread setter([&] {
        // The delay makes it likely that the main thread is already asleep when the event is set;
        // the expectations hold in either order.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetEvent(event);
    });
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    setter.join();
    EXPECT_FALSE(signalled(event));
}

TEST(WaitTest, HandlesThatCannotBeWaitedOnFail) {
    Handles h;
    HANDLE event = h.event(true, true);
    // A bare HandleObject is a live handle that cannot be waited on, a different case from the
    // closed handle further down.
    HANDLE plain = registerHandle(std::make_unique<HandleObject>());
    HANDLE objects[2] = {event, plain};
    // The event at index 0 is signalled, yet the call fails: every handle is checked before any
    // object is tried.
    EXPECT_EQ(WaitForMultipleObjects(2, objects, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(plain);
    EXPECT_EQ(WaitForSingleObject(plain, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    injectFault("WaitForSingleObject", ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(WaitTest, WaitAllNeedsEveryObjectAtOnceAndConsumesAutoEvents) {
    Handles h;
    HANDLE manual = h.event(true, true);
    HANDLE autoReset = h.event(false, true);
    HANDLE late = h.event(true);
    HANDLE objects[3] = {manual, autoReset, late};

    // Two of the three objects are ready, so the wait sleeps on `late` alone until its time is up.
    EXPECT_EQ(WaitForMultipleObjects(3, objects, TRUE, 30), WAIT_TIMEOUT);
    EXPECT_TRUE(signalled(autoReset)) << "a failed wait-all consumes nothing";

    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetEvent(late);
    });
    EXPECT_EQ(WaitForMultipleObjects(3, objects, TRUE, INFINITE), WAIT_OBJECT_0);
    setter.join();
    // Success consumes only the auto-reset event; both manual ones stay set.
    EXPECT_TRUE(signalled(manual));
    EXPECT_FALSE(signalled(autoReset));
    EXPECT_TRUE(signalled(late));

    // Duplicates are refused only when waiting for all; waiting for any accepts them and returns
    // the first index.
    HANDLE twice[2] = {manual, manual};
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace platform
