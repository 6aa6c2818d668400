// Wake-up cost of the completion port against the bare kernel mechanism it is built on.
//
// Each round trip wakes two threads: the benchmark thread posts to an echo thread, which posts
// back. PortRoundTrip does it with PostQueuedCompletionStatus and GetQueuedCompletionStatusEx,
// RawEventfdRoundTrip with an eventfd write and epoll_wait per hop. PortPostAndDequeue is the
// path without any wake-up (post and take on one thread).
#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "platform/handle.h"
#include "platform/iocp.h"

namespace {

using namespace platform;

constexpr ULONG_PTR kStop = 1;

void PortRoundTrip(benchmark::State& state) {
    HANDLE there = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    HANDLE back = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    std::thread echo([&] {
        OVERLAPPED_ENTRY entry;
        ULONG n = 0;
        while (GetQueuedCompletionStatusEx(there, &entry, 1, &n, INFINITE, FALSE) &&
               entry.lpCompletionKey != kStop) {
            PostQueuedCompletionStatus(back, 0, 0, nullptr);
        }
    });
    OVERLAPPED_ENTRY entries[64];
    ULONG n = 0;
    for (auto _ : state) {
        PostQueuedCompletionStatus(there, 0, 0, nullptr);
        GetQueuedCompletionStatusEx(back, entries, 64, &n, INFINITE, FALSE);
    }
    PostQueuedCompletionStatus(there, 0, kStop, nullptr);
    echo.join();
    CloseHandle(there);
    CloseHandle(back);
}
BENCHMARK(PortRoundTrip)->UseRealTime();

struct RawChannel {
    RawChannel() {
        fd = ::eventfd(0, EFD_NONBLOCK);
        ep = ::epoll_create1(0);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    ~RawChannel() {
        ::close(ep);
        ::close(fd);
    }
    void send(std::uint64_t value) { (void)!::write(fd, &value, sizeof value); }
    std::uint64_t receive() {
        epoll_event ev;
        while (::epoll_wait(ep, &ev, 1, -1) != 1) {
        }
        std::uint64_t value = 0;
        (void)!::read(fd, &value, sizeof value);
        return value;
    }
    int fd;
    int ep;
};

void RawEventfdRoundTrip(benchmark::State& state) {
    RawChannel there, back;
    constexpr std::uint64_t kRawStop = 1ull << 40;
    std::thread echo([&] {
        while (there.receive() < kRawStop) {
            back.send(1);
        }
    });
    for (auto _ : state) {
        there.send(1);
        back.receive();
    }
    there.send(kRawStop);
    echo.join();
}
BENCHMARK(RawEventfdRoundTrip)->UseRealTime();

void PortPostAndDequeue(benchmark::State& state) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    OVERLAPPED_ENTRY entries[64];
    ULONG n = 0;
    for (auto _ : state) {
        PostQueuedCompletionStatus(port, 0, 0, nullptr);
        GetQueuedCompletionStatusEx(port, entries, 64, &n, INFINITE, FALSE);
    }
    CloseHandle(port);
}
BENCHMARK(PortPostAndDequeue);

}  // namespace
