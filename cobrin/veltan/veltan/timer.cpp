#include "veltan/timer.h"

#include <atomic>
#include <functional>
#include <utility>

#include "platform/clock.h"
#include "veltan/config.h"
#include "veltan/exception.h"
#include "veltan/log.h"

namespace Veltan {

namespace {

// Written by the start-up initialiser below, and again by the first reading if that one has
// not run yet; always with the same value, so relaxed order suffices.
std::atomic<std::uint64_t> g_frequency{0};

std::uint64_t readFrequency() {
    platform::LARGE_INTEGER frequency;
    frequency.QuadPart = 0;
    platform::QueryPerformanceFrequency(&frequency);
    return static_cast<std::uint64_t>(frequency.QuadPart);
}

const struct FrequencyInitialiser {
    FrequencyInitialiser() { g_frequency.store(readFrequency(), std::memory_order_relaxed); }
} g_frequencyInitialiser;

}  // namespace

std::uint64_t counterToMicroseconds(std::uint64_t counter, std::uint64_t frequency) {
    constexpr std::uint64_t kMicrosecondsPerSecond = 1000000;
    if (frequency > 0xFFFFFFFFu) {
        // The two-step division below needs remainder << 32 to fit in 64 bits.
        return static_cast<std::uint64_t>(static_cast<unsigned __int128>(counter) *
                                          kMicrosecondsPerSecond / frequency);
    }
    // The 96-bit product: each 32-bit half times 10^6 stays below 2^52.
    std::uint64_t low = (counter & 0xFFFFFFFFu) * kMicrosecondsPerSecond;
    std::uint64_t high = (counter >> 32) * kMicrosecondsPerSecond + (low >> 32);
    low &= 0xFFFFFFFFu;
    std::uint64_t quotientHigh = high / frequency;
    std::uint64_t remainder = high % frequency;
    std::uint64_t quotientLow = ((remainder << 32) | low) / frequency;
    return (quotientHigh << 32) + quotientLow;
}

struct Timer::Key {
private:
    friend class TimerManager;
    Key() = default;
};

namespace {

Logger::ptr timerLog() {
    static const Logger::ptr* instance = new Logger::ptr(lookupLogger("veltan:timer"));
    return *instance;
}

ConfigVar<std::uint64_t>::ptr clockRolloverThreshold() {
    static const ConfigVar<std::uint64_t>::ptr* instance =
        new ConfigVar<std::uint64_t>::ptr(Config::lookup<std::uint64_t>(
            "timer.clockrolloverthreshold", 5000000,
            "Expire all timers if the clock goes backward by >= this amount"));
    return *instance;
}

const struct TimerInitialiser {
    TimerInitialiser() { clockRolloverThreshold(); }
} g_timerInitialiser;

// A deadline past the end of the clock would wrap to the past and fire at once; an interval
// that long means "never" in practice, so the deadline stops at the clock's end.
std::uint64_t deadline(std::uint64_t start, std::uint64_t us) {
    std::uint64_t next = start + us;
    return next < start ? ~std::uint64_t{0} : next;
}

}  // namespace

bool Timer::Comparator::operator()(const Timer::ptr& a, const Timer::ptr& b) const {
    if (!a || !b) {
        return !a && b;
    }
    if (a->m_next != b->m_next) {
        return a->m_next < b->m_next;
    }
    return std::less<const Timer*>()(a.get(), b.get());
}

bool Timer::Comparator::operator()(const Timer::ptr& a, std::uint64_t next) const {
    return !a || a->m_next < next;
}

bool Timer::Comparator::operator()(std::uint64_t next, const Timer::ptr& b) const {
    return b && next < b->m_next;
}

Timer::Timer(const Key&, std::uint64_t us, std::function<void()> dg, bool recurring,
             TimerManager* manager, std::uint64_t now)
    : m_recurring(recurring),
      m_next(deadline(now, us)),
      m_us(us),
      m_callback(std::move(dg)),
      m_manager(manager) {}

bool Timer::cancel() {
    const Logger::ptr& log = timerLog();
    VELTAN_LOG_DEBUG(log) << this << " cancel";
    ptr self = shared_from_this();
    // Destroyed after the unlock: what the callback holds may itself use timers.
    std::function<void()> callback;
    std::lock_guard lock(m_manager->m_mutex);
    if (!m_callback) {
        return false;
    }
    callback.swap(m_callback);
    m_manager->m_timers.erase(self);
    return true;
}

bool Timer::refresh() {
    std::uint64_t now = m_manager->clockNow();
    ptr self = shared_from_this();
    {
        std::lock_guard lock(m_manager->m_mutex);
        if (!m_callback) {
            return false;
        }
        m_manager->m_timers.erase(self);
        m_next = deadline(now, m_us);
        m_manager->m_timers.insert(self);
    }
    const Logger::ptr& log = timerLog();
    VELTAN_LOG_DEBUG(log) << this << " refresh";
    return true;
}

bool Timer::reset(std::uint64_t us, bool fromNow) {
    std::uint64_t now = fromNow ? m_manager->clockNow() : 0;
    ptr self = shared_from_this();
    bool atFront;
    {
        std::lock_guard lock(m_manager->m_mutex);
        if (!m_callback) {
            return false;
        }
        if (us == m_us && !fromNow) {
            return true;
        }
        auto& timers = m_manager->m_timers;
        timers.erase(self);
        std::uint64_t start = fromNow ? now : m_next - m_us;
        m_us = us;
        m_next = deadline(start, us);
        // Two statements: the operands of == are unsequenced, begin() could be taken first.
        auto position = timers.insert(self).first;
        atFront = position == timers.begin() && !m_manager->m_tickled;
        if (atFront) {
            m_manager->m_tickled = true;
        }
    }
    const Logger::ptr& log = timerLog();
    VELTAN_LOG_DEBUG(log) << this << " reset to " << us;
    if (atFront) {
        m_manager->onFrontTimerChanged();
    }
    return true;
}

TimerManager::TimerManager() = default;

TimerManager::~TimerManager() = default;

Timer::ptr TimerManager::registerTimer(std::uint64_t us, std::function<void()> dg, bool recurring) {
    auto timer =
        std::make_shared<Timer>(Timer::Key(), us, std::move(dg), recurring, this, clockNow());
    bool atFront = false;
    // The set holds exactly the armed timers, and a timer without a callback is not armed:
    // kept in the set, it could never be cancelled and would hand out empty callbacks.
    if (timer->m_callback) {
        std::lock_guard lock(m_mutex);
        auto position = m_timers.insert(timer).first;
        atFront = position == m_timers.begin() && !m_tickled;
        if (atFront) {
            m_tickled = true;
        }
    }
    const Logger::ptr& log = timerLog();
    VELTAN_LOG_DEBUG(log) << timer.get() << " registerTimer(" << us << ", " << recurring
                          << "): " << atFront;
    if (atFront) {
        onFrontTimerChanged();
    }
    return timer;
}

std::uint64_t TimerManager::nextTimer() {
    const Logger::ptr& log = timerLog();
    std::uint64_t result;
    {
        std::lock_guard lock(m_mutex);
        if (m_timers.empty()) {
            m_tickled = false;
            result = ~std::uint64_t{0};
        } else {
            std::uint64_t now = clockNow();
            m_tickled = false;
            std::uint64_t next = (*m_timers.begin())->m_next;
            result = now < next ? next - now : 0;
        }
    }
    if (result == ~std::uint64_t{0}) {
        VELTAN_LOG_DEBUG(log) << this << " nextTimer(): ~0ull";
    } else {
        VELTAN_LOG_DEBUG(log) << this << " nextTimer(): " << result;
    }
    return result;
}

bool TimerManager::checkClockRollback(std::uint64_t now) {
    // Unsigned on purpose: while m_previousTime is below the threshold, the difference wraps
    // and any step back counts.
    std::uint64_t threshold = clockRolloverThreshold()->val();
    bool rolledBack = now < m_previousTime && now < m_previousTime - threshold;
    if (rolledBack) {
        const Logger::ptr& log = timerLog();
        VELTAN_LOG_ERROR(log) << this << " clock has rolled back from " << m_previousTime << " to "
                              << now << "; expiring all timers";
    }
    m_previousTime = now;
    return rolledBack;
}

std::vector<std::function<void()>> TimerManager::processTimers() {
    std::uint64_t now = clockNow();
    std::vector<std::function<void()>> result;
    // Released after the unlock: the last reference to a one-shot timer may be here.
    std::vector<decltype(m_timers)::node_type> expired;
    std::lock_guard lock(m_mutex);
    if (m_timers.empty()) {
        return result;
    }
    bool rolledBack = checkClockRollback(now);
    if (!rolledBack && (*m_timers.begin())->m_next > now) {
        return result;
    }
    auto end = rolledBack ? m_timers.end() : m_timers.upper_bound(now);
    while (m_timers.begin() != end) {
        expired.push_back(m_timers.extract(m_timers.begin()));
    }
    result.reserve(expired.size());
    const Logger::ptr& log = timerLog();
    for (auto& node : expired) {
        Timer& timer = *node.value();
        if (timer.m_recurring) {
            VELTAN_LOG_TRACE(log) << &timer << " expired and refreshed";
            result.push_back(timer.m_callback);
            timer.m_next = deadline(now, timer.m_us);
            m_timers.insert(std::move(node));
        } else {
            VELTAN_LOG_TRACE(log) << &timer << " expired";
            result.push_back(std::move(timer.m_callback));
            timer.m_callback = nullptr;
        }
    }
    return result;
}

std::uint64_t TimerManager::now() {
    platform::LARGE_INTEGER count;
    if (!platform::QueryPerformanceCounter(&count)) {
        VELTAN_THROW_EXCEPTION_FROM_LAST_ERROR_API("QueryPerformanceCounter");
    }
    std::uint64_t frequency = g_frequency.load(std::memory_order_relaxed);
    if (frequency == 0) {
        frequency = readFrequency();
        g_frequency.store(frequency, std::memory_order_relaxed);
    }
    return counterToMicroseconds(static_cast<std::uint64_t>(count.QuadPart), frequency);
}

}  // namespace Veltan
