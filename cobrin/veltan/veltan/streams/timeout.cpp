/*
 * Bounds a parent read or write by pairing it with a timer: the operation arms it, and expiry
 * marks the handler timed out and then cancels the parent's operation. The cancelled operation
 * surfaces in `timed` as OperationAbortedException, where the handler's state tells a time-out
 * from a cancel made elsewhere. Two locks are at work: the stream's FiberMutex orders the fibers,
 * while a handler's own mutex also covers the timer callback, which doesn't take the fiber lock.
 */
#include "veltan/streams/timeout.h"

#include <exception>
#include <utility>

#include "veltan/exception.h"
#include "veltan/log.h"

namespace Veltan {

namespace {

const Logger::ptr& timeoutLog() {
    static const Logger::ptr log = lookupLogger("veltan:streams:timeout");
    return log;
}

[[maybe_unused]] const Logger::ptr& g_timeoutLog = timeoutLog();

}  // namespace

TimeoutHandler::TimeoutHandler(TimerManager& timerManager, bool autoStart)
    : m_autoStart(autoStart), m_timerManager(timerManager) {}

// Takes no lock: a running callback holds a shared pointer, so destruction can't begin until it
// has let go.
TimeoutHandler::~TimeoutHandler() {
    if (m_timer) {
        m_timer->cancel();
    }
}

std::uint64_t TimeoutHandler::timeout() const {
    std::lock_guard lock(m_mutex);
    return m_timeout;
}

TimeoutHandler::Status TimeoutHandler::state() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

TimeoutHandler::Status TimeoutHandler::permanentState() const {
    std::lock_guard lock(m_mutex);
    return m_permanentState;
}

// The caller holds `m_mutex` and has left no live timer, since `m_timer` is overwritten. The
// handler must be owned by a shared pointer, or `self` is empty and the callback does nothing.
void TimeoutHandler::armNoLock() {
    // Weak: a timer already collected for running must not keep a destroyed handler's action.
    std::weak_ptr<TimeoutHandler> self = weak_from_this();
    m_timer = m_timerManager.registerTimer(m_timeout, [self] {
        if (TimeoutHandler::ptr handler = self.lock()) {
            handler->onTimeout();
        }
    });
}

void TimeoutHandler::setTimeout(std::uint64_t us, std::function<void()> action) {
    std::lock_guard lock(m_mutex);
    m_timeout = us;
    m_onTimeoutAction = std::move(action);
    if (m_timer) {
        if (us == ~0ull) {
            cancelTimerNoLock();
        } else {
            m_timer->reset(us, true);
        }
    } else if (us != ~0ull && (m_state == TIMING || m_autoStart)) {
        armNoLock();
    }
}

void TimeoutHandler::startTimer() {
    VELTAN_LOG_TRACE(timeoutLog()) << this << " startTimer()";
    std::lock_guard lock(m_mutex);
    if (m_permanentState == TIMED_OUT) {
        VELTAN_THROW(TimedOutException());
    }
    // Set even without a time-out, so that setTimeout can arm a timer in the middle of the
    // operation.
    m_state = TIMING;
    if (m_timeout != ~0ull) {
        if (m_timer) {
            m_timer->cancel();
        }
        armNoLock();
    }
}

bool TimeoutHandler::cancelTimerNoLock() {
    // Read before the state goes back to IDLE, which would lose the answer.
    bool timedOut = m_state == TIMED_OUT;
    if (m_timer) {
        m_timer->cancel();
        m_timer.reset();
    }
    m_state = IDLE;
    return timedOut;
}

bool TimeoutHandler::cancelTimer() {
    VELTAN_LOG_TRACE(timeoutLog()) << this << " cancelTimer()";
    std::lock_guard lock(m_mutex);
    return cancelTimerNoLock();
}

bool TimeoutHandler::refreshTimer() {
    VELTAN_LOG_TRACE(timeoutLog()) << this << " refreshTimer()";
    std::lock_guard lock(m_mutex);
    bool timedOut = m_state == TIMED_OUT;
    if (m_timer) {
        m_timer->refresh();
    }
    m_state = TIMING;
    return timedOut;
}

void TimeoutHandler::onTimeout() {
    std::function<void()> action;
    {
        std::lock_guard lock(m_mutex);
        // cancelTimer may have taken the lock first, after the timer was collected for running;
        // the operation is over then and there is nothing to cancel.
        if (m_state != TIMING) {
            VELTAN_LOG_DEBUG(timeoutLog()) << this << " timeout no longer registered";
            return;
        }
        VELTAN_LOG_DEBUG(timeoutLog()) << this << " timeout";
        m_state = TIMED_OUT;
        m_permanentState = TIMED_OUT;
        action = m_onTimeoutAction;
    }
    // Runs outside the lock: the action cancels the parent's operation, whose fiber then calls
    // cancelTimer and needs the same mutex. The state is already TIMED_OUT by then, so that call
    // reports the expiry.
    if (action) {
        action();
    }
}

TimeoutStream::TimeoutStream(Stream::ptr parent, TimerManager& timerManager, bool own)
    : FilterStream(std::move(parent), own),
      m_readHandler(std::make_shared<TimeoutHandler>(timerManager)),
      m_writeHandler(std::make_shared<TimeoutHandler>(timerManager)),
      m_idleHandler(std::make_shared<TimeoutHandler>(timerManager, true)) {}

// The action holds the parent itself, not this stream, so it stays valid even if it outlives the
// stream.
void TimeoutStream::setReadTimeout(std::uint64_t us) {
    FiberMutex::ScopedLock lock(m_lock);
    Stream::ptr target = parent();
    m_readHandler->setTimeout(us, [target] { target->cancelRead(); });
}

void TimeoutStream::setWriteTimeout(std::uint64_t us) {
    FiberMutex::ScopedLock lock(m_lock);
    Stream::ptr target = parent();
    m_writeHandler->setTimeout(us, [target] { target->cancelWrite(); });
}

template <class Operation>
std::size_t TimeoutStream::timed(TimeoutHandler& handler, Operation operation, bool isRead) {
    const Logger::ptr& log = timeoutLog();
    const char* name = isRead ? "read" : "write";
    {
        FiberMutex::ScopedLock lock(m_lock);
        // Throws before the parent is called if this direction has ever timed out, leaving the
        // idle handler untouched.
        handler.startTimer();
        m_idleHandler->refreshTimer();
    }
    std::size_t result;
    try {
        VELTAN_LOG_TRACE(log) << this << " parent()->" << name << "()";
        result = operation();
    } catch (OperationAbortedException&) {
        bool timedOut;
        {
            FiberMutex::ScopedLock lock(m_lock);
            // Both handlers are always cancelled; either one's expiry turns the abort into a
            // time-out.
            bool operationTimedOut = handler.cancelTimer();
            bool idleTimedOut = m_idleHandler->cancelTimer();
            timedOut = operationTimedOut || idleTimedOut;
        }
        if (timedOut) {
            VELTAN_LOG_DEBUG(log) << this << " parent()->" << name << "(): timed out";
            if (isRead) {
                VELTAN_THROW(TimedOutException()) << boost::throw_function("TimeoutStream::read");
            }
            VELTAN_THROW(TimedOutException()) << boost::throw_function("TimeoutStream::write");
        }
        VELTAN_LOG_DEBUG(log) << this << " parent()->" << name << "(): aborted";
        throw;
    } catch (...) {
        {
            FiberMutex::ScopedLock lock(m_lock);
            // Without this the timer could fire later and cancel an operation it was not armed
            // for.
            handler.cancelTimer();
            m_idleHandler->cancelTimer();
        }
        VELTAN_LOG_DEBUG(log) << this << " parent()->" << name << "(): exception";
        throw;
    }
    VELTAN_LOG_DEBUG(log) << this << " parent()->" << name << "(): " << result;
    {
        FiberMutex::ScopedLock lock(m_lock);
        // The return value is ignored: a result that arrived after expiry is still delivered, and
        // the next startTimer throws instead. The idle count restarts here because it measures the
        // gap between operations.
        handler.cancelTimer();
        m_idleHandler->refreshTimer();
    }
    return result;
}

std::size_t TimeoutStream::read(Buffer& buffer, std::size_t length) {
    return timed(
        *m_readHandler, [&] { return parent()->read(buffer, length); }, true);
}

std::size_t TimeoutStream::write(const Buffer& buffer, std::size_t length) {
    return timed(
        *m_writeHandler, [&] { return parent()->write(buffer, length); }, false);
}

}  // namespace Veltan
