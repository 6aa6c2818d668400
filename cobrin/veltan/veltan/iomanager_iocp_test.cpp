#include "veltan/iomanager_iocp.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/handle.h"
#include "platform/iocp.h"
#include "platform/modules.h"
#include "platform/ntstatus.h"
#include "platform/thread.h"
#include "testing/support/entry_points.h"
#include "testing/support/event_scheduler.h"
#include "testing/support/log_capture.h"
#include "veltan/entrypoints.h"
#include "veltan/log.h"
#include "veltan/sleep.h"

namespace {

using namespace Veltan;
using platform::DWORD;
using platform::HANDLE;
using platform::iocp::Direction;
using platform::iocp::Outcome;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::AbsentEntryPoint;

constexpr std::uint64_t kMs = 1000;

// The manager's and the wait blocks' statements at DEBUG, for the tests that check what the
// manager did.
class ManagerLog : public testing_support::LogCapture {
public:
    ManagerLog() : LogCapture("veltan:iomanager", Log::DEBUG) {}
};

// Lets the manager run (the calling fiber sleeping on it) until `done` holds; gives up after two
// minutes, a guard against a hang that a loaded machine never reaches.
template <class Predicate>
bool waitUntil(IOManager& iom, Predicate done) {
    const std::uint64_t deadline = TimerManager::now() + 120'000 * kMs;
    while (!done()) {
        if (TimerManager::now() > deadline) {
            return false;
        }
        Veltan::sleep(iom, kMs);
    }
    return true;
}

// One end of a socket pair as an overlapped handle on the manager; `peer` is the plain other
// end.
struct SocketPair {
    explicit SocketPair(IOManager& iom, bool skipOnSuccess = false) {
        ::signal(SIGPIPE, SIG_IGN);
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        handle = platform::registerHandle(std::make_unique<platform::OverlappedHandle>(fds[0]));
        fd = fds[0];
        peer = fds[1];
        iom.registerFile(handle);
        if (skipOnSuccess) {
            skip = Veltan::SetFileCompletionNotificationModes(
                       handle, platform::FILE_SKIP_COMPLETION_PORT_ON_SUCCESS |
                                   platform::FILE_SKIP_SET_EVENT_ON_HANDLE) != platform::FALSE;
        }
    }
    ~SocketPair() {
        platform::CloseHandle(handle);
        if (peer >= 0) {
            ::close(peer);
        }
    }
    HANDLE handle;
    int fd;
    int peer;
    bool skip = false;
};

platform::iocp::Attempt readInto(int fd, char* buffer, size_t length) {
    return [=] {
        ssize_t n = ::read(fd, buffer, length);
        return n >= 0 ? Outcome::done(static_cast<DWORD>(n)) : Outcome::fromErrno(errno);
    };
}

platform::iocp::Attempt writeFrom(int fd, const char* buffer, size_t length) {
    return [=] {
        ssize_t n = ::write(fd, buffer, length);
        return n >= 0 ? Outcome::done(static_cast<DWORD>(n)) : Outcome::fromErrno(errno);
    };
}

struct IoResult {
    DWORD error;
    DWORD bytes;
};

// One overlapped operation by the manager's protocol, on a fiber of the manager.
IoResult overlapped(IOManager& iom, HANDLE handle, bool skip, AsyncEvent& event,
                    Direction direction, platform::iocp::Attempt attempt) {
    iom.registerEvent(&event);
    const DWORD rc =
        platform::iocp::startOperation(handle, &event.overlapped, direction, std::move(attempt));
    if (rc != platform::ERROR_IO_PENDING && (rc != platform::ERROR_SUCCESS || skip)) {
        iom.unregisterEvent(&event);
        return {rc, rc == platform::ERROR_SUCCESS
                        ? static_cast<DWORD>(event.overlapped.InternalHigh)
                        : 0};
    }
    Scheduler::yieldTo();
    return {
        platform::RtlNtStatusToDosError(static_cast<platform::NTSTATUS>(event.overlapped.Internal)),
        static_cast<DWORD>(event.overlapped.InternalHigh)};
}

// A fiber resumed by its read's packet runs once: a stale or duplicate schedule would wake it
// again while it waits for the test's own release.
TEST(IOManager, OverlappedReadResumesItsFiberExactlyOnce) {
    IOManager iom;
    SocketPair pair(iom);
    AsyncEvent event;
    char buffer[16] = {};
    std::atomic<int> resumes{0};
    IoResult result{};
    bool released = false;
    bool wokenBeforeRelease = false;
    bool finished = false;
    auto reader = std::make_shared<Fiber>([&] {
        result = overlapped(iom, pair.handle, false, event, Direction::read,
                            readInto(pair.fd, buffer, sizeof buffer));
        ++resumes;
        Scheduler::yieldTo();
        wokenBeforeRelease = !released;
        finished = true;
    });
    iom.schedule(reader);
    Veltan::sleep(iom, 20 * kMs);
    EXPECT_EQ(resumes.load(), 0) << "no data yet: the read must still wait";
    EXPECT_EQ(event.thread, platform::GetCurrentThreadId());

    ASSERT_EQ(::write(pair.peer, "hello", 5), 5);
    ASSERT_TRUE(waitUntil(iom, [&] { return resumes.load() == 1; }));
    Veltan::sleep(iom, 30 * kMs);
    EXPECT_EQ(resumes.load(), 1);
    EXPECT_EQ(result.error, 0u);
    EXPECT_EQ(result.bytes, 5u);
    EXPECT_STREQ(buffer, "hello");
    EXPECT_EQ(event.thread, 0xFFFFFFFFu);
    EXPECT_EQ(event.scheduler, nullptr);
    EXPECT_EQ(event.fiber, nullptr);

    released = true;
    iom.schedule(reader);
    ASSERT_TRUE(waitUntil(iom, [&] { return finished; }));
    EXPECT_FALSE(wokenBeforeRelease);
}

// A pending operation keeps the manager from stopping until its packet comes; one that failed
// at once and was unregistered does not.
TEST(IOManager, StopWaitsForPendingOperationsOnly) {
    IOManager iom;
    SocketPair pair(iom);
    AsyncEvent event;
    char buffer[8] = {};
    IoResult failed{};
    IoResult read{};
    iom.schedule([&] {
        failed = overlapped(iom, pair.handle, false, event, Direction::read,
                            [] { return Outcome::failed(platform::ERROR_NETNAME_DELETED); });
        read = overlapped(iom, pair.handle, false, event, Direction::read,
                          readInto(pair.fd, buffer, sizeof buffer));
    });
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(::write(pair.peer, "late", 4), 4);
    });
    iom.stop();
    writer.join();
    EXPECT_EQ(failed.error, platform::ERROR_NETNAME_DELETED);
    EXPECT_EQ(read.error, 0u);
    EXPECT_EQ(read.bytes, 4u);
}

