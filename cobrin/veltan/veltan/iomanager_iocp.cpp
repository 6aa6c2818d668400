#include "veltan/iomanager_iocp.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/handle.h"
#include "platform/thread.h"
#include "platform/wait.h"
#include "veltan/entrypoints.h"
#include "veltan/exception.h"
#include "veltan/log.h"
#include "veltan/thread.h"

namespace Veltan {

using platform::DWORD;
using platform::HANDLE;

namespace {

constexpr DWORD kNoThread = 0xFFFFFFFF;
constexpr platform::ULONG_PTR kTickleKey = ~platform::ULONG_PTR{0};
constexpr std::uint64_t kNoTimer = ~std::uint64_t{0};
// One wait covers the block's reconfigure event and at most this many registered handles.
constexpr int kHandlesPerBlock = static_cast<int>(platform::MAXIMUM_WAIT_OBJECTS) - 1;

const Logger::ptr& managerLog() {
    static const Logger::ptr logger = lookupLogger("veltan:iomanager");
    return logger;
}

const Logger::ptr& waitBlockLog() {
    static const Logger::ptr logger = lookupLogger("veltan:iomanager:waitblock");
    return logger;
}

[[maybe_unused]] const struct IOManagerInitialiser {
    IOManagerInitialiser() {
        managerLog();
        waitBlockLog();
    }
} g_ioManagerInitialiser;

// {error} of the log lines.
struct LastError {
    DWORD code;
};

std::ostream& operator<<(std::ostream& os, LastError error) {
    return formatLastError(os, error.code);
}

// The port wait for a timer due in `next` microseconds. One millisecond is added so that the
// thread never wakes just before the timer is due and spins. The result is clamped below
// INFINITE: truncating a far deadline to 32 bits would turn it into a short wait, a zero wait
// (a spinning thread) or INFINITE (a timer that never fires).
DWORD timeoutFor(std::uint64_t next) {
    if (next == kNoTimer) {
        return platform::INFINITE;
    }
    constexpr std::uint64_t kLongest = platform::INFINITE - 1;
    return static_cast<DWORD>(std::min(next / 1000 + 1, kLongest));
}

}  // namespace

static_assert(std::is_standard_layout_v<AsyncEvent>,
              "the port's OVERLAPPED pointer is converted back to the AsyncEvent");

AsyncEvent::AsyncEvent() : overlapped{}, scheduler(nullptr), thread(kNoThread) {}

// One wait thread and the registrations it watches. Shared by the manager's list and by its
// thread, which keeps it alive until it has left the list.
class IOManager::WaitBlock : public std::enable_shared_from_this<IOManager::WaitBlock> {
public:
    explicit WaitBlock(IOManager& outer);
    ~WaitBlock();
    WaitBlock(const WaitBlock&) = delete;
    WaitBlock& operator=(const WaitBlock&) = delete;

    // False when the block is full or finished. Starts the thread at the first registration.
    bool registerEvent(HANDLE handle, const std::function<void()>& callback, bool recurring);
    // Returns once the thread no longer waits on the handle.
    unsigned int unregisterEvent(HANDLE handle);

private:
    // The thread's body: never lets an exception out, so that a failed wait cannot end the
    // process; it fails the waiters instead and always leaves the manager's list.
    void threadMain();
    void run();
    // Under the mutex: fills `local` with the reconfigure event and the registered handles.
    DWORD loadHandlesLocked(HANDLE* local) const;
    // Under the mutex: the first slot of the handle among the registered ones, or 0.
    int findLocked(HANDLE handle) const;
    void removeLocked(int slot);
    // Schedules slot i's fiber or a copy of its callback on its scheduler.
    void fireLocked(int slot);
    void setReconfigured();
    void failWaiters();
    void leave();

