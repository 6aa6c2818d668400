// Timers and the library's monotonic clock.
//
// TimerManager::now is the one clock of the library: microseconds since an arbitrary origin,
// read from the hardware performance counter, monotonic as far as that counter is. It is a
// static operation and needs no timer manager; any thread may call it at any time. It throws
// the mapped exception of the last error, with the API name "QueryPerformanceCounter", when the
// counter cannot be read.
//
// TimerManager keeps the one-shot and recurring timers of one scheduler. It never waits and
// never runs a callback: its owner (the I/O manager derives from it) asks `nextTimer` how long
// it may sleep, collects the callbacks of the expired timers with `processTimers` after waking
// and schedules them. `onFrontTimerChanged` tells the owner that a newly armed timer became the
// earliest, so that a sleeping owner recomputes its time-out; it is called at most once per
// `nextTimer`. If the clock steps back by more than "timer.clockrolloverthreshold"
// microseconds between two expiry passes, every timer expires at once.
//
// Timer is one armed timer. It is shared: the user holds a pointer to cancel, refresh or reset
// it, and the manager holds one while it is armed. An expired one-shot or cancelled timer stays
// disarmed for good; register a new one instead. A timer must not be used once its manager is
// destroyed.
//
// Threads: any thread may register, cancel, refresh or reset timers; the owner calls
// `nextTimer` and `processTimers`. One mutex of the manager guards the timers; it is never held
// while a callback, a callback's destructor or `onFrontTimerChanged` runs, so callbacks may
// cancel or arm timers, their own included.
//
// Throws: every operation that reads the clock throws as `now` does, having changed nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace Veltan {

class TimerManager;

class Timer : public std::enable_shared_from_this<Timer> {
public:
    using ptr = std::shared_ptr<Timer>;

    // Orders armed timers by expiry, then by address, so that two distinct timers are never
    // equal. An empty pointer comes first. Also compares a timer with an expiry time, which
    // the expiry pass uses to find the end of the due range.
    struct Comparator {
        using is_transparent = void;
        bool operator()(const Timer::ptr& a, const Timer::ptr& b) const;
        bool operator()(const Timer::ptr& a, std::uint64_t next) const;
        bool operator()(std::uint64_t next, const Timer::ptr& b) const;
    };

    // Disarms the timer; false when it was not armed (cancelled, or a one-shot that expired).
    bool cancel();
    // Re-arms an armed timer for a full interval from now; false when it is not armed. Does not
    // notify the owner, even when the timer becomes the earliest.
    bool refresh();
    // Gives an armed timer a new interval, counted from now when fromNow is set and from the
    // timer's previous start otherwise. False when the timer is not armed; true otherwise, also
    // when nothing changes (the same interval and not fromNow).
    bool reset(std::uint64_t us, bool fromNow);

    // Use TimerManager::registerTimer; public only for make_shared.
    struct Key;
    Timer(const Key&, std::uint64_t us, std::function<void()> dg, bool recurring,
          TimerManager* manager, std::uint64_t now);

private:
    friend class TimerManager;

    const bool m_recurring;
    // Absolute expiry on the manager's clock. m_next, m_us and m_callback are guarded by the
    // manager's mutex while the timer is armed; m_next and m_us decide its place in the set.
    std::uint64_t m_next;
    std::uint64_t m_us;
    // Empty once the timer is disarmed.
    std::function<void()> m_callback;
    TimerManager* const m_manager;
};

class TimerManager {
public:
    TimerManager();
    virtual ~TimerManager();
    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;

    static std::uint64_t now();

    // Arms a timer due us microseconds from now; a recurring one expires every us
    // microseconds, counted from each expiry pass that collects it. Calls onFrontTimerChanged
    // when the new timer is the earliest and the owner has not been told since it last asked
    // for the time-out. A deadline past the end of the clock is kept at its end (~0). An
    // empty callback gives a timer that is not armed.
    virtual Timer::ptr registerTimer(std::uint64_t us, std::function<void()> dg,
                                     bool recurring = false);

    // Microseconds until the earliest timer is due, 0 when it is due already, ~0 when no timer
    // is armed. Re-enables the front-timer notification.
    std::uint64_t nextTimer();

    // Disarms the expired one-shot timers, re-arms the expired recurring ones from this pass's
    // clock reading, and returns the callbacks of all of them in expiry order, for the caller
    // to run or schedule; none is called here. A recurring timer fires at most once per pass;
    // missed periods are not made up.
    std::vector<std::function<void()>> processTimers();

protected:
    // Called without the mutex after a registration or reset put a timer at the front. The
    // I/O manager wakes its idle thread here.
    virtual void onFrontTimerChanged() {}

    // Replaces the clock of this manager's timer computations (tests step it at will; the
    // static now() is untouched). Call before the manager is shared with other threads; an
    // empty function restores now().
    void setClock(std::function<std::uint64_t()> clock) { m_clock = std::move(clock); }

private:
    friend class Timer;

    std::uint64_t clockNow() const { return m_clock ? m_clock() : now(); }
    // Under the mutex: whether the clock went back further than the threshold since the
    // previous expiry pass; records the reading either way.
    bool checkClockRollback(std::uint64_t now);

    std::set<Timer::ptr, Timer::Comparator> m_timers;
    std::mutex m_mutex;
    bool m_tickled = false;
    std::uint64_t m_previousTime = 0;
    std::function<std::uint64_t()> m_clock;
};

// counter * 1,000,000 / frequency, truncated, computed without floating point and without
// overflowing the 64-bit product: exact whenever the quotient fits in 64 bits. frequency must
// not be 0.
std::uint64_t counterToMicroseconds(std::uint64_t counter, std::uint64_t frequency);

}  // namespace Veltan