// cancelEvent ends a pending read with ERROR_OPERATION_ABORTED, through CancelIoEx or, without
// it, CancelIo on the issuing thread; an unarmed or already completed event is no error.
TEST(IOManager, CancelEventAbortsThePendingOperation) {
    for (bool absent : {false, true}) {
        SCOPED_TRACE(absent ? "without CancelIoEx" : "with CancelIoEx");
        AbsentEntryPoint noCancelIoEx("CancelIoEx", absent);
        IOManager iom;
        SocketPair pair(iom);
        AsyncEvent event;
        EXPECT_NO_THROW(iom.cancelEvent(pair.handle, &event));  // never armed

        char buffer[8];
        IoResult result{};
        bool done = false;
        iom.schedule([&] {
            result = overlapped(iom, pair.handle, false, event, Direction::read,
                                readInto(pair.fd, buffer, sizeof buffer));
            done = true;
        });
        Veltan::sleep(iom, 10 * kMs);
        ASSERT_FALSE(done);
        iom.cancelEvent(pair.handle, &event);
        ASSERT_TRUE(waitUntil(iom, [&] { return done; }));
        EXPECT_EQ(result.error, platform::ERROR_OPERATION_ABORTED);
        EXPECT_NO_THROW(iom.cancelEvent(pair.handle, &event));  // completed
    }
}