    std::mutex m_mutex;
    IOManager& m_outer;
    HANDLE m_reconfigured = nullptr;
    HANDLE m_handles[platform::MAXIMUM_WAIT_OBJECTS] = {};
    Scheduler* m_schedulers[platform::MAXIMUM_WAIT_OBJECTS] = {};
    Fiber::ptr m_fibers[platform::MAXIMUM_WAIT_OBJECTS];
    std::function<void()> m_callbacks[platform::MAXIMUM_WAIT_OBJECTS];
    bool m_recurring[platform::MAXIMUM_WAIT_OBJECTS] = {};
    // Registered handles (slots 1 to m_inUseCount), or -1 once finished.
    std::int32_t m_inUseCount = 0;
};

IOManager::WaitBlock::WaitBlock(IOManager& outer) : m_outer(outer) {
    const Logger::ptr& log = waitBlockLog();
    HANDLE events[2];
    for (int i = 0; i < 2; ++i) {
        events[i] = platform::CreateEventW(nullptr, platform::FALSE, platform::FALSE, nullptr);
        const DWORD error = platform::GetLastError();
        VELTAN_LOG_DEBUG(log) << this << " CreateEventW(): " << events[i] << " ("
                              << LastError{error} << ")";
        if (events[i] == nullptr) {
            if (i == 1) {
                platform::CloseHandle(events[0]);
            }
            VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "CreateEventW");
        }
    }
    m_handles[0] = events[0];
    m_reconfigured = events[1];
}

IOManager::WaitBlock::~WaitBlock() {
    const Logger::ptr& log = waitBlockLog();
    for (HANDLE handle : {m_handles[0], m_reconfigured}) {
        const platform::BOOL result = platform::CloseHandle(handle);
        const DWORD error = platform::GetLastError();
        VELTAN_LOG_DEBUG(log) << this << " CloseHandle(" << handle << "): " << result << " ("
                              << LastError{error} << ")";
    }
}

bool IOManager::WaitBlock::registerEvent(HANDLE handle, const std::function<void()>& callback,
                                         bool recurring) {
    const Logger::ptr& log = waitBlockLog();
    std::lock_guard lock(m_mutex);
    if (m_inUseCount == -1 || m_inUseCount == kHandlesPerBlock) {
        return false;
    }
    const int i = ++m_inUseCount;
    m_handles[i] = handle;
    m_schedulers[i] = Scheduler::currentScheduler();
    if (!callback) {
        m_fibers[i] = Fiber::currentFiber();
    }
    m_callbacks[i] = callback;
    m_recurring[i] = recurring;
    VELTAN_LOG_DEBUG(log) << this << " registerEvent(" << handle << ", "
                          << static_cast<bool>(callback) << ")";
    if (i == 1) {
        try {
            // Dropping the Thread at once detaches it; the thread holds the block.
            Thread([self = shared_from_this()] { self->threadMain(); }, nullptr);
        } catch (...) {
            // No thread will ever watch this block: it must not look alive.
            removeLocked(1);
            m_inUseCount = -1;
            throw;
        }
    } else if (!platform::SetEvent(m_handles[0])) {
        const DWORD error = platform::GetLastError();
        VELTAN_LOG_ERROR(log) << this << " SetEvent(" << m_handles[0] << "): 0 ("
                              << LastError{error} << ")";
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "SetEvent");
    }
    return true;
}

unsigned int IOManager::WaitBlock::unregisterEvent(HANDLE handle) {
    const Logger::ptr& log = waitBlockLog();
    unsigned int count = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_inUseCount == -1) {
            return 0;
        }
        for (int i = findLocked(handle); i != 0; i = findLocked(handle)) {
            ++count;
            VELTAN_LOG_DEBUG(log) << this << " unregisterEvent(" << handle << "): " << true;
            removeLocked(i);
            if (m_inUseCount == 0) {
                m_inUseCount = -1;
                break;
            }
        }
        if (count == 0) {
            return 0;
        }
        if (!platform::ResetEvent(m_reconfigured)) {
            const DWORD error = platform::GetLastError();
            VELTAN_LOG_ERROR(log) << this << " ResetEvent(" << m_reconfigured << "): 0 ("
                                  << LastError{error} << ")";
            VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "ResetEvent");
        }
        if (!platform::SetEvent(m_handles[0])) {
            const DWORD error = platform::GetLastError();
            VELTAN_LOG_ERROR(log) << this << " SetEvent(" << m_handles[0] << "): 0 ("
                                  << LastError{error} << ")";
            VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "SetEvent");
        }
    }
    if (platform::WaitForSingleObject(m_reconfigured, platform::INFINITE) ==
        platform::WAIT_FAILED) {
        const DWORD error = platform::GetLastError();
        VELTAN_LOG_ERROR(log) << this << " WaitForSingleObject(" << m_reconfigured
                              << "): WAIT_FAILED (" << LastError{error} << ")";
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "WaitForSingleObject");
    }
    return count;
}

