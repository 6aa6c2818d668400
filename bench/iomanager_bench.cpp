// Cost of waiting through the I/O manager against the bare port and timer manager under it.
//
// RawPortPostAndDequeue: one packet posted and taken again on one thread, the port's own cost.
// IOManagerFiberCompletion: a fiber arms an event, starts an operation that completes at once
// (so the layer posts its packet), gives up the processor, and is resumed by the idle fiber
// that dequeued the packet: everything one overlapped wait adds on top of the port.
// RawTimerRegisterExpire / IOManagerTimerRegisterExpire: a due timer armed and collected by
// hand, against one armed on the manager whose callback resumes the waiting fiber.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "platform/handle.h"
#include "platform/iocp.h"
#include "veltan/iomanager_iocp.h"
#include "veltan/timer.h"

namespace {

using namespace platform;

void RawPortPostAndDequeue(benchmark::State& state) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    OVERLAPPED_ENTRY entries[64];
    ULONG n = 0;
    for (auto _ : state) {
        PostQueuedCompletionStatus(port, 0, 0, nullptr);
        GetQueuedCompletionStatusEx(port, entries, 64, &n, INFINITE, FALSE);
    }
    CloseHandle(port);
}
BENCHMARK(RawPortPostAndDequeue);

void IOManagerFiberCompletion(benchmark::State& state) {
    Veltan::IOManager iom;
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    HANDLE handle = registerHandle(std::make_unique<OverlappedHandle>(fds[0]));
    iom.registerFile(handle);
    Veltan::AsyncEvent event;
    for (auto _ : state) {
        iom.registerEvent(&event);
        iocp::startOperation(handle, &event.overlapped, iocp::Direction::read,
                             [] { return iocp::Outcome::done(0); });
        Veltan::Scheduler::yieldTo();
    }
    CloseHandle(handle);
    ::close(fds[1]);
}
BENCHMARK(IOManagerFiberCompletion);

void RawTimerRegisterExpire(benchmark::State& state) {
    Veltan::TimerManager timers;
    for (auto _ : state) {
        timers.registerTimer(0, [] {});
        for (auto& callback : timers.processTimers()) {
            callback();
        }
    }
}
BENCHMARK(RawTimerRegisterExpire);

void IOManagerTimerRegisterExpire(benchmark::State& state) {
    Veltan::IOManager iom;
    Veltan::Fiber::ptr main = Veltan::Fiber::currentFiber();
    for (auto _ : state) {
        iom.registerTimer(0, [&] { iom.schedule(main); });
        Veltan::Scheduler::yieldTo();
    }
}
BENCHMARK(IOManagerTimerRegisterExpire);

}  // namespace