// Without CancelIoEx, a fiber of another scheduler on another thread cancels by moving to the
// thread that issued the read and back: CancelIo elsewhere would cancel nothing, and the read
// would then end with the data written after 5 s instead.
TEST(IOManager, WithoutCancelIoExTheCancelRunsOnTheIssuingThread) {
    AbsentEntryPoint noCancelIoEx("CancelIoEx", true);
    IOManager iom;
    testing_support::EventScheduler other(1, false);
    SocketPair pair(iom);
    AsyncEvent event;
    char buffer[8];
    IoResult result{};
    bool done = false;
    iom.schedule([&] {
        result = overlapped(iom, pair.handle, false, event, Direction::read,
                            readInto(pair.fd, buffer, sizeof buffer));
        done = true;
    });
    Timer::ptr fallback =
        iom.registerTimer(5'000 * kMs, [&] { (void)!::write(pair.peer, "x", 1); });
    Veltan::sleep(iom, 10 * kMs);

    const DWORD issuing = platform::GetCurrentThreadId();
    std::atomic<DWORD> before{0}, after{0};
    std::atomic<Scheduler*> schedulerAfter{nullptr};
    std::atomic<bool> cancelled{false};
    other.schedule([&] {
        before = platform::GetCurrentThreadId();
        iom.cancelEvent(pair.handle, &event);
        after = platform::GetCurrentThreadId();
        schedulerAfter = Scheduler::currentScheduler();
        cancelled = true;
    });
    ASSERT_TRUE(waitUntil(iom, [&] { return done && cancelled.load(); }));
    fallback->cancel();
    EXPECT_EQ(result.error, platform::ERROR_OPERATION_ABORTED);
    EXPECT_NE(before.load(), issuing);
    EXPECT_EQ(after.load(), before.load());
    EXPECT_EQ(schedulerAfter.load(), &other);
}

// Work a fiber hands to another scheduler's thread ends with the event it armed being posted:
// the fiber resumes on its own manager, and a stop asked meanwhile waits for the packet (the
// helper posts late, so a stop that did not count the event would return first).
TEST(IOManager, PostedEventResumesItsFiberAndHoldsTheStop) {
    testing_support::EventScheduler other(1, false);
    const DWORD root = platform::GetCurrentThreadId();
    DWORD helper = 0, resumedOn = 0;
    bool resumed = false;
    {
        IOManager iom;
        AsyncEvent event;
        iom.schedule([&] {
            iom.registerEvent(&event);
            other.schedule([&] {
                helper = platform::GetCurrentThreadId();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                iom.postEvent(&event);
            });
            Scheduler::yieldTo();
            resumedOn = platform::GetCurrentThreadId();
            resumed = true;
        });
        iom.stop();
        EXPECT_TRUE(resumed);
    }
    EXPECT_EQ(resumedOn, root);
    EXPECT_NE(helper, root);
}

// Packets of successful and failed operations all resume their fibers, whether the port hands
// out a batch per wait or, without GetQueuedCompletionStatusEx, one packet per wait.
TEST(IOManager, EveryPacketResumesItsFiberWithOrWithoutBatches) {
    for (bool absent : {false, true}) {
        SCOPED_TRACE(absent ? "one packet per wait" : "batches");
        AbsentEntryPoint noBatches("GetQueuedCompletionStatusEx", absent);
        ManagerLog log;
        IOManager iom;
        constexpr int kFibers = 12;
        std::vector<std::unique_ptr<SocketPair>> pairs;
        std::vector<AsyncEvent> events(kFibers);
        std::vector<IoResult> results(kFibers, IoResult{0xFFFF, 0});
        std::vector<std::array<char, 8>> buffers(kFibers);
        int done = 0;
        for (int i = 0; i < kFibers; ++i) {
            pairs.push_back(std::make_unique<SocketPair>(iom));
            // Odd fibers' operations fail once their socket becomes readable.
            const int fd = pairs[i]->fd;
            platform::iocp::Attempt attempt =
                i % 2 == 0 ? readInto(fd, buffers[i].data(), buffers[i].size()) : [fd] {
                    char c;
                    return ::recv(fd, &c, 1, MSG_PEEK) < 0
                               ? Outcome::fromErrno(errno)
                               : Outcome::failed(platform::ERROR_NETNAME_DELETED);
                };
            iom.schedule([&, i, attempt] {
                results[i] =
                    overlapped(iom, pairs[i]->handle, false, events[i], Direction::read, attempt);
                ++done;
            });
        }
        Veltan::sleep(iom, 10 * kMs);
        ASSERT_EQ(done, 0);
        for (int i = 0; i < kFibers; ++i) {
            ASSERT_EQ(::write(pairs[i]->peer, "abc", 3), 3);
        }
        ASSERT_TRUE(waitUntil(iom, [&] { return done == kFibers; }));
        for (int i = 0; i < kFibers; ++i) {
            SCOPED_TRACE(i);
            if (i % 2 == 0) {
                EXPECT_EQ(results[i].error, 0u);
                EXPECT_EQ(results[i].bytes, 3u);
            } else {
                EXPECT_EQ(results[i].error, platform::ERROR_NETNAME_DELETED);
            }
        }
        if (absent) {
            for (const std::string& line : log.matching(" GetQueuedCompletionStatusEx(")) {
                const std::string count = line.substr(line.find(", (") + 3);
                EXPECT_LE(std::stoul(count), 1u) << line;
            }
        }
    }
}

// A manager whose clock stands still until `release`: a timer is exactly its interval away, and
// a slow machine arming timers cannot change the order they are due in.
class HeldClockIOManager : public IOManager {
public:
    HeldClockIOManager() : m_heldAt(TimerManager::now()) {
        setClock([this] { return m_held.load() ? m_heldAt : TimerManager::now(); });
    }
    void release() { m_held = false; }

private:
    const std::uint64_t m_heldAt;
    std::atomic<bool> m_held{true};
};

// Timer callbacks run on the manager's thread in expiry order; a cancelled one never runs.
TEST(IOManager, TimersFireOnTheManagerInOrder) {
    HeldClockIOManager iom;
    std::vector<int> order;
    std::vector<DWORD> threads;
    auto record = [&](int n) {
        return [&, n] {
            order.push_back(n);
            threads.push_back(platform::GetCurrentThreadId());
        };
    };
    iom.registerTimer(30 * kMs, record(30));
    iom.registerTimer(10 * kMs, record(10));
    Timer::ptr cancelled = iom.registerTimer(15 * kMs, record(15));
    iom.registerTimer(20 * kMs, record(20));
    EXPECT_TRUE(cancelled->cancel());
    iom.release();
    ASSERT_TRUE(waitUntil(iom, [&] { return order.size() == 3; }));
    EXPECT_THAT(order, ElementsAre(10, 20, 30));
    EXPECT_THAT(threads, testing::Each(platform::GetCurrentThreadId()));
}

// The port wait of the idle thread: a timer's interval in whole milliseconds plus one, never
// shorter than 1 ms, and clamped below INFINITE: intervals that would wrap to 0 (a spinning
// thread), to INFINITE (a timer never served) or to a short wait all wait 0xFFFFFFFE ms.
TEST(IOManager, IdleWaitFollowsTheEarliestTimerWithinBounds) {
    struct Case {
        std::uint64_t us;
        DWORD timeout;
    };
    const Case cases[] = {
        {0, 1},
        {400, 1},
        {5'000'000, 5001},
        {4'294'967'293'000ull, 4'294'967'294u},
        {4'294'967'294'000ull, 4'294'967'294u},  // +1 would be INFINITE
        {4'294'967'295'000ull, 4'294'967'294u},  // +1 would wrap to 0
        {4'294'967'296'000ull, 4'294'967'294u},  // truncated, it would be 1
        {~std::uint64_t{0} - 1, 4'294'967'294u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.us);
        ManagerLog log;
        HeldClockIOManager iom;
        Timer::ptr timer = iom.registerTimer(c.us, [] {});
        Fiber::ptr main = Fiber::currentFiber();
        std::thread waker([&] {
            while (log.matching(" GetQueuedCompletionStatusEx(").empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            iom.schedule(main);
        });
        Scheduler::yieldTo();
        waker.join();
        timer->cancel();
        const std::string line = log.matching(" GetQueuedCompletionStatusEx(").front();
        const size_t start = line.find(", ") + 2;
        EXPECT_EQ(line.substr(start, line.find("):") - start), std::to_string(c.timeout)) << line;
    }
}

// With only a timer at the far end of the clock armed, the idle thread waits instead of
// spinning, and a nearer timer armed later from another thread is still served.
TEST(IOManager, AFarTimerNeitherSpinsNorHidesNearerOnes) {
    ManagerLog log;
    IOManager iom;
    Timer::ptr far = iom.registerTimer(~std::uint64_t{0} - 1, [] {});
    Fiber::ptr main = Fiber::currentFiber();
    std::thread arm([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        iom.registerTimer(10 * kMs, [&] { iom.schedule(main); });
    });
    Scheduler::yieldTo();
    arm.join();
    EXPECT_LT(log.matching(" GetQueuedCompletionStatusEx(").size(), 10u);
    EXPECT_TRUE(far->cancel());
}

// Blocks of the wait threads, keyed by their address in the log, with the number of handles
// each took.
std::map<std::string, int> registrationsPerBlock(const testing_support::LogCapture& sink) {
    std::map<std::string, int> blocks;
    for (const std::string& line : sink.matching(" registerEvent(")) {
        const std::string block = line.substr(0, line.find(' '));
        ++blocks[block];
    }
    return blocks;
}

// Event handles, 63 to a wait thread: every registration fires once, whether a fiber or a
// callback waits, in whatever order the handles are signalled; each block's thread ends with
// its last registration and the manager can stop.
TEST(IOManager, EventHandleWaitsAcrossWaitBlocks) {
    for (int n : {1, 63, 64, 130}) {
        SCOPED_TRACE(n);
        ManagerLog log;
        IOManager iom;
        std::vector<HANDLE> events(n);
        for (HANDLE& e : events) {
            e = platform::CreateEventW(nullptr, platform::FALSE, platform::FALSE, nullptr);
        }
        std::vector<int> fired(n, 0);
        std::vector<DWORD> threads;
        int total = 0;
        for (int i = 0; i < n; ++i) {
            auto fire = [&, i] {
                ++fired[i];
                ++total;
                threads.push_back(platform::GetCurrentThreadId());
            };
            if (i % 2 == 0) {
                iom.registerEvent(events[i], fire);
            } else {
                iom.schedule([&, i, fire] {
                    iom.registerEvent(events[i]);
                    Scheduler::yieldTo();
                    fire();
                });
            }
        }
        Scheduler::yield();  // lets the fibers register

        std::map<std::string, int> blocks = registrationsPerBlock(log);
        // The manager's own lines are keyed by the manager; keep the blocks only.
        std::ostringstream self;
        self << static_cast<const void*>(&iom);
        blocks.erase(self.str());
        std::vector<int> sizes;
        for (const auto& [block, count] : blocks) {
            sizes.push_back(count);
        }
        std::sort(sizes.rbegin(), sizes.rend());
        std::vector<int> expected;
        for (int left = n; left > 0; left -= 63) {
            expected.push_back(std::min(left, 63));
        }
        EXPECT_EQ(sizes, expected);

        std::vector<int> order(n);
        for (int i = 0; i < n; ++i) {
            order[i] = i;
        }
        std::shuffle(order.begin(), order.end(), std::mt19937(n));
        std::thread signaller([&] {
            for (int i : order) {
                platform::SetEvent(events[i]);
            }
        });
        ASSERT_TRUE(waitUntil(
            iom, [&] { return total == n && log.matching(" done").size() == expected.size(); }));
        signaller.join();
        EXPECT_THAT(fired, testing::Each(1));
        EXPECT_THAT(threads, testing::Each(platform::GetCurrentThreadId()));
        iom.stop();
        for (HANDLE e : events) {
            platform::CloseHandle(e);
        }
    }
}

// unregisterEvent removes every registration of a handle, also of a recurring one, and no
// wait thread watches the handle once it returns: it can be closed at once.
TEST(IOManager, UnregisterEventRemovesEveryRegistration) {
    IOManager iom;
    HANDLE twice = platform::CreateEventW(nullptr, platform::FALSE, platform::FALSE, nullptr);
    HANDLE recurring = platform::CreateEventW(nullptr, platform::FALSE, platform::FALSE, nullptr);
    std::atomic<int> twiceFired{0};
    std::atomic<int> recurringFired{0};
    iom.registerEvent(twice, [&] { ++twiceFired; });
    iom.registerEvent(
        recurring, [&] { ++recurringFired; }, true);
    iom.registerEvent(twice, [&] { ++twiceFired; });

    EXPECT_EQ(iom.unregisterEvent(twice), 2u);
    EXPECT_EQ(iom.unregisterEvent(twice), 0u);
    platform::SetEvent(twice);
    platform::CloseHandle(twice);

    for (int i = 1; i <= 3; ++i) {
        platform::SetEvent(recurring);
        ASSERT_TRUE(waitUntil(iom, [&] { return recurringFired.load() == i; }));
    }
    EXPECT_EQ(iom.unregisterEvent(recurring), 1u);
    platform::CloseHandle(recurring);
    iom.stop();
    EXPECT_EQ(twiceFired.load(), 0);
    EXPECT_EQ(recurringFired.load(), 3);
}

// A wait thread whose wait fails (here a handle that is not open) does not end the process: it
// logs the failure with its backtrace, wakes every waiter of its block once and leaves, so
// that the manager can stop.
TEST(IOManager, AFailedWaitWakesItsWaitersAndEndsItsBlock) {
    ManagerLog log;
    IOManager iom;
    HANDLE event = platform::CreateEventW(nullptr, platform::FALSE, platform::FALSE, nullptr);
    bool fiberWoken = false;
    iom.schedule([&] {
        iom.registerEvent(event);
        Scheduler::yieldTo();
        fiberWoken = true;
    });
    Scheduler::yield();
    bool callbackRan = false;
    HANDLE notOpen = reinterpret_cast<HANDLE>(std::uintptr_t{0x7FFFFFF0});
    iom.registerEvent(notOpen, [&] { callbackRan = true; });
    ASSERT_TRUE(waitUntil(iom, [&] { return fiberWoken && callbackRan; }));
    iom.stop();
    const std::vector<std::string> failures = log.matching("wait thread failed", Log::ERROR);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_THAT(failures[0], HasSubstr("WaitForMultipleObjects"));
    EXPECT_THAT(failures[0], HasSubstr("backtrace"));
    EXPECT_EQ(iom.unregisterEvent(event), 0u);
    platform::CloseHandle(event);
}

// Many fibers ping-pong messages of random sizes over socket pairs (overlapped reads and
// writes with skip-on-success, both ends on the manager) while arming, cancelling and sleeping
// on timers, for two seconds and at least three rounds each however loaded the machine is.
TEST(IOManager, StressFibersWithTimersAndSocketIo) {
    IOManager iom;
    constexpr int kPairs = 48;
    const std::uint64_t end = TimerManager::now() + 2'000 * kMs;

    struct Channel {
        std::unique_ptr<SocketPair> a;
        HANDLE b = nullptr;
        bool bSkip = false;
        AsyncEvent aRead, aWrite, bRead, bWrite;
    };
    std::vector<Channel> channels(kPairs);
    for (Channel& c : channels) {
        c.a = std::make_unique<SocketPair>(iom, true);
        ::fcntl(c.a->peer, F_SETFL, ::fcntl(c.a->peer, F_GETFL) | O_NONBLOCK);
        c.b = platform::registerHandle(std::make_unique<platform::OverlappedHandle>(c.a->peer));
        c.a->peer = -1;  // owned by the handle now
        iom.registerFile(c.b);
        c.bSkip = Veltan::SetFileCompletionNotificationModes(c.b, 3) != platform::FALSE;
    }
    auto fdOf = [](HANDLE h) {
        return platform::lookupHandleAs<platform::OverlappedHandle>(h)->fd();
    };
    auto transfer = [&](HANDLE h, bool skip, AsyncEvent& ev, Direction d, char* data,
                        size_t length) {
        while (length != 0) {
            const int fd = fdOf(h);
            IoResult r = overlapped(
                iom, h, skip, ev, d,
                d == Direction::read ? readInto(fd, data, length) : writeFrom(fd, data, length));
            if (r.error != 0 || r.bytes == 0) {
                return false;
            }
            data += r.bytes;
            length -= r.bytes;
        }
        return true;
    };

    std::atomic<int> finished{0};
    std::atomic<long> rounds{0};
    std::atomic<int> mismatches{0};
    std::atomic<int> timersArmed{0}, timersFired{0}, timersCancelled{0};
    for (int i = 0; i < kPairs; ++i) {
        Channel& c = channels[i];
        iom.schedule([&, i] {  // pinger
            std::mt19937 random(i);
            std::vector<char> out, in;
            for (int round = 0; round < 3 || TimerManager::now() < end; ++round) {
                std::uint32_t size = random() % 20000 + 1;
                out.resize(size);
                for (char& ch : out) {
                    ch = static_cast<char>(random());
                }
                in.assign(size, 0);
                if (!transfer(c.a->handle, c.a->skip, c.aWrite, Direction::write,
                              reinterpret_cast<char*>(&size), sizeof size) ||
                    !transfer(c.a->handle, c.a->skip, c.aWrite, Direction::write, out.data(),
                              size) ||
                    !transfer(c.a->handle, c.a->skip, c.aRead, Direction::read, in.data(), size)) {
                    ++mismatches;
                    break;
                }
                mismatches += in != out;
                ++rounds;
                ++timersArmed;
                Timer::ptr t = iom.registerTimer(random() % 3000, [&] { ++timersFired; });
                if (random() % 2 && t->cancel()) {
                    ++timersCancelled;
                }
                if (random() % 4 == 0) {
                    Veltan::sleep(iom, random() % 2000);
                }
            }
            std::uint32_t zero = 0;
            transfer(c.a->handle, c.a->skip, c.aWrite, Direction::write,
                     reinterpret_cast<char*>(&zero), sizeof zero);
            ++finished;
        });
        iom.schedule([&] {  // echo
            std::vector<char> data;
            for (;;) {
                std::uint32_t size = 0;
                if (!transfer(c.b, c.bSkip, c.bRead, Direction::read,
                              reinterpret_cast<char*>(&size), sizeof size) ||
                    size == 0) {
                    break;
                }
                data.resize(size);
                if (!transfer(c.b, c.bSkip, c.bRead, Direction::read, data.data(), size) ||
                    !transfer(c.b, c.bSkip, c.bWrite, Direction::write, data.data(), size)) {
                    ++mismatches;
                    break;
                }
            }
            ++finished;
        });
    }
    ASSERT_TRUE(waitUntil(iom, [&] { return finished.load() == 2 * kPairs; }));
    iom.stop();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_GE(rounds.load(), 3 * kPairs);
    EXPECT_EQ(timersFired.load() + timersCancelled.load(), timersArmed.load());
    for (Channel& c : channels) {
        platform::CloseHandle(c.b);
    }
}

}  // namespace