DWORD IOManager::WaitBlock::loadHandlesLocked(HANDLE* local) const {
    const DWORD count = static_cast<DWORD>(m_inUseCount + 1);
    std::copy(m_handles, m_handles + count, local);
    return count;
}

int IOManager::WaitBlock::findLocked(HANDLE handle) const {
    for (int i = 1; i <= m_inUseCount; ++i) {
        if (m_handles[i] == handle) {
            return i;
        }
    }
    return 0;
}

void IOManager::WaitBlock::removeLocked(int slot) {
    for (int i = slot; i < m_inUseCount; ++i) {
        m_handles[i] = m_handles[i + 1];
        m_schedulers[i] = m_schedulers[i + 1];
        m_fibers[i] = std::move(m_fibers[i + 1]);
        m_callbacks[i] = std::move(m_callbacks[i + 1]);
        m_recurring[i] = m_recurring[i + 1];
    }
    const int last = m_inUseCount;
    m_handles[last] = nullptr;
    m_schedulers[last] = nullptr;
    m_fibers[last].reset();
    m_callbacks[last] = nullptr;
    m_recurring[last] = false;
    --m_inUseCount;
}

void IOManager::WaitBlock::fireLocked(int slot) {
    if (!m_callbacks[slot]) {
        m_schedulers[slot]->schedule(m_fibers[slot]);
    } else {
        m_schedulers[slot]->schedule(m_callbacks[slot]);
    }
}

void IOManager::WaitBlock::setReconfigured() {
    if (!platform::SetEvent(m_reconfigured)) {
        const DWORD error = platform::GetLastError();
        const Logger::ptr& log = waitBlockLog();
        VELTAN_LOG_ERROR(log) << this << " SetEvent(" << m_reconfigured << "): 0 ("
                              << LastError{error} << ")";
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "SetEvent");
    }
}

void IOManager::WaitBlock::threadMain() {
    const Logger::ptr& log = waitBlockLog();
    try {
        run();
    } catch (...) {
        try {
            VELTAN_LOG_ERROR(log) << this << " wait thread failed; waking its waiters: "
                                  << boost::current_exception_diagnostic_information();
        } catch (...) {
            // Nothing more can be said; the waiters still must be woken.
        }
        failWaiters();
    }
    leave();
}

void IOManager::WaitBlock::run() {
    const Logger::ptr& log = waitBlockLog();
    HANDLE local[platform::MAXIMUM_WAIT_OBJECTS];
    DWORD count;
    {
        std::lock_guard lock(m_mutex);
        if (m_inUseCount == -1) {
            setReconfigured();
        }
        count = loadHandlesLocked(local);
    }
    VELTAN_LOG_DEBUG(log) << this << " run " << count;
    while (count != 0) {
        const DWORD result =
            platform::WaitForMultipleObjects(count, local, platform::FALSE, platform::INFINITE);
        const DWORD error = platform::GetLastError();
        if (result >= count) {
            VELTAN_LOG_ERROR(log) << this << " WaitForMultipleObjects(" << count << ", "
                                  << static_cast<const void*>(local) << "): " << result << " ("
                                  << LastError{error} << ")";
            // Only a failed wait can get here: the handles are events, never mutexes.
            VELTAN_THROW_EXCEPTION_FROM_ERROR_API(
                result == platform::WAIT_FAILED ? error : platform::ERROR_INVALID_HANDLE,
                "WaitForMultipleObjects");
        }
        VELTAN_LOG_DEBUG(log) << this << " WaitForMultipleObjects(" << count << ", "
                              << static_cast<const void*>(local) << "): " << result << " ("
                              << LastError{error} << ")";
        std::lock_guard lock(m_mutex);
        if (result == platform::WAIT_OBJECT_0) {
            setReconfigured();
            if (m_inUseCount == -1) {
                break;
            }
            count = loadHandlesLocked(local);
            VELTAN_LOG_DEBUG(log) << this << " reconfigure " << count;
            continue;
        }
        if (m_inUseCount == -1) {
            setReconfigured();
            break;
        }
        const HANDLE signalled = local[result];
        const int i = findLocked(signalled);
        VELTAN_LOG_DEBUG(log) << this << " Event " << signalled << " " << (i != 0);
        if (i == 0) {
            // Unregistered after the local copy was made: the reconfigure event is pending.
            continue;
        }
        fireLocked(i);
        if (!m_recurring[i]) {
            removeLocked(i);
            if (m_inUseCount == 0) {
                m_inUseCount = -1;
                break;
            }
            count = loadHandlesLocked(local);
        }
    }
}

