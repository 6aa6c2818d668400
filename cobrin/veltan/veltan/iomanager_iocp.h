// The I/O manager: a scheduler and timer manager built on one completion port.
//
// IOManager  a `Scheduler` whose idle threads wait on the port (with a time-out taken from the
//            earliest timer) and a `TimerManager` whose expired callbacks it schedules on itself.
//            Fibers that start an overlapped operation on a handle associated with the port give
//            up the processor and are resumed when the operation's packet is dequeued; fibers
//            and callbacks may also wait for event handles, which wait threads watch (one
//            thread per 63 handles). The system builds it with one thread, the creating thread:
//            the constructor starts it, the destructor stops it (which waits until no timer is
//            armed, no operation is pending and no event handle is watched) and closes the port.
//            Owns the port and the wait blocks; whatever a job creates on it (streams,
//            sockets, timers) must be destroyed before it.
// AsyncEvent the record of one overlapped operation. Its OVERLAPPED comes first, so that the
//            OVERLAPPED the port hands back is the record. Embedded by value in its user
//            (one per direction of a stream), which owns and reuses it; armed for at most one
//            operation at a time.
//
// Overlapped protocol: `registerFile` once per handle (users then set skip-on-success with
// SetFileCompletionNotificationModes themselves); per operation `registerEvent(&event)`, then
// the overlapped call. When the call fails at once, or succeeds at once with skip-on-success
// set, call `unregisterEvent(&event)`: no packet comes. Otherwise give up the processor with
// `Scheduler::yieldTo`; when resumed, overlapped.Internal holds the NTSTATUS and InternalHigh
// the bytes transferred. Every packet other than a wake-up must belong to an armed event.
//
// Threads: the event operations and `cancelEvent` are called from fibers running on a
// scheduler (they record the current scheduler, thread and fiber); `registerEvent` with a
// handle from any thread that has a current scheduler (it runs the callback or fiber);
// `unregisterEvent` with a handle, and every timer operation, from any thread. The manager's
// mutex guards the wait-block list only and is never held across a fiber switch; wait threads
// only wait and schedule, never run a callback themselves.
//
// Throws: the library's exception of the last error (exception.h) with the API name of the
// failing call: "CreateIoCompletionPort" (constructor, `registerFile`),
// "GetQueuedCompletionStatusEx" (idle), "PostQueuedCompletionStatus" (wake-up), "CancelIoEx"
// and "CancelIo" (`cancelEvent`), "CreateEventW", "SetEvent", "ResetEvent" and
// "WaitForSingleObject" (event-handle waits), "CreateThread" (a wait thread that cannot start).
//
// A wait thread whose wait fails (a handle that was closed while registered, for instance)
// does not end the process: it logs the failure with its backtrace at ERROR, wakes every waiter
// of its block once (fibers are scheduled, callbacks run) so that none waits for ever, drops
// their registrations and leaves; the waiters find the state of their handles themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "platform/iocp.h"
#include "platform/types.h"
#include "veltan/fiber.h"
#include "veltan/scheduler.h"
#include "veltan/timer.h"

namespace Veltan {

struct AsyncEvent {
    // Not armed: OVERLAPPED and scheduler zeroed, no thread (-1), no fiber.
    AsyncEvent();

    platform::OVERLAPPED overlapped;
    // Where the waiting fiber is resumed; null when not armed.
    Scheduler* scheduler;
    // The thread that armed the event; 0xFFFFFFFF when not armed.
    platform::DWORD thread;
    Fiber::ptr fiber;
};

class IOManager : public Scheduler, public TimerManager {
public:
    // Passes both to the scheduler, creates the port and starts the scheduler.
    explicit IOManager(unsigned int threads = 1, bool useCaller = true);
    ~IOManager() override;

    // Associates a handle opened for overlapped I/O with the port (key 0). Leaves its
    // completion-notification modes alone.
    void registerFile(platform::HANDLE handle);

    // Arms `event` for the calling fiber; one more pending operation.
    void registerEvent(AsyncEvent* event);
    // Disarms an event whose operation will produce no packet; one fewer pending operation.
    void unregisterEvent(AsyncEvent* event);
    // Posts the packet of an armed event from any thread, as its operation's completion would:
    // a fiber that hands work to another thread arms an event, yields, and the other thread
    // posts it when done. The manager does not stop while the event is armed.
    void postEvent(AsyncEvent* event);
    // Asks the system to cancel the event's pending operation on `handle`; the operation still
    // completes through the port (normally with ERROR_OPERATION_ABORTED). Without CancelIoEx
    // the cancel is made with CancelIo on the thread that issued the operation: the calling
    // fiber moves there and back. An operation that has already completed is no error.
    void cancelEvent(platform::HANDLE handle, AsyncEvent* event);

    // Waits for an event handle: when it is signalled, `callback` is scheduled on the scheduler
    // current at registration, or, with an empty callback, the registering fiber is. A
    // recurring registration stays until `unregisterEvent(handle)`; the others end when they
    // fire. The handle must stay open while it is registered.
    void registerEvent(platform::HANDLE handle, std::function<void()> callback = nullptr,
                       bool recurring = false);
    // Removes every registration of the handle and returns how many there were; when it
    // returns, no wait thread waits on the handle.
    unsigned int unregisterEvent(platform::HANDLE handle);

    // The scheduler's test, and also: no timer armed, no operation pending, no handle watched.
    bool stopping() override;

protected:
    // Waits on the port, schedules the fibers of dequeued packets and the expired timers'
    // callbacks; returns when the manager is stopping or the idle fiber is aborted.
    void idle() override;
    // Posts a wake-up packet (zero bytes, key ~0, no OVERLAPPED).
    void tickle() override;
    void onFrontTimerChanged() override;

private:
    class WaitBlock;

    // The stopping test; `next` receives the time until the earliest timer.
    bool stopping(std::uint64_t& next);

    platform::HANDLE m_completionPort = nullptr;
    std::atomic<std::int32_t> m_pendingEventCount{0};
    // Guards m_waitBlocks. Taken before a wait block's mutex.
    std::mutex m_mutex;
    std::list<std::shared_ptr<WaitBlock>> m_waitBlocks;
};

}  // namespace Veltan
