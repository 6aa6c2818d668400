// A concrete scheduler for tests and benchmarks (the library's own is the I/O manager): idle
// threads sleep on one auto-reset event, and a tickle sets it. Header-only, so that test and
// benchmark binaries that link the library can use it.
//
// Built started and stopped by its destructor, as the I/O manager is. Counts its tickles.
// `workerThreadIds` learns the ids of a pool's idle workers, so that tests can bind items.
#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/handle.h"
#include "platform/thread.h"
#include "platform/wait.h"
#include "veltan/fiber.h"
#include "veltan/scheduler.h"

namespace testing_support {

class EventScheduler : public Veltan::Scheduler {
public:
    explicit EventScheduler(unsigned int threads = 1, bool useCaller = true,
                            std::size_t batchSize = 1)
        : Scheduler(threads, useCaller, batchSize),
          m_event(platform::CreateEventW(nullptr, platform::FALSE, platform::FALSE, nullptr)) {
        if (m_event == nullptr) {
            throw std::runtime_error("CreateEventW failed");
        }
        start();
    }
    ~EventScheduler() override {
        stop();
        platform::CloseHandle(m_event);
    }

    int tickles() const { return m_tickles.load(); }
    int idles() const { return m_idles.load(); }

protected:
    void idle() override {
        for (;;) {
            if (stopping()) {
                return;
            }
            ++m_idles;
            platform::WaitForSingleObject(m_event, platform::INFINITE);
            Veltan::Fiber::yield();
        }
    }
    void tickle() override {
        ++m_tickles;
        platform::SetEvent(m_event);
    }

private:
    platform::HANDLE m_event;
    std::atomic<int> m_tickles{0};
    std::atomic<int> m_idles{0};
};

// The ids of `count` worker threads of an idle pool (called from outside it): callables that
// wait for one another must each hold a thread of their own.
inline std::vector<platform::DWORD> workerThreadIds(Veltan::Scheduler& pool, int count) {
    std::atomic<int> arrived{0};
    std::atomic<int> done{0};
    std::mutex mutex;
    std::vector<platform::DWORD> ids;
    for (int i = 0; i < count; ++i) {
        pool.schedule([&] {
            {
                std::lock_guard lock(mutex);
                ids.push_back(platform::GetCurrentThreadId());
            }
            ++arrived;
            while (arrived.load() < count) {
                std::this_thread::yield();
            }
            ++done;
        });
    }
    while (done.load() < count) {
        std::this_thread::yield();
    }
    return ids;
}

}  // namespace testing_support