void IOManager::WaitBlock::failWaiters() {
    const Logger::ptr& log = waitBlockLog();
    std::lock_guard lock(m_mutex);
    for (int i = 1; i <= m_inUseCount; ++i) {
        try {
            fireLocked(i);
        } catch (...) {
            VELTAN_LOG_ERROR(log) << this << " cannot wake the waiter of " << m_handles[i] << ": "
                                  << boost::current_exception_diagnostic_information();
        }
    }
    while (m_inUseCount > 0) {
        removeLocked(m_inUseCount);
    }
    m_inUseCount = -1;
}

void IOManager::WaitBlock::leave() {
    const Logger::ptr& log = waitBlockLog();
    try {
        // Before the manager's mutex: an unregisterEvent may hold it while it waits for this.
        setReconfigured();
    } catch (...) {
        VELTAN_LOG_ERROR(log) << this << " " << boost::current_exception_diagnostic_information();
    }
    VELTAN_LOG_DEBUG(log) << this << " done";
    std::shared_ptr<WaitBlock> self = shared_from_this();
    try {
        std::lock_guard lock(m_outer.m_mutex);
        m_outer.m_waitBlocks.remove(self);
        m_outer.tickle();
    } catch (...) {
        VELTAN_LOG_ERROR(log) << this << " " << boost::current_exception_diagnostic_information();
    }
}

IOManager::IOManager(unsigned int threads, bool useCaller) : Scheduler(threads, useCaller) {
    const Logger::ptr& log = managerLog();
    m_completionPort =
        platform::CreateIoCompletionPort(platform::INVALID_HANDLE_VALUE, nullptr, 0, 0);
    const DWORD error = platform::GetLastError();
    if (m_completionPort == nullptr) {
        VELTAN_LOG_ERROR(log) << this << " CreateIoCompletionPort(): " << m_completionPort << " ("
                              << LastError{error} << ")";
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "CreateIoCompletionPort");
    }
    VELTAN_LOG_VERBOSE(log) << this << " CreateIoCompletionPort(): " << m_completionPort << " ("
                            << LastError{error} << ")";
    try {
        start();
    } catch (...) {
        platform::CloseHandle(m_completionPort);
        throw;
    }
}

IOManager::~IOManager() {
    stop();
    platform::CloseHandle(m_completionPort);
}

void IOManager::registerFile(HANDLE handle) {
    const Logger::ptr& log = managerLog();
    const HANDLE result = platform::CreateIoCompletionPort(handle, m_completionPort, 0, 0);
    const DWORD error = platform::GetLastError();
    VELTAN_LOG_LEVEL(log, result == m_completionPort ? Log::DEBUG : Log::ERROR)
        << this << " CreateIoCompletionPort(" << handle << ", " << m_completionPort
        << "): " << result << " (" << LastError{error} << ")";
    if (result != m_completionPort) {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "CreateIoCompletionPort");
    }
}

