// TimeoutStream: a filter that bounds how long one read and one write on its parent may take.
//
// TimeoutHandler is the time-out of one direction: a one-shot timer on a TimerManager, armed
// when an operation starts (`startTimer`) and cancelled when it ends (`cancelTimer`). When the
// timer fires during an operation it marks the handler timed out, for good, and runs its action
// (for the stream: the parent's cancelRead or cancelWrite). Once timed out, `startTimer` throws
// TimedOutException for the rest of the handler's life. A time-out of all ones means none.
// Handlers are held by shared pointers; an armed timer refers to its handler weakly, so a
// handler may be destroyed with a timer pending (destruction cancels it and drops the action).
//
// TimeoutStream wraps the parent's Buffer-form read and write between startTimer and
// cancelTimer of the direction's handler. When the parent's operation fails with
// OperationAbortedException and the handler timed out, the stream throws TimedOutException in
// its place; a cancel that did not come from a time-out passes unchanged, as do the parent's
// other errors. A third handler counts idle time between operations; nothing sets its time-out,
// so it never fires. Everything else is FilterStream's.
//
// Ownership: the stream holds its parent (and each time-out action another reference to it);
// the timer manager must outlive the stream.
//
// Threads: one reading and one writing fiber at a time, and any fiber changing the time-outs;
// the handlers are changed under a FiberMutex, never held across the parent's operation, so
// the stream is used on fibers of a scheduler. The timer's callback runs wherever the timer
// manager's owner runs expired timers, without that lock; it calls the parent's cancel.
//
// Throws: TimedOutException (a SocketException) as described; the parent's exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "veltan/fibersynchronization.h"
#include "veltan/streams/filter.h"
#include "veltan/timer.h"

namespace Veltan {

class TimeoutHandler : public std::enable_shared_from_this<TimeoutHandler> {
public:
    using ptr = std::shared_ptr<TimeoutHandler>;

    enum Status { IDLE = 0, TIMING = 1, TIMED_OUT = 2 };

    explicit TimeoutHandler(TimerManager& timerManager, bool autoStart = false);
    ~TimeoutHandler();
    TimeoutHandler(const TimeoutHandler&) = delete;
    TimeoutHandler& operator=(const TimeoutHandler&) = delete;

    // Stores the time-out (microseconds; all ones: none) and the action. A running timer is
    // re-armed for the new time-out counted from now, or cancelled when there is none; without
    // a timer one is armed when the time-out is finite and an operation runs (or autoStart).
    void setTimeout(std::uint64_t us, std::function<void()> action);
    // An operation starts: arms the timer when the time-out is finite. Throws TimedOutException
    // once the handler has timed out.
    void startTimer();
    // The operation ended: disarms the timer. Returns whether it fired during the operation.
    bool cancelTimer();
    // Gives a running timer a full interval from now and marks an operation running. Returns
    // whether the timer had fired.
    bool refreshTimer();

    std::uint64_t timeout() const;
    Status state() const;
    Status permanentState() const;

private:
    // The timer's callback.
    void onTimeout();
    void armNoLock();
    bool cancelTimerNoLock();

    // Guards the fields below against the timer's callback, which may run on another thread;
    // held for bookkeeping only, never while the action or a timer operation that could block
    // runs.
    mutable std::mutex m_mutex;
    std::uint64_t m_timeout = ~0ull;
    Status m_state = IDLE;
    Status m_permanentState = IDLE;
    const bool m_autoStart;
    std::function<void()> m_onTimeoutAction;
    Timer::ptr m_timer;
    TimerManager& m_timerManager;
};

class TimeoutStream : public FilterStream {
public:
    using ptr = std::shared_ptr<TimeoutStream>;

    TimeoutStream(Stream::ptr parent, TimerManager& timerManager, bool own = true);

    using Stream::read;
    using Stream::write;
    std::size_t read(Buffer& buffer, std::size_t length) override;
    std::size_t write(const Buffer& buffer, std::size_t length) override;

    // Microseconds; all ones: none. Takes effect at once, also for an operation that runs.
    void setReadTimeout(std::uint64_t us);
    void setWriteTimeout(std::uint64_t us);

    std::uint64_t readTimeout() const { return m_readHandler->timeout(); }
    std::uint64_t writeTimeout() const { return m_writeHandler->timeout(); }

private:
    template <class Operation>
    std::size_t timed(TimeoutHandler& handler, Operation operation, bool isRead);

    TimeoutHandler::ptr m_readHandler;
    TimeoutHandler::ptr m_writeHandler;
    TimeoutHandler::ptr m_idleHandler;
    FiberMutex m_lock;
};

}  // namespace Veltan