void IOManager::registerEvent(AsyncEvent* event) {
    const Logger::ptr& log = managerLog();
    event->scheduler = Scheduler::currentScheduler();
    event->thread = platform::GetCurrentThreadId();
    event->fiber = Fiber::currentFiber();
    VELTAN_LOG_DEBUG(log) << this << " registerEvent(" << event << ")";
    ++m_pendingEventCount;
}

void IOManager::unregisterEvent(AsyncEvent* event) {
    const Logger::ptr& log = managerLog();
    VELTAN_LOG_DEBUG(log) << this << " unregisterEvent(" << event << ")";
    event->thread = kNoThread;
    event->scheduler = nullptr;
    event->fiber.reset();
    --m_pendingEventCount;
}

void IOManager::postEvent(AsyncEvent* event) {
    if (!platform::PostQueuedCompletionStatus(m_completionPort, 0, 0, &event->overlapped)) {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(platform::GetLastError(),
                                              "PostQueuedCompletionStatus");
    }
}

void IOManager::cancelEvent(HANDLE handle, AsyncEvent* event) {
    const Logger::ptr& log = managerLog();
    VELTAN_LOG_DEBUG(log) << this << " cancelEvent(" << handle << ", " << event << ")";
    if (Veltan::CancelIoEx(handle, &event->overlapped)) {
        return;
    }
    const DWORD error = platform::GetLastError();
    switch (error) {
        case platform::ERROR_NOT_FOUND:
        case platform::ERROR_FILE_NOT_FOUND:
            // Completed already; its packet is on the way.
            return;
        case platform::ERROR_CALL_NOT_IMPLEMENTED:
            break;
        default:
            VELTAN_LOG_ERROR(log) << this << " CancelIoEx(" << handle << ", " << event << "): 0 ("
                                  << LastError{error} << ")";
            VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "CancelIoEx");
    }

    // CancelIo only reaches the I/O that the calling thread issued: cancel from the thread
    // that armed the event. The idle thread clears the thread before the scheduler, so reading
    // them in the other order never sees a thread without its scheduler.
    Scheduler* const scheduler = event->scheduler;
    const DWORD thread = event->thread;
    if (scheduler == nullptr || thread == kNoThread) {
        return;
    }
    platform::BOOL ok;
    DWORD cancelError;
    if (thread == platform::GetCurrentThreadId()) {
        ok = platform::CancelIo(handle);
        cancelError = platform::GetLastError();
    } else {
        // Back to the caller's scheduler also when CancelIo fails.
        struct ReturnTo {
            Scheduler* caller = Scheduler::currentScheduler();
            ~ReturnTo() {
                if (caller != nullptr) {
                    caller->switchTo();
                }
            }
        } returnTo;
        scheduler->switchTo(thread);
        ok = platform::CancelIo(handle);
        cancelError = platform::GetLastError();
    }
    if (!ok) {
        VELTAN_LOG_ERROR(log) << this << " CancelIo(" << handle << "): 0 ("
                              << LastError{cancelError} << ")";
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(cancelError, "CancelIo");
    }
}

void IOManager::registerEvent(HANDLE handle, std::function<void()> callback, bool recurring) {
    const Logger::ptr& log = managerLog();
    VELTAN_LOG_DEBUG(log) << this << " registerEvent(" << handle << ", "
                          << static_cast<bool>(callback) << ")";
    std::lock_guard lock(m_mutex);
    for (const std::shared_ptr<WaitBlock>& block : m_waitBlocks) {
        if (block->registerEvent(handle, callback, recurring)) {
            return;
        }
    }
    auto block = std::make_shared<WaitBlock>(*this);
    // Listed only once its thread runs: a block without a thread would keep the manager from
    // ever stopping.
    block->registerEvent(handle, callback, recurring);
    m_waitBlocks.push_back(std::move(block));
}

unsigned int IOManager::unregisterEvent(HANDLE handle) {
    const Logger::ptr& log = managerLog();
    std::lock_guard lock(m_mutex);
    unsigned int count = 0;
    for (const std::shared_ptr<WaitBlock>& block : m_waitBlocks) {
        count += block->unregisterEvent(handle);
    }
    VELTAN_LOG_DEBUG(log) << this << " unregisterEvent(" << handle << "): " << count;
    return count;
}

bool IOManager::stopping() {
    std::uint64_t next;
    return stopping(next);
}

bool IOManager::stopping(std::uint64_t& next) {
    next = nextTimer();
    if (next != kNoTimer || !Scheduler::stopping() || m_pendingEventCount.load() != 0) {
        return false;
    }
    std::lock_guard lock(m_mutex);
    return m_waitBlocks.empty();
}

void IOManager::idle() {
    const Logger::ptr& log = managerLog();
    platform::OVERLAPPED_ENTRY entries[platform::MAXIMUM_WAIT_OBJECTS];
    // Schedules the expired timers' callbacks in one batch.
    auto scheduleTimers = [this] {
        std::vector<std::function<void()>> expired = processTimers();
        if (expired.empty()) {
            return false;
        }
        schedule(std::make_move_iterator(expired.begin()), std::make_move_iterator(expired.end()));
        return true;
    };
    // False when the idle fiber was aborted and must end.
    auto yieldToLoop = [] {
        try {
            Fiber::yield();
        } catch (OperationAbortedException&) {
            return false;
        }
        return true;
    };

    for (;;) {
        std::uint64_t next;
        if (stopping(next)) {
            return;
        }
        const DWORD timeout = timeoutFor(next);
        platform::ULONG count = 0;
        const platform::BOOL result = Veltan::GetQueuedCompletionStatusEx(
            m_completionPort, entries, platform::MAXIMUM_WAIT_OBJECTS, &count, timeout,
            platform::FALSE);
        const DWORD error = platform::GetLastError();
        VELTAN_LOG_DEBUG(log) << this << " GetQueuedCompletionStatusEx(" << m_completionPort << ", "
                              << timeout << "): " << result << ", (" << count << ") ("
                              << LastError{error} << ")";
        if (!result && error != 0) {
            if (error != platform::WAIT_TIMEOUT) {
                VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "GetQueuedCompletionStatusEx");
            }
            if (scheduleTimers() && !yieldToLoop()) {
                return;
            }
            continue;
        }

        scheduleTimers();
        std::int32_t tickles = 0;
        for (platform::ULONG i = 0; i < count; ++i) {
            const platform::OVERLAPPED_ENTRY& entry = entries[i];
            if (entry.lpCompletionKey == kTickleKey) {
                ++tickles;
                VELTAN_LOG_VERBOSE(log) << this << " received tickle";
                continue;
            }
            VELTAN_LOG_TRACE(log) << this << " OVERLAPPED_ENTRY {" << entry.lpCompletionKey << ", "
                                  << entry.lpOverlapped << ", " << entry.Internal << ", "
                                  << entry.dwNumberOfBytesTransferred << "}";
            AsyncEvent* event = reinterpret_cast<AsyncEvent*>(entry.lpOverlapped);
            Scheduler* scheduler = event->scheduler;
            Fiber::ptr fiber = std::move(event->fiber);
            event->thread = kNoThread;
            event->scheduler = nullptr;
            scheduler->schedule(std::move(fiber));
        }
        const auto settled = static_cast<std::int32_t>(count) - tickles;
        if (settled != 0) {
            m_pendingEventCount -= settled;
        }
        if (!yieldToLoop()) {
            return;
        }
    }
}

void IOManager::tickle() {
    const Logger::ptr& log = managerLog();
    const platform::BOOL result =
        platform::PostQueuedCompletionStatus(m_completionPort, 0, kTickleKey, nullptr);
    const DWORD error = platform::GetLastError();
    VELTAN_LOG_LEVEL(log, result ? Log::DEBUG : Log::ERROR)
        << this << " PostQueuedCompletionStatus(" << m_completionPort
        << ", 0, ~0, NULL): " << result << " (" << LastError{error} << ")";
    if (!result) {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, "PostQueuedCompletionStatus");
    }
}

void IOManager::onFrontTimerChanged() {
    tickle();
}

}  // namespace Veltan
